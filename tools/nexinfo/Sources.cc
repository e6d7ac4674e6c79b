/*
 * Reads nex, VDB and Field3D cache files into a CirrexFrameData and turns each failure into a
 * sentence naming the path. startReaders installs the thread manager and binds the plug-ins from
 * directories found next to the executable, keeping those directories in gPluginDirs for error
 * messages; stopReaders releases both. readSource rejects directories and unknown extensions,
 * calls readFrameFile, and on failure asks nexFailure, which inspects the file's first and last
 * bytes, or foreignFailure, which turns result codes into words.
 */
#include "tools/nexinfo/Sources.h"

#include "core/channels/Discovery.h"
#include "core/channels/PluginSearch.h"
#include "core/channels/Plugins.h"
#include "core/frame/IOError.h"
#include "core/load/FrameLoader.h"
#include "core/platform/DebugOutput.h"
#include "core/platform/DynamicLibrary.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "core/util/FailureReason.h"
#include "core/util/FrameFiles.h"

#ifdef NEX_WITH_VDB
#include "vdb/VdbExport.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace nexinfo {

namespace {

// Filled by startReaders; empty until then, or when no directory was found.
std::vector<std::string> gPluginDirs; ///< where the plug-ins were looked for

/// What the ends of a file say: a nex file starts with "NEXA" and ends with "NEXA2CIR".
struct Ends
{
    bool readable = false;
    int64_t size = 0;
    bool header = false;
    bool footer = false;
};

Ends
endsOf(const std::string& path)
{
    Ends e;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return e;
    e.readable = true;
    char head[4], tail[8];
    // Each end is tested on its own, so the message can tell a cut-short file from one that is not
    // nex at all.
    e.header = std::fread(head, 1, 4, f) == 4 && std::memcmp(head, "NEXA", 4) == 0;
    // size stays 0 when the seek fails, which nexFailure then reports as an empty file.
    if (std::fseek(f, 0, SEEK_END) == 0) e.size = std::ftell(f);
    // Files under 8 bytes cannot hold the footer.
    e.footer = e.size >= 8 && std::fseek(f, -8, SEEK_END) == 0 && std::fread(tail, 1, 8, f) == 8 &&
               std::memcmp(tail, "NEXA2CIR", 8) == 0;
    std::fclose(f);
    return e;
}

std::string
nexFailure(const std::string& path)
{
    const Ends e = endsOf(path);
    // Intact ends, or a file that cannot be opened, fall through to the reader's own reason.
    if (e.readable) {
        if (e.size == 0) return path + ": not a nex file: it is empty";
        if (!e.header && !e.footer) return path + ": not a nex file: no footer";
        if (!e.footer) return path + ": a damaged nex file: no footer (cut short, or never finished)";
        if (!e.header) return path + ": a damaged nex file: it does not start with a nex header";
    }
    const std::string& reason = nex::failureReason();
    return reason.empty() ? "cannot read " + path : reason;
}

std::string
foreignFailure(const std::string& path, SourceFormat format, int result)
{
    const std::string kind = formatName(format);
    switch (result) {
    case CacheIO::IO_PLUGIN_MISSING: {
        const CacheIO::PluginKind plugin = format == SourceFormat::kVdb ? CacheIO::kPluginVDB : CacheIO::kPluginF3D;
        char file[CacheIO::kPluginPathSize];
        const std::string list = CacheIO::pluginDirectoryList(gPluginDirs);
        // When makePluginPath yields a path for the plug-in the message names that file; otherwise
        // it lists where the plug-in was looked for and the variable to set.
        if (!list.empty() &&
            CacheIO::makePluginPath(file, CacheIO::pluginBaseName(plugin), list.c_str(), CacheIO::kProgramPluginSuffix)) {
            return "cannot read " + path + ": the " + kind + " plug-in " + file +
                   " could not be loaded or did not start (built for another version?)";
        }
        std::string searched;
        for (const std::string& dir : gPluginDirs) searched += (searched.empty() ? "" : ", ") + dir;
        return "cannot read " + path + ": the " + kind + " plug-in (" + CacheIO::pluginBaseName(plugin) + "_" +
               CacheIO::kProgramPluginSuffix + ".so) was not found; searched: " +
               (searched.empty() ? std::string("no directory") : searched) + "; set " +
               CacheIO::kPluginPathVariable + " to its directory";
    }
    case CacheIO::IO_NO_MAPPING:
        return "cannot read " + path + ": none of its " + (format == SourceFormat::kF3d ? "layers" : "grids") +
               " has a name that maps onto a channel";
    default: break;
    }
    // The readers' own reasons name the path; a bare code is replaced by words.
    const std::string& reason = nex::failureReason();
    // A reason containing "(result " is taken as a bare code and replaced by the messages below.
    if (!reason.empty() && reason.find("(result ") == std::string::npos) return reason;
    struct stat st{};
    // A missing or inaccessible file is reported with the text of errno.
    if (::stat(path.c_str(), &st) != 0) return "cannot open " + path + ": " + std::strerror(errno);
    if (result == CacheIO::IO_VDB_MEMORY) return "not enough memory to read " + path;
    return "cannot read " + path + ": not a " + kind + " file this program can read, or a damaged one";
}

} // namespace

SourceFormat
formatOf(const std::string& path)
{
    const CIRUtils::CirString extension = CIRUtils::fileExtension(path.c_str());
    if (extension.equals("nex")) return SourceFormat::kNex;
    if (extension.equals("vdb")) return SourceFormat::kVdb;
    if (extension.equals("f3d")) return SourceFormat::kF3d;
    return SourceFormat::kOther;
}

const char*
formatName(SourceFormat format)
{
    switch (format) {
    case SourceFormat::kNex: return "nex";
    case SourceFormat::kVdb: return "VDB";
    case SourceFormat::kF3d: return "Field3D";
    // kOther has no name; readSource rejects it before a name is needed.
    default: return "";
    }
}

void
startReaders(bool verbose)
{
    // Diagnostics reach stderr only in verbose mode.
    if (verbose) nex::platform::setDiagnosticSink([](const char* text) { std::fputs(text, stderr); });
    // The static initialiser runs once, so calling startReaders again reuses the same manager.
    static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager; // never destroyed
    CIRUtils::setGlobalThreadManager(manager);
#ifdef NEX_WITH_VDB
    // VDB files are read by the program's own code, as the converter reads them.
    installVdbFormats();
    const int which = 1;
#else
    const int which = 3;
#endif
    gPluginDirs = CacheIO::pluginSearchDirectories(nex::platform::executableDirectory());
    // An empty list would have the plug-ins looked up by bare name on the library path.
    if (!gPluginDirs.empty()) {
        CacheIO::bindPlugins(which, CacheIO::pluginDirectoryList(gPluginDirs).c_str(), CacheIO::kProgramPluginSuffix);
        // Plug-ins get the manager only when they were bound.
        CacheIO::handThreadManagerToPlugins(manager, nullptr, nullptr);
    }
}

void
stopReaders()
{
    CacheIO::releasePlugins();
    CIRUtils::releaseGlobalThreadManager();
}

std::string
defaultMapping(const std::string& pathOrPattern)
{
    if (formatOf(pathOrPattern) == SourceFormat::kNex) return std::string();
    // nex files need no mapping; other formats get one built from the path or pattern.
    return CacheIO::makeDefaultMappingString(pathOrPattern.c_str()).c_str();
}

std::string
readSource(const std::string& path, const std::string& mapping, bool headerOnly, CirrexFrameData& frame)
{
    struct stat st{};
    // Directories are rejected before the extension is looked at, so a directory named like a
    // cache file gets the clearer message.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path + " is a directory, not a cache file";
    const SourceFormat format = formatOf(path);
    if (format == SourceFormat::kOther) {
        return path + ": not a cache file nexinfo reads (it reads .nex, .vdb and .f3d files)";
    }
    // Cleared first so that a reason left from an earlier file is not reported for this one.
    nex::clearFailureReason();
    const int result = readFrameFile(frame, path.c_str(), mapping.c_str(), 0.0, -1, true, headerOnly);
    if (result == CacheIO::IO_OK) return std::string();
    return format == SourceFormat::kNex ? nexFailure(path) : foreignFailure(path, format, result);
}

} // namespace nexinfo
