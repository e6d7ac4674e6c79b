// Why a decoder of the codec stopped.
//
// The readers of channel streams and of symbol streams return one of these, as the
// run-length expansion returns its ExpandStatus, so that a caller can tell a damaged file
// from a machine that ran out of memory.
#ifndef NEX_CORE_CODEC_DECODESTATUS_H
#define NEX_CORE_CODEC_DECODESTATUS_H

#include <cstdint>

namespace CIRUtils {

enum class DecodeStatus : uint8_t
{
    OK = 0,
    BAD_DATA,         ///< the data is damaged or cut short
    OUTPUT_TOO_SMALL, ///< the data holds more values than the output has room for
    OUT_OF_MEMORY,    ///< working storage could not be had
};

inline bool
decodeSucceeded(DecodeStatus status)
{
    return status == DecodeStatus::OK;
}

/// Words for messages: "decoded", "damaged data", "more values than the output holds",
/// "out of memory".
const char* decodeStatusText(DecodeStatus status);

/// The status that explains several failures best: running out of memory (the data may be
/// fine) before anything else, then the first failure.
inline DecodeStatus
worseStatus(DecodeStatus a, DecodeStatus b)
{
    if (a == DecodeStatus::OUT_OF_MEMORY || b == DecodeStatus::OUT_OF_MEMORY) return DecodeStatus::OUT_OF_MEMORY;
    return a != DecodeStatus::OK ? a : b;
}

} // namespace CIRUtils

#endif
