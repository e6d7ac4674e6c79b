/*
 * Holds one frame's voxel channels, each in a ChannelSlot that owns a ChannelStore, together with
 * the compressed buffer they are decoded from. That buffer is a run of records, each an identifier
 * word, a length word L and then L payload words; findRecord walks it and decodeRecord turns one
 * record into a dense store. getChannel is the entry point: under accessLock it decodes a slot on
 * first use, derives the red, green and blue channels from the packed colour and speed from the
 * three velocities, and leaves the slot unloaded when nothing could be produced. reset and
 * releaseData clear voxels and failure codes, and releaseData also clears the compressed buffer,
 * groups and records.
 */
#include "core/frame/CirrexFrameData.h"

#include "core/codec/SGCompressor.h"
#include "core/codec/Zip.h"
#include "core/frame/NexFile.h"
#include "core/frame/ParticlesBbox.h"
#include "core/threads/CirParallel.h"
#include "core/util/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

/// Speed channel: the length of the velocity vector, computed over voxel ranges.
class MTBuildScalarSpeedFromVelocity : public CIRUtils::CirParallel
{
public:
    // Holds the stores by pointer, so they must stay alive and cover every index the jobs are
    // given until runJobs returns.
    MTBuildScalarSpeedFromVelocity(const ChannelStore* vx, const ChannelStore* vy,
                                   const ChannelStore* vz, float* out)
        : CIRUtils::CirParallel(nullptr), mVx(vx), mVy(vy), mVz(vz), mOut(out)
    {
    }
    ~MTBuildScalarSpeedFromVelocity() override = default;

    // Each job writes only mOut[start, end), so jobs over separate ranges never share an output
    // element.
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
    // Keeps nxy*nz*16 within int64, which is four times the float bytes. For example, 2048³ voxels
    // is 2^33, which passes easily, while sizes near INT32_MAX on every axis return -1.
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
        // The store carries its own copy of the range, and both copies must agree.
        if (slot.store != nullptr) {
            slot.store->storeMin = mMin;
            slot.store->storeMax = mMax;
        }
    }

private:
    float mMin;
    float mMax;
};

template <class T>
T
loadMember(const uint8_t* block, int offset)
{
    T v;
    // memcpy reads from any byte offset without needing alignment.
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

bool
ChannelStore::covers(int64_t n) const
{
    // A sparse store counts as covering any n once it has a grid. A dense store with no data
    // covers only n <= 0.
    if (sparse) return sparseGrid != nullptr;
    return values.data != nullptr ? values.count >= n : n <= 0;
}

void
ChannelSlot::release()
{
    // The store object is deleted, unlike in releaseVoxels, which keeps it and its size. FLT_MAX
    // over -FLT_MAX marks an empty range, with lo above hi.
    delete store;
    store = nullptr;
    loaded = false;
    rangeMin = FLT_MAX;
    rangeMax = -FLT_MAX;
}

void
ChannelStore::copyTo(float* out, int64_t count) const
{
    if (count <= 0) return;
    if (sparse) {
        if (sparseGrid != nullptr) sparseGrid->copyTo(out, count);
    } else {
        // This reads count floats from values.data with no bound, so count must not exceed what
        // the store holds.
        std::memcpy(out, values.data, static_cast<size_t>(count) * sizeof(float));
    }
}

void
ChannelStore::copyRange(float* out, int64_t first, int64_t count) const
{
    if (count <= 0) return;
    if (sparse && sparseGrid != nullptr) {
        sparseGrid->copyRange(out, first, count);
        return;
    }
    // Voxels the store does not hold read as 0, never as what the buffer held before.
    const int64_t held = sparse || values.data == nullptr ? 0 : values.count;
    // For example, held = 10, first = 8 and count = 5 give copied = 2, and out[2, 5) is filled
    // with zeros.
    const int64_t copied = first < 0 || first >= held ? 0 : std::min(count, held - first);
    if (copied > 0) std::memcpy(out, values.data + first, static_cast<size_t>(copied) * sizeof(float));
    std::fill(out + copied, out + count, 0.0f);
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
    // The old store is released first, so on every failure the slot ends up empty and unloaded. A
    // zero voxel count still leaves a store with its size but no voxel array.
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
    // -1 marks a channel with no known offset.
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
    // All aux transforms are zero except elements 0, 4 and 8 of the third one, which are set to 1.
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
    // A count of zero or less leaves no buffer and still succeeds; a failed allocation also leaves
    // no buffer.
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
    // An overflowing resolution reads as zero voxels, so callers allocate and decode nothing.
    return n < 0 ? 0 : n;
}

// Each info field lives at a fixed byte offset in infoBlock and is read and written through
// memcpy.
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
    // The range check comes before getChannel, so slot is never null here; getChannel may decode
    // the channel first.
    if (channel < 0 || channel >= kNumChannels) return nullptr;
    ChannelSlot* slot = getChannel(channel);
    return slot->dense();
}

int32_t
CirrexFrameData::hasChannel(int32_t channel)
{
    if (channel < 0 || channel >= kNumChannels || channel == kChannelPackedColor) return 0;
    // Each channel listed in the file has its bit set in frameTag, with channel 31 excluded from
    // the test. Red, green and blue also count as present when the packed colour bit is set, and
    // speed when all three velocities are present.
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
    // The depth is returned on its own as well as written to out.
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
    // Only groups with a position channel are counted, and getParticleGroup numbers only these.
    // With groups A (no positions), B and C, index 1 gives C.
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
        // Unlike the two above, this looks through every group, with or without positions.
        if (groups[i].name.equals(name)) return &groups[i];
    }
    return nullptr;
}

////////////////////////////////////////
// Channel access

namespace {

/// True when the walk over the records ends without meeting a record of length <= 0 or one
/// that runs past the data: a record behind such a one cannot be found.
bool
recordsIntact(const int32_t* records, int32_t count)
{
    if (records == nullptr) return true;
    int64_t i = 0;
    // The walk follows the record layout. For count = 5 and words [7, 3, a, b, c], L = 3 fits the
    // 3 words left, i becomes 5 and the walk ends true; L = 4 would give false. A single word left
    // at the end is never read.
    while (i < static_cast<int64_t>(count) - 1) {
        const int32_t L = records[i + 1];
        if (L <= 0 || L > count - (i + 2)) return false;
        i += 2 + static_cast<int64_t>(L);
    }
    return true;
}

} // namespace

bool
CirrexFrameData::findRecord(int ch, const int32_t** payload, int32_t* words) const
{
    if (comprData == nullptr) return false;
    int64_t i = 0;
    // The first record with the identifier wins. The payload points into comprData and stays valid
    // only until that buffer is replaced or freed.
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
    // findRecord returns the first match, so each pass renames one record to -1 and the next pass
    // finds the following duplicate, until none are left. The packed colour is also forgotten for
    // a colour channel, since getChannel would otherwise derive the colour from it again.
    int32_t words = 0;
    while (findRecord(ch, &payload, &words)) comprData[payload - comprData - 2] = -1;
    if (ch >= kChannelColorR && ch <= kChannelColorB) forgetRecord(kChannelPackedColor);
}

bool
CirrexFrameData::decodeRecord(int ch, ChannelSlot& slot)
{
    const int32_t* payload = nullptr;
    int32_t words = 0;
    if (!findRecord(ch, &payload, &words)) {
        // A channel the tag word lists whose record lies behind a damaged one is lost, not
        // absent. (A listed channel without any record may be legitimately empty.)
        const bool listed = ch != 31 && (frameTag & (1u << ch)) != 0;
        if (listed && !recordsIntact(comprData, comprDataSzInts)) {
            channelFailures[ch] = CIRUtils::DecodeStatus::BAD_DATA;
        }
        return false;
    }

    const KeptRange fileRange(slot);
    channelFailures[ch] = CIRUtils::DecodeStatus::OK;
    // When the allocation fails, the slot stays unloaded but keeps its file range, and the status
    // reads OUT_OF_MEMORY.
    if (!slot.makeDense(resolution)) {
        channelFailures[ch] = CIRUtils::DecodeStatus::OUT_OF_MEMORY;
        fileRange.restore(slot);
        return true;
    }
    // Set before decoding; on failure, slot.release below clears it again.
    slot.loaded = true;
    const int64_t n = voxelCount();
    CIRUtils::DecodeStatus status = CIRUtils::DecodeStatus::BAD_DATA;
    if (ch == kChannelPackedColor) {
        int64_t bytes = 0;
        // A packed colour payload is an 8-byte byte count followed by zip data. With words = 10
        // there are 40 bytes, 32 of them available, so the count must lie in [0, 32]. The inflated
        // n*4 bytes fill the float array with packed words.
        const int64_t available = static_cast<int64_t>(words) * 4 - 8;
        if (available >= 0) {
            std::memcpy(&bytes, payload, sizeof(bytes));
            if (bytes >= 0 && bytes <= available &&
                CIRUtils::zipInflate(reinterpret_cast<const char*>(payload) + 8, bytes, slot.store->values.data,
                                     n * 4)) {
                status = CIRUtils::DecodeStatus::OK;
            }
        }
    } else if (fileVersion >= nexfile::kVersionLinearStreams && fileVersion < INT_MAX) {
        if (decoder1 == nullptr) decoder1 = new CIRUtils::SGCompressor<1>(-1, nullptr, nullptr);
        status = decoder1->decompress(payload, static_cast<int64_t>(words) * 4, slot.store->values.data, n);
    } else {
        if (decoder3 == nullptr) decoder3 = new CIRUtils::SGCompressor<3>(-1, nullptr, nullptr);
        status = decoder3->decompress(payload, static_cast<int64_t>(words) * 4, slot.store->values.data, n);
    }
    if (status != CIRUtils::DecodeStatus::OK) {
        // A machine short of memory is not a damaged file.
        if (status == CIRUtils::DecodeStatus::OUT_OF_MEMORY) {
            report("[ERROR] Not enough memory to decode channel %d\n", ch);
        } else {
            report("Invalid cache file!!!\n");
        }
        channelFailures[ch] = status;
        slot.release();
    }
    // Restored on both paths, because makeDense and release both reset the range.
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
    // Called only while the packed slot is loaded, so its words cover the n voxels that
    // decodeRecord inflated.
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
            channelFailures[kChannelColorR + c] = CIRUtils::DecodeStatus::OUT_OF_MEMORY;
            // Nothing converted: the packed slot stays for a later attempt.
            for (int d = 0; d <= c; ++d) {
                if (!fill[d]) continue;
                colour[d].release();
                ranges[d].restore(colour[d]);
            }
            return;
        }
        // Restored right after makeDense, which resets the range through release.
        ranges[c].restore(colour[c]);
    }
    const int64_t n = voxelCount();
    const uint32_t* w = reinterpret_cast<const uint32_t*>(packed.store->values.data);
    const float k = 0.003921569f;
    const int shift[3] = {16, 8, 0};
    for (int c = 0; c < 3; ++c) {
        if (!fill[c]) continue;
        float* out = colour[c].store->values.data;
        // Bits 16–23 give red, 8–15 green and 0–7 blue, each scaled by k, which is about 1/255.
        // For w = 0x00FF8000: R = 1.0, G = 128·k ≈ 0.502 and B = 0.
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>((w[i] >> shift[c]) & 0xFF) * k;
        colour[c].loaded = true;
    }
    // The packed words are used only once; a colour channel forgotten later must be decoded from
    // its record again.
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
        // If any velocity is missing or smaller than the grid, speed stays unloaded and
        // decodeFailure reports nothing for it.
        if (!v->loaded || v->store == nullptr || !v->store->covers(n)) return;
    }
    ChannelSlot& speed = channelSlots[kChannelSpeed];
    const KeptRange fileRange(speed);
    if (!speed.makeDense(resolution)) {
        fileRange.restore(speed);
        return;
    }
    fileRange.restore(speed);
    speed.loaded = true;
    // Each voxel gets sqrt(x² + y² + z²) of the three velocity stores, computed in parallel jobs
    // over the n voxels.
    MTBuildScalarSpeedFromVelocity job(vx->store, vy->store, vz->store, speed.store->values.data);
    job.initThreads(-1);
    job.splitRange(n);
    job.runJobs(0);
}

CIRUtils::DecodeStatus
CirrexFrameData::decodeFailure(int ch) const
{
    // A loaded slot always reports OK. An unloaded colour channel with no failure of its own takes
    // the packed colour's failure.
    if (ch < 0 || ch >= kNumChannels || channelSlots[ch].loaded) return CIRUtils::DecodeStatus::OK;
    if (channelFailures[ch] != CIRUtils::DecodeStatus::OK) return channelFailures[ch];
    if (ch >= kChannelColorR && ch <= kChannelColorB) return channelFailures[kChannelPackedColor];
    return CIRUtils::DecodeStatus::OK;
}

ChannelSlot*
CirrexFrameData::getChannel(int ch)
{
    // Returns the slot even when nothing could be loaded into it; callers must check loaded.
    if (ch < 0 || ch >= kNumChannels) return nullptr;
    ChannelSlot& slot = channelSlots[ch];
    accessLock.lock();
    // The packed colour is only ever decoded to produce colour channels that are missing.
    const bool wanted = ch != kChannelPackedColor || !colourLoaded();
    // decodeRecord runs only while the slot is still unloaded, so a record is decoded at most once
    // per load.
    if (wanted && !slot.loaded && comprData != nullptr) decodeRecord(ch, slot);
    if (ch == kChannelPackedColor && slot.loaded) {
        deriveColourFromPacked();
    } else if (ch == kChannelSpeed && !slot.loaded) {
        deriveSpeed();
    }
    // Decided under the lock: another thread may be filling this slot right now.
    const bool tryPacked = !slot.loaded && ch >= kChannelColorR && ch <= kChannelColorB;
    accessLock.unlock();
    // Called after unlocking: decoding the packed colour derives every colour channel that is
    // missing, this one included.
    if (tryPacked) getChannel(kChannelPackedColor);
    return &slot;
}

////////////////////////////////////////

void
CirrexFrameData::reset(bool headerOnly)
{
    // Voxels are released but each store object is kept, and the compressed buffer is left alone.
    // The particle bounds start as an inverted box, min 1e20 and max -1e20.
    flags = headerOnly ? kFlagHeaderOnly : 0u;
    resetAuxTransforms();
    timeStep = 1.0f / 30.0f;
    std::memset(infoBlock, 0, sizeof(infoBlock));
    infoFloat = 0.001f;
    const float emptyBounds[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    std::memcpy(particleBounds, emptyBounds, sizeof(particleBounds));
    for (ChannelSlot& slot : channelSlots) slot.releaseVoxels();
    for (CIRUtils::DecodeStatus& f : channelFailures) f = CIRUtils::DecodeStatus::OK;
    for (int64_t& o : channelOffsets) o = -1;
    frameTag = 0;
    axesSwapped = 0;
}

void
CirrexFrameData::releaseData()
{
    // The header fields (flags, transforms, frameTag) are left as they are; only data and failure
    // codes are cleared.
    for (ChannelSlot& slot : channelSlots) slot.releaseVoxels();
    for (CIRUtils::DecodeStatus& f : channelFailures) f = CIRUtils::DecodeStatus::OK;
    freeComprData();
    groups.setSize(0, nullptr, true);
    infoText = "";
    for (auto& record : channelRecords) record.setSize(0, nullptr, true);
}

bool
CirrexFrameData::hasAnyChannel()
{
    // Only channels 0 to 22 are checked, through hasChannel, so colour through the packed bit and
    // speed through the velocities count too.
    for (int i = 0; i <= 22; ++i) {
        if (hasChannel(i)) return true;
    }
    return false;
}

void
CirrexFrameData::swapAxes(int row)
{
    // Swaps the second and third rows of the transform, elements 3–5 and 6–8. Then, for row 0–2,
    // negates that row of the swapped result, so row = 1 leaves the old third row negated in
    // second place.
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
