/*
 * Collects the VDB output options from the command line and hands them to the VDB writer.
 * takeVdbOutputArgument consumes one argv entry at a time into VdbOutputArguments.
 * applyVdbOutputArguments then builds the export options and checks the particle group names in a
 * -channels list against the headers of the first and last source frames before passing the
 * options on. In a build without VDB support, giving any of these options is an error.
 */
#include "converter/VdbOutput.h"

#include "core/frame/CirrexFrameData.h"
#include "core/util/FrameFiles.h"

#ifdef NEX_WITH_VDB
#include "vdb/VdbExport.h"
#endif

#include <cstring>
#include <set>

namespace nexconvert {

bool
takeVdbOutputArgument(int argc, char** argv, int& i, VdbOutputArguments& arguments)
{
    const char* arg = argv[i];
    if (std::strcmp(arg, "-sparse") == 0) {
        arguments.sparse = true;
    } else if (std::strcmp(arg, "-half") == 0) {
        arguments.half = true;
    } else if (std::strcmp(arg, "-vectorvel") == 0) {
        arguments.vectorVelocity = true;
    } else if (std::strcmp(arg, "-channels") == 0) {
        arguments.channelsSet = true;
        // A trailing -channels with no list leaves channels empty and i unchanged, but still
        // counts as given.
        arguments.channels = i + 1 < argc ? argv[++i] : "";
    } else {
        return false;
    }
    return true;
}

namespace {

/// The particle group names of the frame a pattern gives for frame number n; false when
/// the file cannot be read (a missing or foreign source is not checked here).
bool
groupNamesOf(const std::string& pattern, int n, bool singleFile, std::set<std::string>& names)
{
    const std::string path =
        singleFile ? pattern : CIRUtils::expandFramePattern(pattern.c_str(), n, "").c_str();
    // Only .nex files are opened; any other extension returns false, which skips the group check.
    if (std::strcmp(CIRUtils::fileExtension(path.c_str()).c_str(), "nex") != 0) return false;
    CirrexFrameData frame;
    // Reading only the header is enough for the group names and avoids loading voxel data.
    if (frame.ImportNex(path.c_str(), true, /*headerOnly=*/true) != 0) return false;
    for (int g = 0; g < frame.groups.count; ++g) {
        const char* name = frame.groups[g].getGroupName();
        if (name != nullptr) names.insert(name);
    }
    return true;
}

} // namespace

bool
applyVdbOutputArguments(const VdbOutputArguments& arguments, const std::string& source,
                        const std::string& destination, int start, int end, bool singleFile, std::string& message)
{
#ifdef NEX_WITH_VDB
    VdbExportOptions options;
    options.sparse = arguments.sparse;
    options.half = arguments.half;
    options.vectorVelocity = arguments.vectorVelocity;
    if (arguments.channelsSet) {
        if (!parseVdbChannelList(arguments.channels.c_str(), options, message)) return false;
        if (!options.groups.empty()) {
            std::set<std::string> names;
            bool read = groupNamesOf(source, start, singleFile, names);
            // The call comes before `|| read` so the last frame is always read; a group found in
            // either frame passes.
            if (!singleFile && end > start) read = groupNamesOf(source, end, false, names) || read;
            // When neither frame could be read, the group names are accepted without a check.
            if (read) {
                for (const std::string& group : options.groups) {
                    if (names.count(group) == 0) {
                        message = "-channels: '" + group +
                                  "' is no channel identifier, no channel name and no particle group of " +
                                  source;
                        return false;
                    }
                }
            }
        }
    }
    (void)destination;
    setVdbExportOptions(options);
    return true;
#else
    (void)source;
    (void)destination;
    (void)start;
    (void)end;
    (void)singleFile;
    // A run that gives none of the VDB options still succeeds in such a build.
    if (arguments.any()) {
        message = "this build writes no VDB files";
        return false;
    }
    return true;
#endif
}

} // namespace nexconvert
