// A cache as a whole: the frames a pattern ("fire_####.nex") finds, the gaps between them,
// and per frame its size, resolution, particles and channel ranges on one line, with totals.
// nex frames are read header-only when their files carry the channel ranges (the writer
// stores them), so a long sequence is summed up without decoding a voxel.
#ifndef NEX_TOOLS_NEXINFO_SEQUENCE_H
#define NEX_TOOLS_NEXINFO_SEQUENCE_H

#include <cstdint>
#include <string>
#include <vector>

namespace nexinfo {

struct SequenceFrame
{
    int32_t number = 0;
    std::string path;
};

/// True when path is a pattern rather than the name of an existing file.
bool isPattern(const std::string& path);

/// The files of pattern in frame order, found as the converter finds them (one per number).
std::vector<SequenceFrame> listSequence(const std::string& pattern);

/// The numbers between the first and last frame that have no file, in order.
std::vector<int32_t> missingFrames(const std::vector<SequenceFrame>& frames);

/// "4, 7-9" for 4, 7, 8, 9.
std::string rangesText(const std::vector<int32_t>& numbers);

/// Prints the summary of pattern, read with mapping (foreign files); returns the exit
/// status: 0, or 1 when no frame was found or a frame could not be read.
int printSequenceSummary(const std::string& pattern, const std::string& mapping, bool json);

} // namespace nexinfo

#endif
