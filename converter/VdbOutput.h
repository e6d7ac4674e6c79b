// The converter's options for VDB destinations: -sparse, -half, -vectorvel, -channels.
#ifndef NEX_CONVERTER_VDBOUTPUT_H
#define NEX_CONVERTER_VDBOUTPUT_H

#include <string>

namespace nexconvert {

/// The VDB output options as given on the command line.
struct VdbOutputArguments
{
    bool sparse = false;
    bool half = false;
    bool vectorVelocity = false;
    bool channelsSet = false;
    std::string channels;
    bool any() const { return sparse || half || vectorVelocity || channelsSet; }
};

/// Takes argv[i] when it is one of the VDB output options (moving i past the list of
/// -channels). False when it is none of them.
bool takeVdbOutputArgument(int argc, char** argv, int& i, VdbOutputArguments& arguments);

/// Checks the options and hands them to the VDB writer. The names of a -channels list that
/// are neither channel identifiers nor channel names must name particle groups of the
/// first or last frame of the range (when that frame can be read). False, with message
/// set, when the list is refused.
bool applyVdbOutputArguments(const VdbOutputArguments& arguments, const std::string& source,
                             const std::string& destination, int start, int end, bool singleFile,
                             std::string& message);

} // namespace nexconvert

#endif
