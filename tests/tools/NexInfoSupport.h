// Running nexinfo as users run it, and small nex frames built byte by byte whose figures
// are easy to work out by hand (values stored exactly, particles stored raw).
#ifndef NEX_TESTS_TOOLS_NEXINFOSUPPORT_H
#define NEX_TESTS_TOOLS_NEXINFOSUPPORT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nextest {

struct ProgramRun
{
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs command (a shell command line) with standard output and error captured in files
/// of dir.
ProgramRun runCommand(const std::string& command, const std::string& dir);

/// 'text' for the shell.
std::string shellQuoted(const std::string& text);

/// A frame to write: voxel values of some channels, particle groups with raw positions
/// (voxel coordinates) and identifiers.
struct InspectFrame
{
    int32_t resolution[3] = {4, 3, 2};
    /// World to voxel: voxel = world * 2 + (1, 1, 0), so voxels are 0.5 wide.
    float transform[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 1, 0};
    int32_t frameNumber = 1;
    std::vector<std::pair<int, std::vector<float>>> channels;
    struct Group
    {
        std::string name;
        std::vector<float> positions; ///< x, y, z per particle
        std::vector<int64_t> ids;     ///< empty: no identifier channel
    };
    std::vector<Group> groups;
    bool storeRanges = true; ///< write the channel ranges (as our writer does)
};

/// Writes frame as a nex file; false when it cannot be written.
bool writeInspectFrame(const std::string& path, const InspectFrame& frame);

/// nx * ny * nz zeros of frame, with value at the voxels listed.
std::vector<float> voxels(const InspectFrame& frame, const std::vector<std::pair<std::vector<int>, float>>& set);

} // namespace nextest

#endif
