#include "core/codec/RunLength.h"

#include "core/util/Report.h"

#include <limits>

namespace CIRUtils {

int64_t
RunLengthCompact(const int32_t* in, int32_t* out, int64_t n, int32_t K)
{
    if (n <= 0) return 0;
    if (K < 1) K = 1;
    out[0] = in[0];
    int64_t o = 1;
    int64_t run = 0;
    int64_t runStart = 0;
    for (int64_t i = 1; i < n; ++i) {
        const int32_t v = in[i];
        if (run >= K) {
            // A marker is open at out[o - 1] for the value at out[o - 2].
            if (v == out[o - 2] && out[o - 1] != std::numeric_limits<int32_t>::min()) {
                --out[o - 1];
                continue;
            }
            run = 0;
            out[o++] = v;
        } else if (v == out[o - 1]) {
            if (run == 0) runStart = o;
            ++run;
            if (run < K) {
                out[o++] = v;
            } else {
                // The K - 1 copies appended since the run started become one marker.
                out[runStart] = -K;
                o = runStart + 1;
            }
        } else {
            run = 0;
            out[o++] = v;
        }
    }
    return o;
}

ExpandStatus
DecodeAndExpand(CoderState& state, int32_t* output, int64_t n, int32_t base)
{
    if (state.overflow) return ExpandStatus::STREAM_ENDED;
    int64_t i = 0;
    while (i < n) {
        const int32_t s = ReadSymbol(state);
        if (state.overflow) return ExpandStatus::STREAM_ENDED;
        if (s >= 0) {
            output[i++] =
                static_cast<int32_t>(static_cast<uint32_t>(s) + static_cast<uint32_t>(base));
            continue;
        }
        const int64_t copies = -static_cast<int64_t>(s);
        if (i == 0 || copies > n - i) {
            // Copy what fits (nothing before the first value), then give up on the rest.
            if (i > 0) {
                const int32_t v = output[i - 1];
                for (; i < n; ++i) output[i] = v;
            }
            report("DecodeAndExpand - constant sequence longer than expected\n");
            return ExpandStatus::OVERLONG_RUN;
        }
        const int32_t v = output[i - 1];
        for (const int64_t stop = i + copies; i < stop; ++i) output[i] = v;
    }
    return ExpandStatus::COMPLETE;
}

} // namespace CIRUtils
