#include "converter/Converter.h"

#include "converter/ConverterPlugins.h"
#include "core/channels/Plugins.h"

#include "core/channels/Discovery.h"
#include "core/frame/NexFile.h"
#include "core/load/FrameLoader.h"
#include "core/platform/DebugOutput.h"
#include "core/threads/CirParallel.h"
#include "core/threads/ThreadCount.h"
#include "core/threads/WinThreadManager.h"
#include "core/util/FailureReason.h"
#include "core/util/FrameFiles.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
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
        } else if (std::strcmp(arg, "-verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(arg, "-bits") == 0) {
            if (!parseNumber(value(i), options.bits) || options.bits < 1 || options.bits > 32) {
                std::printf("A number from 1 to 32 expected after -bits.\n");
                return false;
            }
        } else if (std::strcmp(arg, "-threads") == 0) {
            if (!parseNumber(value(i), options.threads) || options.threads < 1 ||
                options.threads > ZUtils::kMaxDefaultThreads) {
                std::printf("A number from 1 to %d expected after -threads.\n", ZUtils::kMaxDefaultThreads);
                return false;
            }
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
}

/// Why a frame failed, from what the readers and writers said, else in general words.
std::string
reasonOr(const std::string& fallback)
{
    const std::string& reason = nex::failureReason();
    return reason.empty() ? fallback : reason;
}

void
convertFrames(const Options& options, bool singleFile, const std::string& mapping)
{
    const auto began = std::chrono::steady_clock::now();
    // 64 bits: a range that ends at the largest int must not wrap around and start again.
    const int64_t start = options.start, end = options.end;
    const int64_t total = end - start + 1;
    int64_t converted = 0, failed = 0;
    for (int64_t i = start; (singleFile && i == start) || i <= end; ++i) {
        const int64_t k = i - start + 1;
        const int32_t frame = static_cast<int32_t>(i);
        const CIRUtils::CirString source =
            singleFile ? CIRUtils::CirString(options.source.c_str())
                       : CIRUtils::expandFramePattern(options.source.c_str(), frame, "");
        const CIRUtils::CirString destination =
            singleFile ? CIRUtils::CirString(options.destination.c_str())
                       : CIRUtils::expandFramePattern(options.destination.c_str(), frame, "");
        nex::clearFailureReason();
        if (!options.silent) {
            std::cout << "Converting " << source.c_str() << " to " << destination.c_str() << " | 0..." << std::flush;
        }
        FrameLoader loader;
        const float emptySize[3] = {0.0f, 0.0f, 0.0f};
        const LoadResult loaded = loadFrame(loader, 0, source.c_str(), 0, 1, emptySize, 1.0f, /*noRetry=*/true,
                                            /*keepAxes=*/false, /*exactFrame=*/true, 0, kLoadFullData,
                                            mapping.c_str());
        if (loaded.code == kLoadProduced && loader.frame != nullptr) {
            if (!options.silent) std::cout << "...50..." << std::flush;
            // The frame's own tag word travels with it, so the output declares its channels.
            const int saved = saveFrame(*loader.frame, destination.c_str(), loader.frame->frameTag);
            // 11 is the other result that says the destination could not be written.
            const bool unwritable = saved == CacheIO::IO_WRITE_FAILED || saved == 11;
            if (saved != CacheIO::IO_OK) {
                std::cout << "An error has been encountered while converting frame " << k << ": "
                          << (unwritable ? "Unable to write to destination file" : "Unknown error") << "\n"
                          << std::flush;
                warn("frame %lld: %s", static_cast<long long>(i),
                     reasonOr("cannot write " + std::string(destination.c_str())).c_str());
                ++failed;
            } else {
                if (!options.silent) std::cout << "...100 | " << k << "/" << total << "\n" << std::flush;
                ++converted;
            }
        } else {
            std::cout << "An error has been encountered while converting frame " << k
                      << ": Unable to load source cache \n"
                      << loaded.message.c_str() << std::flush;
            warn("frame %lld: %s", static_cast<long long>(i),
                 reasonOr("cannot load " + std::string(source.c_str())).c_str());
            ++failed;
        }
        releaseLoader(loader);
    }
    if (!options.silent) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        warn("%lld %s converted, %lld failed, in %.1f s", static_cast<long long>(converted),
             converted == 1 ? "frame" : "frames", static_cast<long long>(failed), seconds);
    }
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
    if (options.verbose) nex::platform::sendAllOutputToStderr();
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

    const bool singleFile = options.sourceSet && options.destinationSet && options.end == -1;
    if (!options.sourceSet || !options.destinationSet) {
        std::printf("Source and destination files have not been set. Use \"-srcfile\" and \"-dstfile\" arguments\n");
    } else if (!singleFile && options.end > options.start &&
               !CIRUtils::hasFramePattern(options.destination.c_str())) {
        warn("the destination '%s' has no frame number placeholder: every frame writes the same file",
             options.destination.c_str());
    }
    std::fflush(stdout);
    const std::string mapping = CacheIO::makeDefaultMappingString(options.source.c_str()).c_str();

    convertFrames(options, singleFile, mapping);

    CacheIO::releasePlugins();
    CIRUtils::releaseGlobalThreadManager();
    std::fflush(stdout);
    return 0;
}
