// The channel-stream codec: the float values of one channel as one zone or as zones decoded
// in parallel.
//
// A channel stream starts with a 16-bit tag: 0xFC01 is a single zone whose body follows;
// 0xFC02 and 0xFC03 are zoned: Z (uint16), Z first output indices (int32), Z zone starts
// (int32, from the end of the two tables), then the zone streams. A zone stream is 01 FC, a
// method byte and its body:
//   0 raw:       n (int32), n floats;
//   1 constant:  n (int32), one float;
//   2 quantised: n (int32) [three-dimensional variant: d0, d1, d2 instead], scale s, offset o,
//                base b (int32), delta order d (byte), then the entropy-coded run-length
//                symbols of the differenced integers q; value = float(q) * (1 / s) + o.
// SGCompressor<1> differences along the run of values; SGCompressor<3> along each axis of
// the zone's box (x fastest).
#ifndef NEX_CORE_CODEC_SGCOMPRESSOR_H
#define NEX_CORE_CODEC_SGCOMPRESSOR_H

#include "core/threads/CirParallel.h"
#include "core/util/CirArray.h"

#include <cfloat>
#include <cstdint>
#include <cstdio>

namespace CIRUtils {

/// How the zoned writer encodes a channel.
struct ChannelEncoding
{
    int bits = 16;       ///< quantisation bits; 20 or more stores raw floats
    int deltaOrder = 1;  ///< differencing passes
    int zones = 0;       ///< 0: chosen from the value count and the thread count
};

/// Stream tags.
constexpr uint16_t kTagSingleZone = 0xFC01;
constexpr uint16_t kTagZoned = 0xFC02;
constexpr uint16_t kTagZonedAlt = 0xFC03;

template <int D>
class SGCompressor : public CirParallel
{
public:
    static_assert(D == 1 || D == 3, "one- or three-dimensional zones");

    /// One zone of the stream being decoded or encoded.
    struct Zone
    {
        ByteArray* output = nullptr;          ///< encoding: receives the zone stream
        CirArray<int32_t, int64_t> quantised; ///< encoding: the quantised values
        const uint8_t* readPos = nullptr;     ///< decoding: next byte of the zone stream
        FILE* file = nullptr;                 ///< always null: streams come from memory
        float* values = nullptr;              ///< decoding: first output; encoding: the input
        int32_t count = 0;                    ///< encoding: number of input values
        float minimum = FLT_MAX;              ///< encoding: preset range, FLT_MAX = not set
        float maximum = -FLT_MAX;
        int32_t bits = 16;                    ///< encoding: 20 or more stores raw; <= 0 uses step
        float step = 1.0f;
        int32_t deltaOrder = 1;
        int64_t bytesRead = 0;                ///< decoding: bytes of the zone stream consumed
        int64_t size = 0;                     ///< decoding: byte size of the zone stream
        int64_t valueCount = 0;               ///< decoding: values the zone may write
        int32_t dims[3] = {0, 0, 0};          ///< encoding, three-dimensional: the box
    };

    SGCompressor(int threads = -1, NumaTopology* topology = nullptr, CirArray<bool>* enabledNodes = nullptr);
    ~SGCompressor() override;

    /// Decodes one channel stream into out[0, expectedCount). False for an unknown tag, a
    /// bad offset table, or (single zone) a zone that fails; a failing zone of a zoned
    /// stream leaves its output range as it was. Nothing is ever written outside out.
    bool decompress(const void* stream, int64_t size, float* out, int64_t expectedCount);

    /// Encodes one prepared zone into its output buffer, replacing the buffer's contents.
    bool compressZone(Zone& zone);

    /// pass 0 encodes, pass 1 decodes the zones index, index + numThreads, ...
    void process(Job& job) override;
    const char* getName() override { return "SGCompressor"; }

    /// The zoned writer: n values in output order, one zone for small channels and enough
    /// zones to keep every thread busy on large ones, zones encoded in parallel. Replaces
    /// out's contents. One-dimensional variant only.
    bool compressChannel(const float* values, int64_t n, const ChannelEncoding& encoding, ByteArray& out);
    /// The same for the three-dimensional variant: a box dims[0] x dims[1] x dims[2] (x
    /// fastest), zones as slabs of whole z slices.
    bool compressChannel3(const float* values, const int32_t dims[3], const ChannelEncoding& encoding,
                          ByteArray& out);

    int32_t threads;
    NumaTopology* topology;
    CirArray<bool>* enabledNodes;
    FILE* file = nullptr;
    const uint8_t* readPos = nullptr;
    int64_t bytesConsumed = 0;
    CirArray<Zone> zones;
    CirArray<ByteArray> zoneBuffers;
    CirArray<IntArray> scratch;

private:
    bool decodeZone(Zone& zone, IntArray& work);
    bool assemble(int64_t n, ByteArray& out);
    CirArray<uint8_t> mZoneOk;
};

/// Lossless transcoding of a stream of the three-dimensional variant into the
/// one-dimensional form: raw and constant zones are copied; quantised zones keep their
/// quantised integers, scale and offset, and only the differencing, run-length and entropy
/// coding are redone, so every decoded value is bit-identical. The container keeps its
/// shape (single zone or zoned, same output indices).
bool transcodeStream3To1(const void* stream, int64_t size, int64_t expectedCount, ByteArray& out);

} // namespace CIRUtils

#endif
