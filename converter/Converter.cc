#include "converter/Converter.h"

#include "converter/BatchJob.h"
#include "converter/ConverterPlugins.h"
#include "converter/Retime.h"
#include "converter/VdbOutput.h"
#include "core/blend/LoadBlended.h"
#include "core/channels/Plugins.h"
#include "core/channels/Discovery.h"
#include "core/channels/MappingMatch.h"
#include "core/channels/MappingString.h"
#include "core/frame/NexFile.h"
#include "core/load/ConvertLoop.h"
#include "core/load/FrameLoader.h"
#include "core/platform/DebugOutput.h"
#include "core/threads/CirParallel.h"
#include "core/threads/ThreadCount.h"
#include "core/threads/WinThreadManager.h"
#include "core/util/FailureReason.h"
#include "core/util/FrameFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>
#include <zlib.h>

#ifdef NEX_WITH_VDB
#include "vdb/VdbExport.h"
#endif

namespace {

constexpr unsigned kSdkVersion = 0x31400;

const char* const kHelpText =
    "-help :           Shows the help screen\n"
    "-credits :        Shows copyright notices for the cache converter and used libraries.\n"
    "-srcfile :        Input file(s) name or pattern. Use '##...#' as a frame number.\n"
    "-dstfile :        Output file(s) name or pattern. Use '##...#' as a frame number.\n"
    "-start/end :      Export range (inclusive) \n"
    "-silent :         Hide progress \n"
    "Example command line: \n"
    "nexconvert.exe -srcfile ND2_CirrexFire001_####.nex -dstfile outFile_####.vdb -start 0 -end 10\n";

const char* const kCreditsText =
    "nexconvert, the cache conversion tool\n"
    "Copyright (c) the nex cache tools developers. All rights reserved.\n"
    "\n"
    "This program uses the following libraries:\n"
    "\n"
    "zlib " ZLIB_VERSION "\n"
    "  Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler\n"
    "  This software is provided 'as-is', without any express or implied warranty. In no event\n"
    "  will the authors be held liable for any damages arising from the use of this software.\n"
    "  Permission is granted to anyone to use this software for any purpose, including\n"
    "  commercial applications, and to alter it and redistribute it freely, subject to the\n"
    "  following restrictions: 1. The origin of this software must not be misrepresented; you\n"
    "  must not claim that you wrote the original software. If you use this software in a\n"
    "  product, an acknowledgment in the product documentation would be appreciated but is not\n"
    "  required. 2. Altered source versions must be plainly marked as such, and must not be\n"
    "  misrepresented as being the original software. 3. This notice may not be removed or\n"
    "  altered from any source distribution.\n"
    "\n"
    "Boost C++ Libraries\n"
    "  Distributed under the Boost Software License, Version 1.0\n"
    "  (https://www.boost.org/LICENSE_1_0.txt).\n"
    "\n"
    "OpenVDB\n"
    "  Copyright Contributors to the OpenVDB Project.\n"
    "  Licensed under the Mozilla Public License, Version 2.0 (https://mozilla.org/MPL/2.0/).\n"
    "  The source code of OpenVDB is available at https://github.com/AcademySoftwareFoundation/openvdb.\n"
    "\n"
    "Intel(R) oneAPI Threading Building Blocks (oneTBB)\n"
    "  Copyright (c) 2005-2022 Intel Corporation.\n"
    "  Licensed under the Apache License, Version 2.0 (https://www.apache.org/licenses/LICENSE-2.0).\n";

/// "%d" parsing: true when text begins with a decimal number (after white space and a sign;
/// what follows it is ignored) that an int holds. A number beyond the int range fails: "%d"
/// would have wrapped it into another frame.
bool
parseNumber(const char* text, int& value)
{
    if (text == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

/// Warnings and reasons go to standard error; standard output keeps the lines scripts read.
void
warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

void
warn(const char* format, ...)
{
    std::fflush(stdout);
    std::cout << std::flush;
    std::fputs("nexconvert: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

struct Options
{
    std::string source;
    std::string destination;
    bool sourceSet = false;
    bool destinationSet = false;
    int start = 0;
    int end = -1;
    bool silent = false;
    bool verbose = false;
    int bits = 0;    // 0: keep the default
    int threads = 0; // 0: keep the default
    bool strict = false;       // exit code 2 when a frame failed
    bool skipExisting = false; // keep destinations that are complete and up to date
    bool chunkSet = false;     // convert only part chunkIndex of chunkCount
    int64_t chunkIndex = 1;
    int64_t chunkCount = 1;
    Retiming retiming;
    int32_t smoothMask = 0;
    bool mappingSet = false; // -mapping replaces the default mapping string of foreign sources
    std::string mapping;
    nexconvert::VdbOutputArguments vdb;
};

void
printBanner()
{
    std::printf("Cache conversion tool (Cirrex SDK version 0x%x)\n", kSdkVersion);
}

void
printHelp()
{
    printBanner();
    std::printf("%s", kHelpText);
}

/// Walks the arguments; returns false (after the message) when a number is missing.
bool
parseArguments(int argc, char** argv, Options& options)
{
    auto value = [&](int& i) -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-help") == 0) {
            printHelp();
        } else if (std::strcmp(arg, "-credits") == 0) {
            std::printf("%s", kCreditsText);
        } else if (std::strcmp(arg, "-srcfile") == 0) {
            options.source = value(i);
            options.sourceSet = true;
        } else if (std::strcmp(arg, "-dstfile") == 0) {
            options.destination = value(i);
            options.destinationSet = true;
        } else if (std::strcmp(arg, "-start") == 0) {
            if (!parseNumber(value(i), options.start)) {
                std::printf("A number expected after -start.\n");
                return false;
            }
        } else if (std::strcmp(arg, "-end") == 0) {
            if (!parseNumber(value(i), options.end)) {
                std::printf("A number expected after -end.\n");
                return false;
            }
        } else if (std::strcmp(arg, "-silent") == 0) {
            options.silent = true;
        } else if (std::strcmp(arg, "-mapping") == 0) {
            options.mapping = value(i);
            options.mappingSet = true;
        } else if (std::strcmp(arg, "-verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(arg, "-bits") == 0) {
            if (!parseNumber(value(i), options.bits) || options.bits < 1 || options.bits > 32) {
                std::printf("A number from 1 to 32 expected after -bits.\n");
                return false;
            }
        } else if (std::strcmp(arg, "-step") == 0) {
            if (!parseStep(value(i), options.retiming)) {
                std::printf("A positive number expected after -step.\n");
                return false;
            }
        } else if (std::strcmp(arg, "-blend") == 0) {
            if (!parseBlendMethods(value(i), options.retiming)) {
                std::printf("-blend expects G or G,P: grid method G 0 (linear), 1 (velocity morph) or 2 (precise "
                            "tracing), particle method P 0 (by identifier) or 1 (dissolve).\n");
                return false;
            }
        } else if (std::strcmp(arg, "-smooth") == 0) {
            if (!parseSmoothList(value(i), options.smoothMask)) {
                std::printf("-smooth expects channel identifiers from 0 to 22, separated by commas.\n");
                return false;
            }
        } else if (std::strcmp(arg, "-threads") == 0) {
            if (!parseNumber(value(i), options.threads) || options.threads < 1 ||
                options.threads > ZUtils::kMaxDefaultThreads) {
                std::printf("A number from 1 to %d expected after -threads.\n", ZUtils::kMaxDefaultThreads);
                return false;
            }
        } else if (std::strcmp(arg, "-strict") == 0) {
            options.strict = true;
        } else if (std::strcmp(arg, "-skipexisting") == 0) {
            options.skipExisting = true;
        } else if (std::strcmp(arg, "-chunk") == 0) {
            if (!nexconvert::parseChunk(value(i), options.chunkIndex, options.chunkCount)) {
                std::printf("A part I/N (whole numbers, 1 <= I <= N) expected after -chunk.\n");
                return false;
            }
            options.chunkSet = true;
        } else if (nexconvert::takeVdbOutputArgument(argc, argv, i, options.vdb)) {
        } else if (i > 0) {
            // Skipped as always, but a mistyped option ("-strat 5") should not go unseen.
            warn("ignoring the unknown argument '%s'", arg);
        }
    }
    return true;
}

/// Format readers and writers of the program ("loading the plug-ins"): the VDB library is
/// initialised and its writer installed. There is no Field3D reader in this build.
void
loadFormats()
{
#ifdef NEX_WITH_VDB
    installVdbFormats();
#endif
    installFrameProcessing();
}

/// The converter's progress and error lines on standard output, and why a frame failed on
/// standard error.
class ConsoleObserver : public CacheIO::ConvertObserver
{
public:
    ConsoleObserver(bool silent, bool skipExisting, int32_t smoothMask)
        : mSilent(silent), mSkipExisting(skipExisting), mSmoothMask(smoothMask)
    {
    }

    bool keepExisting(int64_t, int64_t, const char* source, const char* destination) override
    {
        return mSkipExisting && nexconvert::destinationIsCurrent(source, destination);
    }
    void frameKept(int64_t k, int64_t total, const char* source, const char* destination) override
    {
        if (!mSilent) {
            std::cout << "Keeping " << destination << ": complete and not older than " << source << " | " << k << "/"
                      << total << "\n"
                      << std::flush;
        }
    }
    // The next frame's grids are built while the last grids of a VDB file are written.
    bool overlapFrames() override { return true; }
    void prepareLoader(FrameLoader& loader) override { smoothChannels(loader, mSmoothMask); }

    void frameStarted(int64_t, int64_t, const char* source, const char* destination) override
    {
        if (!mSilent) std::cout << "Converting " << source << " to " << destination << " | 0..." << std::flush;
    }
    void frameLoaded(int64_t, int64_t) override
    {
        if (!mSilent) std::cout << "...50..." << std::flush;
    }
    void frameSaved(int64_t k, int64_t total) override
    {
        if (!mSilent) std::cout << "...100 | " << k << "/" << total << "\n" << std::flush;
    }
    void frameFailed(int64_t k, int64_t, int64_t frame, CacheIO::ConvertStage stage, int code, const char* message,
                     const char* reason) override
    {
        if (stage == CacheIO::kConvertSave) {
            // 11 is the other result that says the destination could not be written.
            const bool unwritable = code == CacheIO::IO_WRITE_FAILED || code == 11;
            std::cout << "An error has been encountered while converting frame " << k << ": "
                      << (unwritable ? "Unable to write to destination file" : "Unknown error") << "\n"
                      << std::flush;
        } else {
            std::cout << "An error has been encountered while converting frame " << k
                      << ": Unable to load source cache \n"
                      << message << std::flush;
        }
        warn("frame %lld: %s", static_cast<long long>(frame), reason);
    }

private:
    bool mSilent;
    bool mSkipExisting;
    int32_t mSmoothMask;
};

/// Converts the frames of the range (of the chosen part with -chunk); returns the number
/// of frames that failed to load or save.
int64_t
convertFrames(const Options& options, bool singleFile, const std::string& mapping)
{
    const auto began = std::chrono::steady_clock::now();
    // 64 bits: a range that ends at the largest int must not wrap around and start again.
    const int64_t span = static_cast<int64_t>(options.end) - options.start + 1;
    // Single-file mode makes its first pass whatever the end frame.
    const int64_t passes = singleFile ? std::max<int64_t>(span, 1) : std::max<int64_t>(span, 0);
    CacheIO::ConvertRange range;
    range.source = options.source.c_str();
    range.destination = options.destination.c_str();
    range.start = options.start;
    range.end = options.end;
    range.singleFile = singleFile;
    range.mapping = mapping.c_str();
    if (options.chunkSet) {
        const nexconvert::IndexRange part = nexconvert::chunkRange(passes, options.chunkIndex, options.chunkCount);
        if (part.size() == 0) {
            warn("part %lld of %lld is empty: the range %lld..%lld has %lld frame(s); nothing to convert",
                 static_cast<long long>(options.chunkIndex), static_cast<long long>(options.chunkCount),
                 static_cast<long long>(options.start), static_cast<long long>(options.end),
                 static_cast<long long>(passes));
        }
        // The counter counts within the part.
        range.partSet = true;
        range.first = part.first;
        range.last = part.last;
    }
    ConsoleObserver observer(options.silent, options.skipExisting, options.smoothMask);
    const CacheIO::ConvertCounts counts = CacheIO::convertFrameRange(range, observer);
    if (!options.silent) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const std::string keptText = counts.kept > 0 ? ", " + std::to_string(counts.kept) + " kept" : "";
        warn("%lld %s converted%s, %lld failed, in %.1f s", static_cast<long long>(counts.converted),
             counts.converted == 1 ? "frame" : "frames", keptText.c_str(), static_cast<long long>(counts.failed),
             seconds);
    }
    return counts.failed;
}

/// True for VDB and Field3D source patterns, whose grids are mapped onto channels by name.
bool
isForeignSource(const std::string& pattern)
{
    const CIRUtils::CirString extension = CIRUtils::fileExtension(pattern.c_str());
    return extension.equals("vdb") || extension.equals("f3d");
}

/// Names, once per run on standard error, the grids of the source files that no mapping
/// selects: they would otherwise be dropped without a word.
void
reportUnmappedGrids(const std::string& pattern, const std::string& mappingString)
{
    CacheIO::AvailableChannelList found;
    CacheIO::collectChannels(pattern.c_str(), found);
    CacheIO::GridMappingList mappings;
    CacheIO::parseMappingString(mappingString.c_str(), mappings);
    std::vector<std::string> unmapped;
    for (int i = 0; i < found.count; ++i) {
        std::string grid = found[i].name.c_str();
        // Components of a vector grid are reported once, by the grid's name.
        if (found[i].isVectorComponent != 0 && grid.size() > 3) grid.resize(grid.size() - 3);
        bool selected = false;
        for (int m = 0; m < mappings.count && !selected; ++m) {
            const int32_t channel = mappings[m].channel;
            selected = channel >= 0 && channel < 32 && CacheIO::mappingSelects(mappings[m].name.c_str(), grid.c_str());
        }
        if (!selected && std::find(unmapped.begin(), unmapped.end(), grid) == unmapped.end()) unmapped.push_back(grid);
    }
    if (unmapped.empty()) return;
    std::string text = "not converted: ";
    for (size_t i = 0; i < unmapped.size(); ++i) text += (i > 0 ? ", " : "") + unmapped[i];
    std::fprintf(stderr, "%s\n", text.c_str());
}

/// The converter's thread manager: installed once, never destroyed (worker threads may
/// still be parked in it when the process ends).
ZUtils::WinThreadManager* gManager = nullptr;

} // namespace

int
runConverter(int argc, char** argv)
{
    if (argc == 1) printHelp();
    Options options;
    if (!parseArguments(argc, argv, options)) return 1;
    const bool singleFile = options.sourceSet && options.destinationSet && options.end == -1;
    if (options.retiming.stepSet && !checkRetiming(options.retiming, options.source.c_str(), singleFile,
                                                   options.start, options.end)) {
        return 1;
    }
    if (options.vdb.any()) {
        std::string message;
        if (!nexconvert::applyVdbOutputArguments(options.vdb, options.source, options.destination, options.start,
                                                 options.end, singleFile, message)) {
            std::printf("%s\n", message.c_str());
            return 1;
        }
        if (std::strcmp(CIRUtils::fileExtension(options.destination.c_str()).c_str(), "vdb") != 0) {
            warn("-sparse, -half, -vectorvel and -channels change VDB destinations only");
        }
    }
    if (options.verbose) {
        nex::platform::sendAllOutputToStderr();
        // The Field3D plug-in keeps its own diagnostics; it sends them where this variable
        // says when it is initialised below.
        ::setenv("NEX_DEBUG_OUTPUT", "stderr", 0);
    }
    if (options.threads > 0) ZUtils::setDefaultNumThreads(options.threads);
    if (options.bits > 0) {
        nexfile::WriteSettings settings = nexfile::writeSettings();
        settings.bits = options.bits;
        nexfile::setWriteSettings(settings);
    }

    // Start-up order: plug-ins (and the VDB library), then the thread manager, then the
    // manager handed to the plug-in; shut-down in reverse.
    const std::string pluginDirs = converter::pluginDirectories();
    converter::loadPlugins(3, pluginDirs.c_str(), "_cir", 0);
    loadFormats();
    gManager = new ZUtils::WinThreadManager;
    CIRUtils::setGlobalThreadManager(gManager);
    converter::handThreadManager(gManager);

    if (!options.sourceSet || !options.destinationSet) {
        std::printf("Source and destination files have not been set. Use \"-srcfile\" and \"-dstfile\" arguments\n");
    } else if (!singleFile && options.end > options.start &&
               !CIRUtils::hasFramePattern(options.destination.c_str())) {
        warn("the destination '%s' has no frame number placeholder: every frame writes the same file",
             options.destination.c_str());
    }
    std::fflush(stdout);
    const std::string mapping = options.mappingSet && isForeignSource(options.source)
                                    ? options.mapping
                                    : std::string(CacheIO::makeDefaultMappingString(options.source.c_str()).c_str());
    if (options.sourceSet && isForeignSource(options.source)) reportUnmappedGrids(options.source, mapping);

    int64_t failures = 0;
    if (options.retiming.stepSet) {
        // With -step the output positions are what -chunk splits.
        const int64_t positions = retimedFrameCount(options.retiming.step, options.start, options.end);
        const nexconvert::IndexRange part =
            options.chunkSet ? nexconvert::chunkRange(positions, options.chunkIndex, options.chunkCount)
                             : nexconvert::IndexRange{0, positions};
        if (options.chunkSet && part.size() == 0) {
            warn("part %lld of %lld is empty: the range has %lld position(s); nothing to convert",
                 static_cast<long long>(options.chunkIndex), static_cast<long long>(options.chunkCount),
                 static_cast<long long>(positions));
        }
        PositionRun run;
        run.first = part.first;
        run.last = part.last;
        run.countWithinPart = options.chunkSet;
        run.skipExisting = options.skipExisting;
        run.silent = options.silent;
        run.smoothMask = options.smoothMask;
        failures = convertPositions(options.retiming, options.source.c_str(), options.destination.c_str(),
                                    options.start, options.end, mapping.c_str(), run);
    } else {
        failures = convertFrames(options, singleFile, mapping);
    }

    CacheIO::releasePlugins();
    CIRUtils::releaseGlobalThreadManager();
    std::fflush(stdout);
    // Schedulers retry or flag a task by its exit code; by default failed frames leave it 0.
    return options.strict && failures > 0 ? 2 : 0;
}
