/*
 * Serves one particle group's channels to callers, decoding each channel from its stored bytes the
 * first time it is requested. Queries such as getParticleValue, getParticleData and decodedData
 * test channelHasData and then call decompressChannel. That function takes the channel's own lock,
 * dispatches on the record's method and sets the decoded flag last; after that the decoded array
 * is read without the lock. A velocity the group does not store may instead be sampled from the
 * frame's velocity grid at the particle's position. findParticleById first has buildIdOrder, under
 * the group lock, either note that the identifiers already ascend or sort an index array by them,
 * and then binary-searches.
 */
#include "core/frame/PGroup.h"

#include "core/codec/SGCompressor.h"
#include "core/codec/Zip.h"
#include "core/particles/ParticleCodec.h"
#include "core/threads/CirParallel.h"
#include "core/util/Report.h"

#include <cstring>

namespace {

/// Rebuilds particles of a channel stored as zlib of bit planes, over particle ranges.
class PRTIN : public CIRUtils::CirParallel
{
public:
    PRTIN(CIRUtils::ByteArray* decoded, const uint32_t* planes, int32_t channel)
        : CIRUtils::CirParallel(nullptr), mDecoded(decoded), mPlanes(planes), mChannel(channel)
    {
    }
    ~PRTIN() override = default;

    // Empty: each job reaches rebuild through the holder that decompressChannel installs, not
    // through process.
    void process(CIRUtils::Job&) override {}
    const char* getName() override { return "MT PRTIN"; }

    void rebuild(CIRUtils::Job& job)
    {
        const int words = particleChannelWords(mChannel);
        if (words <= 0) return;
        // The particle count comes from the decoded array's size: 1200 bytes with 3 words per
        // particle give 1200 / 12 = 100.
        const int64_t P = mDecoded->count / (static_cast<int64_t>(words) * 4);
        fromBitPlanes(mPlanes, P, words, job.start, job.end,
                      reinterpret_cast<uint32_t*>(mDecoded->data));
    }

private:
    CIRUtils::ByteArray* mDecoded;
    const uint32_t* mPlanes;
    int32_t mChannel;
};

} // namespace

////////////////////////////////////////

CirrexFrameData::PGroup::ChannelRecord::ChannelRecord() : lock(new std::mutex) {}

CirrexFrameData::PGroup::ChannelRecord::~ChannelRecord()
{
    delete lock;
}

void
CirrexFrameData::PGroup::ChannelRecord::clear()
{
    // The flag goes back to 0, so a later decompressChannel takes the lock and looks at the record
    // again instead of trusting emptied arrays.
    decoded.store(0, std::memory_order_release);
    compressed.release();
    data.release();
    extraA.release();
    extraB.release();
}

CirrexFrameData::PGroup::PGroup() : lock(new std::mutex) {}

CirrexFrameData::PGroup::~PGroup()
{
    // Compressors are created lazily by getChannelCompressor and owned by the group; slots never
    // used stay null.
    for (auto*& c : compressors) {
        delete c;
        c = nullptr;
    }
    delete lock;
    count = 0;
    frame = nullptr;
}

const char*
CirrexFrameData::PGroup::getGroupName()
{
    return name.c_str();
}

bool
CirrexFrameData::PGroup::channelHasData(int32_t channel) const
{
    if (channel < 0 || channel >= kNumParticleChannels) return false;
    const ChannelRecord& record = channels[channel];
    // Once decoded, a record no longer changes: no lock needed.
    if (record.decoded.load(std::memory_order_acquire)) {
        return record.data.count > 0 || record.compressed.count > 0;
    }
    std::lock_guard<std::mutex> guard(*record.lock);
    return record.compressed.count > 0 || record.data.count > 0;
}

const CIRUtils::ByteArray*
CirrexFrameData::PGroup::decodedData(int32_t channel, bool dropCompressed)
{
    // A channel with no stored or decoded bytes returns null without calling decompressChannel,
    // which would otherwise report a missing-data error.
    if (!channelHasData(channel) || !decompressChannel(channel, dropCompressed)) return nullptr;
    return &channels[channel].data;
}

int64_t
CirrexFrameData::PGroup::decodedSize(int32_t channel) const
{
    // For 1000 particles of a 3-word channel: 1000 x 3 x 4 = 12000 bytes. count is widened to 64
    // bits first, so the product does not overflow int32.
    return static_cast<int64_t>(count) * particleChannelWords(channel) * 4;
}

int32_t
CirrexFrameData::PGroup::getParticleCount()
{
    // A group whose position channel holds nothing reports no particles, whatever count says.
    return channelHasData(kParticlePosition) ? count : 0;
}

int32_t
CirrexFrameData::PGroup::hasChannel(int32_t channel)
{
    // The bound here is kNumParticleChannelIds; any index at or past kNumParticleChannels still
    // yields 0, through channelHasData.
    if (channel < 0 || channel >= kNumParticleChannelIds) return 0;
    // Velocity depends on the frame only when flags equals kGroupVelocityFromGrid exactly (not as
    // a bit test). The answer is then whether the frame has all three velocity components, even if
    // the group stores its own.
    if (channel == kParticleVelocity && frame != nullptr && flags == kGroupVelocityFromGrid) {
        return (frame->hasChannel(kChannelVelocityX) && frame->hasChannel(kChannelVelocityY) &&
                frame->hasChannel(kChannelVelocityZ))
                   ? 1
                   : 0;
    }
    return channelHasData(channel) ? 1 : 0;
}

int32_t
CirrexFrameData::PGroup::getChannelByteSize(int32_t channel)
{
    return particleChannelBytes(channel);
}

int32_t
CirrexFrameData::PGroup::getChannelType(int32_t channel)
{
    return particleChannelType(channel);
}

int32_t
CirrexFrameData::PGroup::getChannelComponents(int32_t channel)
{
    return particleChannelComponents(channel);
}

bool
CirrexFrameData::PGroup::velocityFromGrid()
{
    // hasChannel decides whether the grid applies; the slots must also be loaded, since
    // getParticleValue samples them.
    if (frame == nullptr || !hasChannel(kParticleVelocity)) return false;
    ChannelSlot* vx = frame->getChannel(kChannelVelocityX);
    ChannelSlot* vy = frame->getChannel(kChannelVelocityY);
    ChannelSlot* vz = frame->getChannel(kChannelVelocityZ);
    return vx->loaded && vy->loaded && vz->loaded;
}

int32_t
CirrexFrameData::PGroup::getParticleValue(int32_t particle, int32_t channel, void* out)
{
    if (channel < 0 || channel >= kNumParticleChannels) return 0;
    // Stored data wins over the grid: the value is the words x 4 bytes at the particle's address,
    // for example 12 bytes for a 3-word channel.
    if (channelHasData(channel)) {
        const void* p = getParticleData(particle, channel, true);
        if (p == nullptr) return 0;
        std::memcpy(out, p, static_cast<size_t>(particleChannelWords(channel)) * 4);
        return 1;
    }
    // Velocity falls back to the grid only when the group stores none; the sample point is the
    // particle's own position, read through this same function.
    if (channel == kParticleVelocity && velocityFromGrid()) {
        float position[3];
        if (!getParticleValue(particle, kParticlePosition, position)) return 0;
        float* v = static_cast<float*>(out);
        // The output is zeroed before failing, so the caller's buffer holds zeros rather than
        // leftovers in this case.
        if (!frame->channelSlots[kChannelVelocityX].loaded) {
            v[0] = v[1] = v[2] = 0.0f;
            return 0;
        }
        float sampled[3] = {0.0f, 0.0f, 0.0f};
        frame->sampleChannels(&frame->channelSlots[kChannelVelocityX], position, sampled, 3, 0x7, 0, -1);
        std::memcpy(out, sampled, sizeof(sampled));
        return 1;
    }
    return 0;
}

void*
CirrexFrameData::PGroup::getParticleData(int32_t particle, int32_t channel, bool dropCompressed)
{
    if (channel < 0 || channel >= kNumParticleChannels || !channelHasData(channel)) return nullptr;
    if (!decompressChannel(channel, dropCompressed)) return nullptr;
    const int64_t stride = static_cast<int64_t>(particleChannelWords(channel)) * 4;
    // The decoded array may be shorter than count says (raw data of another length): never
    // hand out an address outside it.
    const CIRUtils::ByteArray& data = channels[channel].data;
    // With a 12-byte stride and 120 decoded bytes, particle 9 ends at byte 120 and is returned;
    // particle 10 would end at 132 and gives null.
    if (particle < 0 || (static_cast<int64_t>(particle) + 1) * stride > data.count) return nullptr;
    return data.data + particle * stride;
}

void*
CirrexFrameData::PGroup::allocChannel(int32_t channel)
{
    if (count < 0 || channel < 0 || channel >= kNumParticleChannels) return nullptr;
    CIRUtils::ByteArray& data = channels[channel].data;
    const int64_t size = decodedSize(channel);
    // Callers take null for exhausted memory, so a channel of no bytes still gets storage.
    if (!data.setSize(size > 0 ? size : 1, nullptr, true) || !data.setSize(size, nullptr, true)) {
        return nullptr;
    }
    // New identifiers make any cached order or ascending finding stale.
    if (channel == kParticleId) forgetIdOrder();
    // Filled directly: the channel counts as decoded (the group is shared only later).
    channels[channel].decoded.store(1, std::memory_order_release);
    return data.data;
}

bool
CirrexFrameData::PGroup::setChannelData(int32_t channel, const void* bytes, int64_t size)
{
    if (count < 0 || channel < 0 || channel >= kNumParticleChannels) return false;
    CIRUtils::ByteArray& data = channels[channel].data;
    // The array is allocated first only when the channel should hold bytes. With count 0 nothing
    // is allocated, only size -1 or 0 is accepted, and nothing is copied.
    if (data.count == 0 && decodedSize(channel) > 0 && allocChannel(channel) == nullptr) return false;
    // -1 means the whole array; any other size must match it exactly, so a short or long source is
    // refused before copying.
    if (size != -1 && size != data.count) return false;
    if (data.count > 0) std::memcpy(data.data, bytes, static_cast<size_t>(data.count));
    if (channel == kParticleId) forgetIdOrder();
    return true;
}

void
CirrexFrameData::PGroup::forgetIdOrder()
{
    idOrder.release();
    // The pointer is cleared as well, since isAfter reads through it and it pointed into the
    // replaced identifiers.
    idOrder.ids = nullptr;
    mIdsAscending = false;
}

CIRUtils::SGCompressor<1>*
CirrexFrameData::PGroup::getChannelCompressor(int32_t channel)
{
    if (channel < 0 || channel >= kNumParticleChannels) return nullptr;
    // No lock is taken here: decompressChannel calls this while holding the channel's lock, and
    // each channel has its own compressor slot.
    if (compressors[channel] == nullptr) {
        compressors[channel] = new CIRUtils::SGCompressor<1>(-1, nullptr, nullptr);
    }
    return compressors[channel];
}

bool
CirrexFrameData::PGroup::decompressChannel(int32_t channel, bool dropCompressed)
{
    if (channel < 0 || channel >= kNumParticleChannels) return false;
    ChannelRecord& record = channels[channel];
    // A channel counts as decoded while its decoded array holds bytes: one emptied by its
    // owner (or of a group without particles) is decoded again from the stored bytes.
    if (record.decoded.load(std::memory_order_acquire) && record.data.count > 0) return true;
    std::lock_guard<std::mutex> guard(*record.lock);
    // Another thread may have decoded the channel while this one waited for the lock; its result
    // is kept.
    if (record.data.count > 0) {
        record.decoded.store(1, std::memory_order_release);
        return true;
    }
    // Nothing is stored and nothing is decoded; a record emptied by an earlier failed decode also
    // ends up here.
    if (record.compressed.count == 0) {
        report("PGroup::decompressChannel failed: no compression data!\n");
        return false;
    }
    // An unknown method is refused before anything is sized: a decoded array left behind
    // would pass for the channel's data on the next request.
    if (record.method < kParticleRaw || record.method > kParticleZipBitPlanes) return false;
    const int64_t size = decodedSize(channel);
    // With no particles the array is not sized; the raw method still copies whatever was stored.
    if (size > 0 && !record.data.setSize(size, nullptr, true)) return false;

    const int words = particleChannelWords(channel);
    bool result = false;
    CIRUtils::DecodeStatus streamStatus = CIRUtils::DecodeStatus::OK;
    switch (record.method) {
    case kParticleRaw:
        // Raw bytes are copied as they are, whatever their length. This is how the decoded array
        // can differ from decodedSize, which getParticleData and buildIdOrder guard against.
        if (!record.data.assign(record.compressed)) return false;
        if (dropCompressed) record.compressed.release();
        record.decoded.store(1, std::memory_order_release);
        return true;
    case kParticleZip:
        // Inflates straight into the sized decoded array, whose byte count is the output limit.
        result = CIRUtils::zipInflate(record.compressed.data, record.compressed.count, record.data.data,
                                      record.data.count);
        break;
    case kParticleStream:
        // The stream decoder works in floats, so the limit is the byte size over 4: 12000 bytes
        // give 3000 values.
        streamStatus = getChannelCompressor(channel)->decompress(
            record.compressed.data, record.compressed.count,
            reinterpret_cast<float*>(record.data.data), record.data.count / 4);
        result = streamStatus == CIRUtils::DecodeStatus::OK;
        break;
    case kParticleStreamPlanes: {
        CIRUtils::FloatArray planes;
        // Here the stream holds each component for all particles in turn; it is decoded into a
        // scratch array and interleaved below.
        const int64_t n = record.data.count / 4;
        if (!planes.setSize(n, nullptr, true)) {
            // Out of memory, like the decoded array itself: the stored bytes stay.
            record.data.release();
            return false;
        }
        streamStatus = getChannelCompressor(channel)->decompress(record.compressed.data,
                                                                 record.compressed.count, planes.data, n);
        result = streamStatus == CIRUtils::DecodeStatus::OK;
        const uint32_t* in = reinterpret_cast<const uint32_t*>(planes.data);
        uint32_t* out = reinterpret_cast<uint32_t*>(record.data.data);
        const int64_t particles = count;
        // Planar to interleaved: with 3 words and 2 particles, x0 x1 y0 y1 z0 z1 becomes x0 y0 z0
        // x1 y1 z1. This runs even when the stream failed; the record is then cleared below.
        for (int c = 0; c < words; ++c) {
            for (int64_t j = 0; j < particles; ++j) out[j * words + c] = in[j + c * particles];
        }
        break;
    }
    case kParticleZipBitPlanes: {
        // W is the number of 32-bit words that give one bit per particle: 100 particles give W =
        // 4. W x words x 128 bytes leaves room for words x 32 planes of W words each, which is
        // 1536 bytes for a 3-word channel.
        const int64_t W = (static_cast<int64_t>(count) + 31) / 32;
        CIRUtils::ByteArray planes;
        if (!planes.setSize(W * words * 128, nullptr, true)) {
            record.data.release();
            return false;
        }
        result = CIRUtils::zipInflate(record.compressed.data, record.compressed.count, planes.data,
                                      planes.count);
        // Particles are rebuilt over parallel ranges of count, with the holder sending each job to
        // PRTIN::rebuild. This runs even if inflation failed; that result is checked below.
        PRTIN job(&record.data, reinterpret_cast<const uint32_t*>(planes.data), channel);
        job.initThreads(-1);
        job.splitRange(count);
        job.setHolder(new CIRUtils::TMTJobProcHolder<PRTIN>(&job, &PRTIN::rebuild));
        job.runJobsWithHolder(nullptr);
        break;
    }
    default:
        return false;
    }
    // Only the stream methods set this status; zip failures arrive as a false result.
    if (streamStatus == CIRUtils::DecodeStatus::OUT_OF_MEMORY) {
        // Not a damaged channel: the stored bytes stay for a later attempt.
        report("[ERROR] Not enough memory to decode particle channel %d\n", channel);
        record.data.release();
        return false;
    }
    if (!result) {
        report("Error decompressing particle channel %d with method %d\n", channel, record.method);
        // A decode error drops the stored bytes as well, so channelHasData then reports the
        // channel as missing and it is not decoded again.
        record.clear();
        return false;
    }
    // Readers that find the flag set read the record without the lock: publish it last.
    if (dropCompressed) record.compressed.release();
    record.decoded.store(1, std::memory_order_release);
    return true;
}

bool
CirrexFrameData::PGroup::buildIdOrder()
{
    std::lock_guard<std::mutex> guard(*lock);
    const int64_t* ids = nullptr;
    if (decompressChannel(kParticleId, true))
        ids = reinterpret_cast<const int64_t*>(channels[kParticleId].data.data);
    // An order already built, or an earlier ascending finding, is reused.
    if (idOrder.count > 0 || mIdsAscending) return true;
    // Too few identifiers for count (raw data of another length): nothing to order safely.
    if (ids == nullptr || channels[kParticleId].data.count < static_cast<int64_t>(count) * 8)
        return false;
    // The test runs on the identifiers themselves and its answer is kept: the order is then
    // written at most once, so searches that read it without the lock never see it change.
    // The first identifier is compared with 0, so a negative one counts as out of order.
    bool ascending = true;
    // The ids 3, 5, 5, 9 count as ascending, since equal neighbours are allowed; 3, 1 does not,
    // and neither does a first id of -2.
    int64_t previous = 0;
    for (int i = 0; i < count && ascending; ++i) {
        ascending = ids[i] >= previous;
        previous = ids[i];
    }
    if (ascending) {
        mIdsAscending = true;
        return true;
    }
    // Otherwise idOrder starts as 0 .. count-1 and is sorted, through isAfter, by the identifiers
    // those indices point to.
    if (!idOrder.setSize(count, nullptr, true)) return false;
    for (int i = 0; i < count; ++i) idOrder[i] = i;
    idOrder.ids = ids;
    // A failed sort leaves no partial order, so findParticleById returns -1 instead of searching
    // it.
    if (!idOrder.sort()) {
        idOrder.release();
        return false;
    }
    return true;
}

int32_t
CirrexFrameData::PGroup::findParticleById(int64_t id)
{
    if (!hasChannel(kParticleId)) return -1;
    if (!buildIdOrder()) return -1;
    if (!decompressChannel(kParticleId, true)) return -1;
    const CIRUtils::ByteArray& data = channels[kParticleId].data;
    // This is checked again because buildIdOrder's early return skips its own length check.
    if (count <= 0 || data.count < static_cast<int64_t>(count) * 8) return -1;
    const int64_t* ids = reinterpret_cast<const int64_t*>(data.data);
    const bool ordered = idOrder.count > 0;
    // An order built for a different count is not used.
    if (ordered && idOrder.count != count) return -1;
    auto at = [&](int k) { return ordered ? idOrder[k] : k; };
    // Binary search over positions in identifier order, where at() maps a position to a particle
    // index (the position itself when the ids already ascend). With ids 10, 20, 30, 40 and id 25:
    // mid 2 (30) sets hi to 2, mid 1 (20) sets lo to 1, ids[1] is 20, so the result is -1. For id
    // 30 the first mid returns 2. With repeated ids, the first match met is returned.
    int lo = 0, hi = count;
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        const int64_t key = ids[at(mid)];
        if (key > id) {
            hi = mid;
        } else if (key == id) {
            return at(mid);
        } else {
            lo = mid;
        }
    }
    // The loop ends with one position left, which it may not have tested (position 0, for
    // instance), so it is checked here.
    return ids[at(lo)] == id ? at(lo) : -1;
}
