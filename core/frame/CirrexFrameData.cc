#include "core/frame/CirrexFrameData.h"

#include "core/codec/SGCompressor.h"
#include "core/codec/Zip.h"
#include "core/particles/ParticlesBbox.h"
#include "core/threads/CirParallel.h"
#include "core/util/Report.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

/// A small non-zero identifier per thread for the frame's recursive lock.
int32_t
currentThreadTag()
{
    static std::atomic<int32_t> next{1};
    thread_local int32_t tag = next.fetch_add(1, std::memory_order_relaxed);
    return tag;
}

/// Speed channel: the length of the velocity vector, computed over voxel ranges.
class MTBuildScalarSpeedFromVelocity : public CIRUtils::CirParallel
{
public:
    MTBuildScalarSpeedFromVelocity(const ChannelStore* vx, const ChannelStore* vy,
                                   const ChannelStore* vz, float* out)
        : CIRUtils::CirParallel(nullptr), mVx(vx), mVy(vy), mVz(vz), mOut(out)
    {
    }
    ~MTBuildScalarSpeedFromVelocity() override = default;

    void process(CIRUtils::Job& job) override
    {
        for (int64_t i = job.start; i < job.end; ++i) {
            const float x = mVx->voxel(i);
            const float y = mVy->voxel(i);
            const float z = mVz->voxel(i);
            mOut[i] = std::sqrt(x * x + y * y + z * z);
        }
    }
    const char* getName() override { return "MTBuildScalarSpeedFromVelocity"; }

private:
    const ChannelStore* mVx;
    const ChannelStore* mVy;
    const ChannelStore* mVz;
    float* mOut;
};

/// nx*ny*nz; 0 when a size is not positive; -1 when the product (in bytes of floats, with
/// room to spare) does not fit: a resolution read from a damaged file may be anything.
int64_t
voxelCountOf(const int32_t size[3])
{
    if (size[0] <= 0 || size[1] <= 0 || size[2] <= 0) return 0;
    const int64_t nxy = static_cast<int64_t>(size[0]) * size[1];
    if (nxy > INT64_MAX / 16 / size[2]) return -1;
    return nxy * size[2];
}

/// A slot's range before its store is replaced, put back afterwards: the range came from
/// the file with the channel's record, and a frame written back must not lose it.
class KeptRange
{
public:
    explicit KeptRange(const ChannelSlot& slot) : mMin(slot.rangeMin), mMax(slot.rangeMax) {}
    void restore(ChannelSlot& slot) const
    {
        slot.rangeMin = mMin;
        slot.rangeMax = mMax;
        if (slot.store != nullptr) {
            slot.store->storeMin = mMin;
            slot.store->storeMax = mMax;
        }
    }

private:
    float mMin;
    float mMax;
};

/// True when the store can give voxels 0 to n - 1.
bool
coversVoxels(const ChannelStore* store, int64_t n)
{
    if (store == nullptr) return false;
    if (store->sparse) return store->sparseGrid != nullptr;
    return store->values.data != nullptr ? store->values.count >= n : n <= 0;
}

template <class T>
T
loadMember(const uint8_t* block, int offset)
{
    T v;
    std::memcpy(&v, block + offset, sizeof(T));
    return v;
}

template <class T>
void
storeMember(uint8_t* block, int offset, T v)
{
    std::memcpy(block + offset, &v, sizeof(T));
}

} // namespace

////////////////////////////////////////

ChannelStore::~ChannelStore()
{
    if (sparseGrid != nullptr) {
        sparseGrid->release();
        delete sparseGrid;
    }
}

void
ChannelSlot::release()
{
    delete store;
    store = nullptr;
    loaded = false;
    rangeMin = FLT_MAX;
    rangeMax = -FLT_MAX;
}

void
ChannelSlot::releaseVoxels()
{
    if (store != nullptr) {
        store->values.release();
        if (store->sparseGrid != nullptr) {
            store->sparseGrid->release();
            delete store->sparseGrid;
            store->sparseGrid = nullptr;
        }
        store->sparse = false;
        store->storeMin = FLT_MAX;
        store->storeMax = -FLT_MAX;
    }
    loaded = false;
    rangeMin = FLT_MAX;
    rangeMax = -FLT_MAX;
}

bool
ChannelSlot::makeDense(const int32_t size[3])
{
    release();
    const int64_t n = voxelCountOf(size);
    if (n < 0) return false;
    store = new (std::nothrow) ChannelStore;
    if (store == nullptr) return false;
    std::memcpy(store->size, size, sizeof(store->size));
    if (n > 0 && !store->values.setSize(n, nullptr, true)) {
        release();
        return false;
    }
    return true;
}

////////////////////////////////////////

CirrexFrameData::CirrexFrameData()
{
    resetAuxTransforms();
    for (int64_t& o : channelOffsets) o = -1;
}

CirrexFrameData::~CirrexFrameData()
{
    freeComprData();
    delete decoder1;
    delete decoder3;
    delete boundsJob;
    for (ChannelSlot& slot : channelSlots) slot.release();
    groups.release();
    for (auto& record : channelRecords) record.release();
}

void
CirrexFrameData::resetAuxTransforms()
{
    std::memset(auxTransforms, 0, sizeof(auxTransforms));
    auxTransforms[2][0] = auxTransforms[2][4] = auxTransforms[2][8] = 1.0f;
}

void
CirrexFrameData::freeComprData()
{
    std::free(comprData);
    comprData = nullptr;
    comprDataSzInts = 0;
}

bool
CirrexFrameData::setComprData(const int32_t* words, int32_t n)
{
    freeComprData();
    if (n <= 0) return true;
    comprData = static_cast<int32_t*>(std::malloc(static_cast<size_t>(n) * sizeof(int32_t)));
    if (comprData == nullptr) return false;
    std::memcpy(comprData, words, static_cast<size_t>(n) * sizeof(int32_t));
    comprDataSzInts = n;
    return true;
}

int64_t
CirrexFrameData::voxelCount() const
{
    const int64_t n = voxelCountOf(resolution);
    return n < 0 ? 0 : n;
}

double CirrexFrameData::infoTime() const { return loadMember<double>(infoBlock, 8); }
void CirrexFrameData::setInfoTime(double v) { storeMember(infoBlock, 8, v); }
double CirrexFrameData::infoValueA() const { return loadMember<double>(infoBlock, 16); }
void CirrexFrameData::setInfoValueA(double v) { storeMember(infoBlock, 16, v); }
int32_t CirrexFrameData::infoIndex() const { return loadMember<int32_t>(infoBlock, 348); }
void CirrexFrameData::setInfoIndex(int32_t v) { storeMember(infoBlock, 348, v); }
double CirrexFrameData::infoValueB() const { return loadMember<double>(infoBlock, 352); }
void CirrexFrameData::setInfoValueB(double v) { storeMember(infoBlock, 352, v); }

////////////////////////////////////////
// INex

const float*
CirrexFrameData::getChannelData(int32_t channel)
{
    if (channel < 0 || channel >= kNumChannels) return nullptr;
    ChannelSlot* slot = getChannel(channel);
    return slot->dense();
}

int32_t
CirrexFrameData::hasChannel(int32_t channel)
{
    if (channel < 0 || channel >= kNumChannels || channel == kChannelPackedColor) return 0;
    if (channel != 31 && (frameTag & (1u << channel)) != 0) return 1;
    if (channel >= kChannelColorR && channel <= kChannelColorB &&
        (frameTag & (1u << kChannelPackedColor)) != 0) {
        return 1;
    }
    if (channel == kChannelSpeed) {
        return (hasChannel(kChannelVelocityX) && hasChannel(kChannelVelocityY) &&
                hasChannel(kChannelVelocityZ))
                   ? 1
                   : 0;
    }
    return 0;
}

int32_t
CirrexFrameData::getResolution(int32_t out[3])
{
    out[0] = resolution[0];
    out[1] = resolution[1];
    out[2] = resolution[2];
    return resolution[2];
}

void
CirrexFrameData::getTransform(float out[12])
{
    std::memcpy(out, transform, sizeof(transform));
}

int32_t
CirrexFrameData::getParticleGroupsCount()
{
    int32_t n = 0;
    for (int i = 0; i < groups.count; ++i) n += groups[i].hasChannel(kParticlePosition) ? 1 : 0;
    return n;
}

ICirrexPrtGroup*
CirrexFrameData::getParticleGroup(int32_t index)
{
    if (index < 0) return nullptr;
    for (int i = 0; i < groups.count; ++i) {
        if (!groups[i].hasChannel(kParticlePosition)) continue;
        if (index-- == 0) return &groups[i];
    }
    return nullptr;
}

ICirrexPrtGroup*
CirrexFrameData::getParticleGroupByName(const char* name)
{
    for (int i = 0; i < groups.count; ++i) {
        if (groups[i].name.equals(name)) return &groups[i];
    }
    return nullptr;
}

////////////////////////////////////////
// Channel access

void
CirrexFrameData::lockAccess()
{
    const int32_t me = currentThreadTag();
    if (lockOwner.load(std::memory_order_relaxed) == me) {
        ++lockDepth;
        return;
    }
    // Another thread may be decoding a large channel with every worker busy: spin briefly,
    // then give the processor away instead of burning it.
    for (int spins = 0; lockWord.exchange(1, std::memory_order_acquire) != 0; ++spins) {
        if (spins < 64) continue;
        std::this_thread::yield();
    }
    lockOwner.store(me, std::memory_order_relaxed);
    lockDepth = 1;
}

void
CirrexFrameData::unlockAccess()
{
    if (--lockDepth > 0) return;
    lockOwner.store(0, std::memory_order_relaxed);
    lockWord.exchange(0, std::memory_order_release);
}

bool
CirrexFrameData::findRecord(int ch, const int32_t** payload, int32_t* words) const
{
    if (comprData == nullptr) return false;
    int64_t i = 0;
    while (i < static_cast<int64_t>(comprDataSzInts) - 1) {
        const int32_t id = comprData[i];
        const int32_t L = comprData[i + 1];
        if (L <= 0) return false;
        // A record that claims more words than the data holds ends the walk: reading it
        // would run past the buffer.
        if (L > comprDataSzInts - (i + 2)) return false;
        if (id == ch) {
            *payload = comprData + i + 2;
            *words = L;
            return true;
        }
        i += 2 + static_cast<int64_t>(L);
    }
    return false;
}

void
CirrexFrameData::forgetRecord(int ch)
{
    if (ch < 0 || ch >= kNumChannels) return;
    channelRecords[ch].setSize(0, nullptr, true);
    // The record stays in place, under an identifier no channel has: the walk over the
    // records is unchanged.
    const int32_t* payload = nullptr;
    int32_t words = 0;
    while (findRecord(ch, &payload, &words)) comprData[payload - comprData - 2] = -1;
    if (ch >= kChannelColorR && ch <= kChannelColorB) forgetRecord(kChannelPackedColor);
}

bool
CirrexFrameData::decodeRecord(int ch, ChannelSlot& slot)
{
    const int32_t* payload = nullptr;
    int32_t words = 0;
    if (!findRecord(ch, &payload, &words)) return false;

    const KeptRange fileRange(slot);
    if (!slot.makeDense(resolution)) {
        fileRange.restore(slot);
        return true;
    }
    slot.loaded = true;
    const int64_t n = voxelCount();
    bool ok = false;
    if (ch == kChannelPackedColor) {
        int64_t bytes = 0;
        const int64_t available = static_cast<int64_t>(words) * 4 - 8;
        if (available >= 0) {
            std::memcpy(&bytes, payload, sizeof(bytes));
            ok = bytes >= 0 && bytes <= available &&
                 CIRUtils::zipInflate(reinterpret_cast<const char*>(payload) + 8, bytes,
                                      slot.store->values.data, n * 4);
        }
    } else if (fileVersion >= 5 && fileVersion < INT_MAX) {
        if (decoder1 == nullptr) decoder1 = new CIRUtils::SGCompressor<1>(-1, nullptr, nullptr);
        ok = decoder1->decompress(payload, static_cast<int64_t>(words) * 4, slot.store->values.data, n);
    } else {
        if (decoder3 == nullptr) decoder3 = new CIRUtils::SGCompressor<3>(-1, nullptr, nullptr);
        ok = decoder3->decompress(payload, static_cast<int64_t>(words) * 4, slot.store->values.data, n);
    }
    if (!ok) {
        report("Invalid cache file!!!\n");
        slot.release();
    }
    fileRange.restore(slot);
    return true;
}

bool
CirrexFrameData::colourLoaded() const
{
    return channelSlots[kChannelColorR].loaded && channelSlots[kChannelColorG].loaded &&
           channelSlots[kChannelColorB].loaded;
}

void
CirrexFrameData::deriveColourFromPacked()
{
    ChannelSlot& packed = channelSlots[kChannelPackedColor];
    ChannelSlot* colour = &channelSlots[kChannelColorR];
    const KeptRange ranges[3] = {KeptRange(colour[0]), KeptRange(colour[1]), KeptRange(colour[2])};
    // A colour channel already loaded (from its own record, or derived before) keeps its
    // voxels: callers may hold its array.
    bool fill[3] = {false, false, false};
    for (int c = 0; c < 3; ++c) {
        if (colour[c].loaded) continue;
        fill[c] = true;
        if (!colour[c].makeDense(resolution)) {
            // Nothing converted: the packed slot stays for a later attempt.
            for (int d = 0; d <= c; ++d) {
                if (!fill[d]) continue;
                colour[d].release();
                ranges[d].restore(colour[d]);
            }
            return;
        }
        ranges[c].restore(colour[c]);
    }
    const int64_t n = voxelCount();
    const uint32_t* w = reinterpret_cast<const uint32_t*>(packed.store->values.data);
    const float k = 0.003921569f;
    const int shift[3] = {16, 8, 0};
    for (int c = 0; c < 3; ++c) {
        if (!fill[c]) continue;
        float* out = colour[c].store->values.data;
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>((w[i] >> shift[c]) & 0xFF) * k;
        colour[c].loaded = true;
    }
    packed.release();
}

void
CirrexFrameData::deriveSpeed()
{
    ChannelSlot* vx = getChannel(kChannelVelocityX);
    ChannelSlot* vy = getChannel(kChannelVelocityY);
    ChannelSlot* vz = getChannel(kChannelVelocityZ);
    const int64_t n = voxelCount();
    for (const ChannelSlot* v : {vx, vy, vz}) {
        if (!v->loaded || !coversVoxels(v->store, n)) return;
    }
    ChannelSlot& speed = channelSlots[kChannelSpeed];
    const KeptRange fileRange(speed);
    if (!speed.makeDense(resolution)) {
        fileRange.restore(speed);
        return;
    }
    fileRange.restore(speed);
    speed.loaded = true;
    MTBuildScalarSpeedFromVelocity job(vx->store, vy->store, vz->store, speed.store->values.data);
    job.initThreads(-1);
    job.splitRange(n);
    job.runJobs(0);
}

ChannelSlot*
CirrexFrameData::getChannel(int ch)
{
    if (ch < 0 || ch >= kNumChannels) return nullptr;
    ChannelSlot& slot = channelSlots[ch];
    lockAccess();
    // The packed colour is only ever decoded to produce colour channels that are missing.
    const bool wanted = ch != kChannelPackedColor || !colourLoaded();
    if (wanted && !slot.loaded && comprData != nullptr) decodeRecord(ch, slot);
    if (ch == kChannelPackedColor && slot.loaded) {
        deriveColourFromPacked();
    } else if (ch == kChannelSpeed && !slot.loaded) {
        deriveSpeed();
    }
    // Decided under the lock: another thread may be filling this slot right now.
    const bool tryPacked = !slot.loaded && ch >= kChannelColorR && ch <= kChannelColorB;
    unlockAccess();
    if (tryPacked) getChannel(kChannelPackedColor);
    return &slot;
}

////////////////////////////////////////

void
CirrexFrameData::reset(bool headerOnly)
{
    flags = headerOnly ? kFlagHeaderOnly : 0u;
    resetAuxTransforms();
    timeStep = 1.0f / 30.0f;
    std::memset(infoBlock, 0, sizeof(infoBlock));
    infoFloat = 0.001f;
    const float emptyBounds[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    std::memcpy(particleBounds, emptyBounds, sizeof(particleBounds));
    for (ChannelSlot& slot : channelSlots) slot.releaseVoxels();
    for (int64_t& o : channelOffsets) o = -1;
    frameTag = 0;
    axesSwapped = 0;
}

void
CirrexFrameData::releaseData()
{
    for (ChannelSlot& slot : channelSlots) slot.releaseVoxels();
    freeComprData();
    groups.setSize(0, nullptr, true);
    infoText = "";
    for (auto& record : channelRecords) record.setSize(0, nullptr, true);
}

bool
CirrexFrameData::hasAnyChannel()
{
    for (int i = 0; i <= 22; ++i) {
        if (hasChannel(i)) return true;
    }
    return false;
}

void
CirrexFrameData::swapAxes(int row)
{
    for (int k = 0; k < 3; ++k) {
        const float t = transform[3 + k];
        transform[3 + k] = transform[6 + k];
        transform[6 + k] = t;
    }
    if (row >= 0 && row <= 2) {
        for (int k = 0; k < 3; ++k) transform[3 * row + k] = -transform[3 * row + k];
    }
    axesSwapped = axesSwapped ? 0 : 1;
}

////////////////////////////////////////
// Sampling

void
CirrexFrameData::sampleChannels(ChannelSlot* slots, const float position[3], float* out, int count,
                                uint32_t plainMask, uint32_t weightedMask, int weightSlot) const
{
    const ChannelStore* first = nullptr;
    for (int j = 0; j < count && first == nullptr; ++j) {
        if (slots[j].loaded && slots[j].store != nullptr) first = slots[j].store;
    }
    // Slots loaded without a store have nothing to sample.
    if (first == nullptr) return;
    const int64_t n[3] = {first->size[0], first->size[1], first->size[2]};
    if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0) return;

    int64_t i0[3], i1[3];
    float f[3];
    const bool inside = position[0] >= 0 && position[0] < n[0] - 1 && position[1] >= 0 &&
                        position[1] < n[1] - 1 && position[2] >= 0 && position[2] < n[2] - 1;
    for (int a = 0; a < 3; ++a) {
        float p = position[a];
        if (!inside) {
            if (!(p >= 0.0f)) p = 0.0f; // NaN clamps to 0 too
            if (p > static_cast<float>(n[a] - 1)) p = static_cast<float>(n[a] - 1);
        }
        i0[a] = static_cast<int64_t>(std::floor(p));
        f[a] = p - static_cast<float>(i0[a]);
        i1[a] = i0[a] + 1 < n[a] ? i0[a] + 1 : i0[a];
    }
    const int64_t nx = n[0], nxy = n[0] * n[1];
    const int64_t corner[8] = {
        i0[0] + nx * i0[1] + nxy * i0[2], i1[0] + nx * i0[1] + nxy * i0[2],
        i0[0] + nx * i1[1] + nxy * i0[2], i1[0] + nx * i1[1] + nxy * i0[2],
        i0[0] + nx * i0[1] + nxy * i1[2], i1[0] + nx * i0[1] + nxy * i1[2],
        i0[0] + nx * i1[1] + nxy * i1[2], i1[0] + nx * i1[1] + nxy * i1[2]};
    // A store of another size (made for an earlier resolution) is never read past its voxels.
    const int64_t highest = corner[7];
    auto usable = [&](const ChannelSlot& s) {
        return s.loaded && coversVoxels(s.store, highest + 1);
    };
    const float gx = 1.0f - f[0], gy = 1.0f - f[1], gz = 1.0f - f[2];
    const float w[8] = {gx * gy * gz,     f[0] * gy * gz,     gx * f[1] * gz,     f[0] * f[1] * gz,
                        gx * gy * f[2],   f[0] * gy * f[2],   gx * f[1] * f[2],   f[0] * f[1] * f[2]};

    auto trilinear = [&](const ChannelSlot& s) {
        const ChannelStore* st = s.store;
        if (st->sparse) return st->sparseGrid->sample(position[0], position[1], position[2]);
        float v = 0.0f;
        for (int c = 0; c < 8; ++c) v += w[c] * st->values.data[corner[c]];
        return v;
    };
    const int masked = count < 32 ? count : 32;
    for (int j = 0; j < masked; ++j) {
        if ((plainMask >> j & 1u) && usable(slots[j])) out[j] = trilinear(slots[j]);
    }
    if (weightedMask == 0) return;
    const bool haveWeight = weightSlot >= 0 && weightSlot < count && usable(slots[weightSlot]);
    const float weight = haveWeight ? trilinear(slots[weightSlot]) : 1.0f;
    for (int j = 0; j < masked; ++j) {
        if (!(weightedMask >> j & 1u)) continue;
        const bool loaded = usable(slots[j]);
        if (!haveWeight) {
            if (loaded) out[j] = trilinear(slots[j]);
        } else if (weight > 1e-6f) {
            if (loaded) out[j] = trilinear(slots[j]) / weight;
        } else {
            out[j] = 0.0f;
        }
    }
}

int
CirrexFrameData::sampleVoxel(const int32_t voxel[3], int firstSlot, int count, uint32_t* out) const
{
    int64_t c[3];
    for (int a = 0; a < 3; ++a) {
        int64_t v = voxel[a];
        if (v > resolution[a] - 1) v = resolution[a] - 1;
        if (v < 0) v = 0;
        c[a] = v;
    }
    const int64_t i = c[0] + static_cast<int64_t>(resolution[0]) *
                                 (c[1] + static_cast<int64_t>(resolution[1]) * c[2]);
    // Slots beyond the last channel count as not loaded.
    auto slotAt = [&](int j) -> const ChannelSlot* {
        const int64_t k = static_cast<int64_t>(firstSlot) + j;
        return (k >= 0 && k < kNumChannels) ? &channelSlots[k] : nullptr;
    };
    const ChannelSlot* head = slotAt(0);
    if (head == nullptr || !head->loaded) {
        for (int j = 0; j < count; ++j) out[j] = 0;
        return 0;
    }
    for (int j = 0; j < count; ++j) {
        const ChannelSlot* s = slotAt(j);
        float v = 0.0f;
        if (s != nullptr && s->loaded && coversVoxels(s->store, i + 1)) v = s->store->voxel(i);
        std::memcpy(&out[j], &v, sizeof(v));
    }
    return 1;
}

////////////////////////////////////////
// Registry

namespace CirrexFrame {

namespace {

std::recursive_mutex&
registryMutex()
{
    static std::recursive_mutex* m = new std::recursive_mutex; // used by the registry's destructor
    return *m;
}

} // namespace

FrameDataArray&
FrameDataArray::instance()
{
    static FrameDataArray registry;
    return registry;
}

FrameDataArray::~FrameDataArray()
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    for (int i = frames.count - 1; i >= 0; --i) {
        CirrexFrameData* frame = frames[i];
        report("Cirrex cache file not released %d ref:%d\n", frame->frameNumber, frame->refCount);
        delete frame;
    }
    frames.setSize(0, nullptr, true);
}

int
FrameDataArray::size()
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    return frames.count;
}

void
FrameDataArray::lock()
{
    registryMutex().lock();
}

void
FrameDataArray::unlock()
{
    registryMutex().unlock();
}

} // namespace CirrexFrame

namespace {

/// What the registry messages print of a frame's address: its low 32 bits, the "%08X" of
/// the message format.
unsigned
addressWord(const CirrexFrameData* frame)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(frame));
}

} // namespace

CirrexFrameData*
CirrexFrameData::registerFrame(CirrexFrameData* frame, bool isNew)
{
    if (frame == nullptr) return nullptr;
    CirrexFrame::FrameDataArray& registry = CirrexFrame::FrameDataArray::instance();
    std::lock_guard<CirrexFrame::FrameDataArray> lock(registry);
    if (!isNew) {
        for (int i = 0; i < registry.frames.count; ++i) {
            if (registry.frames[i] == frame) {
                ++frame->refCount;
                report("CirrexFrameData refCount++ %08X %d, I:%d, %s\n",
                       addressWord(frame), frame->refCount, (frame->flags >> 2) & 1,
                       frame->sourcePath.c_str());
                return frame;
            }
        }
    }
    registry.frames.append(frame);
    frame->refCount = 1;
    report("CirrexFrameData refCount=1 %08X %d, I:%d, %s\n",
           addressWord(frame), frame->refCount, (frame->flags >> 2) & 1,
           frame->sourcePath.c_str());
    return frame;
}

void
CirrexFrameData::releaseFrame(CirrexFrameData* frame)
{
    CirrexFrame::FrameDataArray& registry = CirrexFrame::FrameDataArray::instance();
    std::lock_guard<CirrexFrame::FrameDataArray> lock(registry);
    for (int i = 0; i < registry.frames.count; ++i) {
        if (registry.frames[i] != frame) continue;
        --frame->refCount;
        report("CirrexFrameData refCount-- %08X %d, I:%d, %s\n",
               addressWord(frame), frame->refCount, (frame->flags >> 2) & 1,
               frame->sourcePath.c_str());
        if (frame->refCount <= 0) {
            delete frame;
            registry.frames[i] = registry.frames[registry.frames.count - 1];
            registry.frames.setSize(registry.frames.count - 1, nullptr, true);
        }
        return;
    }
}
