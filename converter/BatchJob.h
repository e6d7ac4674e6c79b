// What nexconvert needs to run as one task of a batch job: splitting the output range into
// contiguous parts (one per task) and recognising destinations an earlier run completed.
#ifndef NEX_CONVERTER_BATCHJOB_H
#define NEX_CONVERTER_BATCHJOB_H

#include <cstdint>

namespace nexconvert {

/// Output indices [first, last) of one part.
struct IndexRange
{
    int64_t first = 0;
    int64_t last = 0;
    int64_t size() const { return last - first; }
};

/// Reads "I/N" (decimal digits only, 1 <= I <= N). False for anything else.
bool parseChunk(const char* text, int64_t& index, int64_t& count);

/// The index-th (1-based) of count contiguous parts of the output indices 0..total-1. Sizes
/// differ by at most one; the first total % count parts are the longer ones. A part can be
/// empty when count > total. Requires 1 <= index <= count and total >= 0.
IndexRange chunkRange(int64_t total, int64_t index, int64_t count);

/// True when destination need not be written again: it is a regular file not older than
/// source (nanosecond modification times) and reads back whole (nex: our reader reads every
/// channel and group; vdb: OpenVDB reads every grid). A missing source, an unknown
/// destination format or any doubt gives false.
bool destinationIsCurrent(const char* source, const char* destination);

} // namespace nexconvert

#endif
