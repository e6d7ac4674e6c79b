/*
 * Maps each decode status to the short phrase used in messages.
 */
#include "core/codec/DecodeStatus.h"

namespace CIRUtils {

const char*
decodeStatusText(DecodeStatus status)
{
    switch (status) {
    case DecodeStatus::OK:
        return "decoded";
    case DecodeStatus::BAD_DATA:
        return "damaged data";
    case DecodeStatus::OUTPUT_TOO_SMALL:
        return "more values than the output holds";
    case DecodeStatus::OUT_OF_MEMORY:
        return "out of memory";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown failure";
}

} // namespace CIRUtils
