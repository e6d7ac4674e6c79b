// The channel-stream codec: the float values of one channel as one zone or as zones decoded
// in parallel.
//
// A channel stream starts with a 16-bit tag: 0xFC01 is a single zone whose body follows;
// 0xFC02 and 0xFC03 are zoned: Z (uint16), Z first output indices (int32), Z zone starts
// (int32, from the end of the two tables), then the zone streams. Zone i fills the outputs
// [first_i, first_(i+1)) (first_Z = the channel's value count) from the bytes
// [start_i, start_(i+1)) (start_Z = the end of the stream). A zone stream is 01 FC, a method
// byte and its body:
//   0 raw:       n (int32), n floats;
//   1 constant:  n (int32), one float;
//   2 quantised: n (int32) [three-dimensional variant: d0, d1, d2 instead], scale s, offset o,
//                base b (int32), delta order d (byte), then the entropy-coded run-length
//                symbols of the differenced integers q; value = float(q) * (1 / s) + o.
// SGCompressor<1> differences along the run of values; SGCompressor<3> along each axis of
// the zone's box (x fastest).
//
// Decoding checks every size and offset against the bytes and the output it has: a stream
// that is cut short or damaged fails without reading or writing outside its buffers.
//
// The pieces: ZoneContainer (tags, zone tables), ZoneBody (quantised and raw bodies),
// Differencing (with its SIMD loop), Transcode (three- to one-dimensional streams).
#ifndef NEX_CORE_CODEC_SGCOMPRESSOR_H
#define NEX_CORE_CODEC_SGCOMPRESSOR_H

#include "core/codec/DecodeStatus.h"
#include "core/codec/EntropyCoder.h"
#include "core/codec/ZoneContainer.h"
#include "core/threads/CirParallel.h"
#include "core/util/CirArray.h"

#include <atomic>
#include <cfloat>
#include <cstdint>
#include <cstdio>

namespace CIRUtils {

namespace internal {
struct ValueScan;
}

/// How the zoned writer encodes a channel.
struct ChannelEncoding
{
    int bits = 16;       ///< quantisation bits; 20 or more stores raw floats
    int deltaOrder = 1;  ///< differencing passes (0 to 255)
    int zones = 0;       ///< 0: chosen from the value count and the thread count
    /// With zones chosen (zones 0): values per unit that zone boundaries fall on, 0 for
    /// anywhere. A grid channel gives a slab of leaf-deep slices, so that a channel read
    /// from a sparse grid meets each leaf in one zone only.
    int64_t zoneUnit = 0;
};

/// The values of a channel that is not held as one array (a sparse store): the zoned writer
/// takes them zone by zone into a small buffer per job, so the whole channel is never
/// gathered.
class ChannelSource
{
public:
    virtual ~ChannelSource() = default;
    /// Writes values first to first + count - 1 of the channel to out. Called from several
    /// jobs at once, for ranges that do not overlap.
    virtual void copyValues(float* out, int64_t first, int64_t count) const = 0;
};

/// The range of a channel's values, found while it is encoded as a scan from its first value
/// finds it: the smallest and the largest value that is not a NaN (of equals such as 0 and -0,
/// the first), or NaN and NaN when the first value is a NaN. lo > hi for a channel without
/// values.
struct ChannelRange
{
    float lo = FLT_MAX;
    float hi = -FLT_MAX;
};

template <int D>
class SGCompressor : public CirParallel
{
public:
    static_assert(D == 1 || D == 3, "one- or three-dimensional zones");

    /// One zone of the stream being decoded or encoded.
    struct Zone
    {
        ByteArray* output = nullptr;          ///< encoding: receives the zone stream
        CirArray<int32_t, int64_t> quantised; ///< compressZone: the quantised values (the
                                              ///< zoned writer quantises into one array per job)
        const uint8_t* readPos = nullptr;     ///< decoding: next byte of the zone stream
        FILE* file = nullptr;                 ///< always null: streams come from memory
        float* values = nullptr;              ///< decoding: first output; encoding: the input
                                              ///< (only read)
        int32_t count = 0;                    ///< encoding: number of input values
        float minimum = FLT_MAX;              ///< encoding: preset range, FLT_MAX = not set
        float maximum = -FLT_MAX;             ///< encoding: -FLT_MAX = not set
        int32_t bits = 16;                    ///< encoding: 20 or more stores raw; <= 0 uses step
        float step = 1.0f;                    ///< encoding: quantisation step when bits <= 0
        int32_t deltaOrder = 1;               ///< encoding: differencing passes (0 to 255)
        int64_t bytesRead = 0;                ///< decoding: bytes of the zone stream consumed
        int64_t size = 0;                     ///< decoding: byte size of the zone stream
        int64_t valueCount = 0;               ///< decoding: values the zone may write
        int32_t dims[3] = {0, 0, 0};          ///< encoding, three-dimensional: the box, whose
                                              ///< product is count
        int64_t first = 0;                    ///< encoding: index of the first input value in
                                              ///< the channel
    };

    /// threads: job count (-1: the process default). Placement inputs may be null.
    SGCompressor(int threads = -1, NumaTopology* topology = nullptr,
                 CirArray<bool>* enabledNodes = nullptr);
    ~SGCompressor() override;

    /// Decodes one channel stream into out[0, expectedCount) (out holds expectedCount
    /// floats). Fails for an unknown tag, offset tables that leave their ranges or decrease
    /// (then nothing is written), or a zone that fails (cut short, damaged, more values than
    /// its range): such a zone writes nothing, the other zones are decoded. Nothing is ever
    /// written outside out. The status says why: BAD_DATA, OUTPUT_TOO_SMALL (a zone or the
    /// tables reach beyond expectedCount), OUT_OF_MEMORY (of several failing zones, running
    /// out of memory is the one reported).
    DecodeStatus decompress(const void* stream, int64_t size, float* out, int64_t expectedCount);

    /// Encodes one prepared zone (output, values, count; for SGCompressor<3> also dims) into
    /// its output buffer, replacing the buffer's contents with a zone stream, which on its
    /// own is a single-zone channel stream. Values that quantisation cannot difference into
    /// 31 bits are stored raw. False for a zone without values or buffer, or when memory
    /// runs out.
    bool compressZone(Zone& zone);

    /// pass 0 encodes the zones, each job taking the next one left; pass 1 decodes the zones
    /// index, index + numThreads, ...
    void process(Job& job) override;
    const char* getName() override { return "SGCompressor"; }

    /// The zoned writer: n values in output order, one zone for small channels and enough
    /// zones to keep every thread busy on large ones, zones encoded in parallel. Replaces
    /// out's contents. SGCompressor<3> stores the values as one row (a box n x 1 x 1).
    /// range, when given, receives the range of the values.
    bool compressChannel(const float* values, int64_t n, const ChannelEncoding& encoding,
                         ByteArray& out, ChannelRange* range = nullptr);
    /// The same, taking the values zone by zone from source: the same stream and range as for
    /// the values in one array.
    bool compressChannel(const ChannelSource& source, int64_t n, const ChannelEncoding& encoding,
                         ByteArray& out, ChannelRange* range = nullptr);
    /// The same for a box dims[0] x dims[1] x dims[2] (x fastest) with zones as slabs of
    /// whole z slices. SGCompressor<1> stores each slab as a run of values.
    bool compressChannel3(const float* values, const int32_t dims[3],
                          const ChannelEncoding& encoding, ByteArray& out,
                          ChannelRange* range = nullptr);

    /// Decoding through lookup tables with fused reconstruction loops (the default), or,
    /// when off, the plain reference path: one tree step per bit, then each differencing pass
    /// and the dequantisation one after another. Both give the same values and results.
    void setTableDecoding(bool on) { mTableDecoding = on; }
    bool tableDecoding() const { return mTableDecoding; }

    int32_t threads;              ///< given to initThreads
    NumaTopology* topology;       ///< given to initThreads; not owned
    CirArray<bool>* enabledNodes; ///< given to initThreads; not owned
    FILE* file = nullptr;         ///< always null: streams come from memory
    const uint8_t* readPos = nullptr; ///< the stream's header while it is read
    int64_t bytesConsumed = 0;        ///< header bytes read
    CirArray<Zone> zones;
    CirArray<ByteArray> zoneBuffers; ///< encoding: one stream per zone
    CirArray<IntArray> scratch;      ///< decoding: one work array per job

private:
    DecodeStatus decodeZone(Zone& zone, IntArray& work, DecodeTable& table);
    /// compressZone for a zone whose values were scanned, quantising into work.
    bool encodeZone(Zone& zone, const internal::ValueScan& scan, CirArray<int32_t, int64_t>& work);
    /// Pass 0 of a job: takes zones until none is left.
    void encodeJob(Job& job);
    /// Encodes the prepared zones on the jobs and writes the container; range, when given,
    /// receives the range of the values (first: the channel's first value).
    bool encodeZones(ByteArray& out, ChannelRange* range, float first);
    /// The zones of a one-dimensional writer over n values.
    bool prepareZones(int64_t n, const ChannelEncoding& encoding, const float* values);
    /// Zone count for n values: the requested count, else by size; at most limit.
    int chooseZoneCount(int64_t n, int requested, int64_t limit);

    CirArray<uint8_t> mZoneOk;     ///< encoding: result per zone of the last run
    CirArray<float> mZoneLo, mZoneHi; ///< encoding: range per zone (lo > hi: only NaNs)
    const ChannelSource* mSource = nullptr; ///< encoding: where zones without values read
    CirArray<FloatArray> mInputs;  ///< encoding from a source: one zone buffer per job
    CirArray<CirArray<int32_t, int64_t>> mQuantised; ///< encoding: one work array per job
    std::atomic<int> mNextZone{0}; ///< encoding: the next zone a job takes
    CirArray<DecodeStatus> mZoneStatus; ///< decoding: result per zone of the last run
    CirArray<DecodeTable> mTables; ///< decoding: one per job
    bool mTableDecoding = true;
};

/// Lossless transcoding of a stream of the three-dimensional variant into the
/// one-dimensional form: raw and constant zones are copied; quantised zones keep their
/// quantised integers, scale and offset, and only the differencing, run-length and entropy
/// coding are redone (a zone whose integers cannot be differenced into 31 bits goes raw), so
/// every decoded value is bit-identical. The container keeps its shape (single zone or
/// zoned, same tag and output indices). False, with out empty, for a stream that does not
/// decode.
bool transcodeStream3To1(const void* stream, int64_t size, int64_t expectedCount, ByteArray& out);

} // namespace CIRUtils

#endif
