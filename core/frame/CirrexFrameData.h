// One frame of a simulation cache in memory, and the process-wide registry of frames.
//
// Grid channels exist in two forms: the compressed records as read from a file
// (comprData), and a decoded float array per channel (channelSlots) that is produced only
// when somebody asks for that channel (getChannel). Frames handed out by loaders live in
// one registry with a reference count so that requests for the same file share a frame.
#ifndef NEX_CORE_FRAME_CIRREXFRAMEDATA_H
#define NEX_CORE_FRAME_CIRREXFRAMEDATA_H

#include "core/api/ICirrexPrtGroup.h"
#include "core/api/INex.h"
#include "core/codec/DecodeStatus.h"
#include "core/platform/RecursiveSpinLock.h"
#include "core/util/CirArray.h"
#include "core/util/CirString.h"

#include <cfloat>
#include <climits>
#include <cstdint>

namespace CIRUtils {
template <int D>
class SGCompressor;
} // namespace CIRUtils

class MTComputeParticlesBbox;

/// Channel identifiers with a role in the frame.
enum FrameChannel : int {
    kChannelTemperature = 1,
    kChannelSmoke = 2,
    kChannelSpeed = 3,       ///< derived from velocity when the file holds no record for it
    kChannelVelocityX = 4,
    kChannelVelocityY = 5,
    kChannelVelocityZ = 6,
    kChannelColorR = 7,      ///< 7 to 9 may be derived from the packed colour
    kChannelColorG = 8,
    kChannelColorB = 9,
    kChannelFuel = 10,
    kChannelWaveletEnergy = 14,
    kChannelAdvectionOriginX = 15,
    kChannelAdvectionOriginY = 16,
    kChannelAdvectionOriginZ = 17,
    kChannelPackedColor = 18, ///< zlib of 0x00RRGGBB words; only ever decoded into 7 to 9
    kChannelWaveletU = 19,
    kChannelWaveletV = 20,
    kChannelWaveletW = 21,
    kNumChannels = 32,
};

/// The bits of the velocity channels in a tag word (frameTag).
constexpr uint32_t kVelocityChannelBits =
    (1u << kChannelVelocityX) | (1u << kChannelVelocityY) | (1u << kChannelVelocityZ);

/// Bits of CirrexFrameData::flags.
enum FrameFlag : uint32_t {
    kFlagTagBit31 = 1u << 0,
    kFlagHeaderOnly = 1u << 2,
    kFlagPrivate = 1u << 3,
    kFlagFromNex = 1u << 4,
};

/// Access to voxels that live in an external sparse grid (filled by the VDB import).
class SparseChannelAccessor
{
public:
    virtual ~SparseChannelAccessor() = default;
    /// Value of frame voxel i (linear index, x fastest).
    virtual float get(int64_t i) const = 0;
    virtual void set(int64_t i, float value) = 0;
    /// Trilinear sample at a voxel-space position.
    virtual float sample(float x, float y, float z) const = 0;
    /// Drops the grid reference; the accessor is deleted by its store afterwards.
    virtual void release() = 0;
    /// Voxels 0 to count - 1 into out (x fastest), as get gives them. Readers that need a
    /// whole channel use this: a store over a tree copies it block by block instead of
    /// walking the tree once per voxel.
    virtual void copyTo(float* out, int64_t count) const
    {
        for (int64_t i = 0; i < count; ++i) out[i] = get(i);
    }
    /// Voxels first to first + count - 1 into out, as get gives them. Safe from several
    /// threads at once (nothing is set meanwhile): writers that encode a channel piece by
    /// piece take each piece with it.
    virtual void copyRange(float* out, int64_t first, int64_t count) const
    {
        for (int64_t i = 0; i < count; ++i) out[i] = get(first + i);
    }
};

/// The decoded voxels of one channel, owned by exactly one slot.
struct ChannelStore
{
    ChannelStore() = default;
    ~ChannelStore();
    ChannelStore(const ChannelStore&) = delete;
    ChannelStore& operator=(const ChannelStore&) = delete;

    /// Voxel i, from the dense array or through the sparse accessor.
    float voxel(int64_t i) const { return sparse ? sparseGrid->get(i) : values.data[i]; }
    /// Voxels 0 to count - 1 into out (the dense array must hold them).
    void copyTo(float* out, int64_t count) const;
    /// Voxels first to first + count - 1 into out; voxels the store does not hold read as 0.
    void copyRange(float* out, int64_t first, int64_t count) const;
    /// True when the store can give voxels 0 to n - 1.
    bool covers(int64_t n) const;

    bool sparse = false;
    CIRUtils::FloatArray values;                     ///< dense voxels, x fastest
    SparseChannelAccessor* sparseGrid = nullptr;     ///< owned; set when sparse
    int32_t valueKind = 0;
    int32_t size[3] = {0, 0, 0};
    float storeMin = FLT_MAX;
    float storeMax = -FLT_MAX;
};

/// One decoded channel of a frame.
struct ChannelSlot
{
    ChannelStore* store = nullptr; ///< owned
    bool loaded = false;
    float rangeMin = FLT_MAX;
    float rangeMax = -FLT_MAX;

    /// Frees the store and its voxels; unloaded, empty range.
    void release();
    /// Frees the voxels only; the store object is kept; unloaded, empty range.
    void releaseVoxels();
    /// Replaces the store with a new dense store of zero voxels of the given size (none when
    /// a size is not positive). False (slot released) when the voxels cannot be allocated or
    /// the size is too large to hold.
    bool makeDense(const int32_t size[3]);
    /// The dense voxels, or null.
    float* dense() const { return (store != nullptr && !store->sparse) ? store->values.data : nullptr; }
};

class CirrexFrameData : public INex
{
public:
    class PGroup;

    CirrexFrameData();
    ~CirrexFrameData() override;
    CirrexFrameData(const CirrexFrameData&) = delete;
    CirrexFrameData& operator=(const CirrexFrameData&) = delete;

    // INex, in slot order.
    const float* getChannelData(int32_t channel) override;
    int32_t hasChannel(int32_t channel) override;
    int32_t getResolution(int32_t out[3]) override;
    void getTransform(float out[12]) override;
    int32_t getParticleGroupsCount() override;
    ICirrexPrtGroup* getParticleGroup(int32_t index) override;
    ICirrexPrtGroup* getParticleGroupByName(const char* name) override;

    /// The slot of channel ch (0 to 31) after on-demand decoding; null for other identifiers.
    /// A loaded slot keeps its voxels until reset, releaseData or the frame's end, so callers
    /// read them without the lock.
    ChannelSlot* getChannel(int ch);
    /// Why channel ch could not be had when getChannel last tried to decode it: OK when it
    /// was decoded or never tried, else damaged data, more values than the grid holds, or no
    /// memory. The colour channels answer for the packed colour they come from. For the
    /// thread that called getChannel.
    CIRUtils::DecodeStatus decodeFailure(int ch) const;

    /// Prepares the frame for a read: flags (only the header-only bit), tag, info block and
    /// value, time step, auxiliary transforms, particle bounds, offsets and axis state back to
    /// their defaults, and every channel's voxels released (the store objects stay). The
    /// transform, resolution, frame number, file version, compressed data and groups stay.
    void reset(bool headerOnly);
    /// Releases every channel, the compressed data, the groups, infoText and the records.
    void releaseData();
    /// True when hasChannel is true for some channel 0 to 22.
    bool hasAnyChannel();
    /// Exchanges m1 and m2 of the transform, negates the triple `row`, toggles axesSwapped.
    void swapAxes(int row);

    /// Trilinear sampling of `count` consecutive slots at a voxel-space position: inside the
    /// grid from the cell around it, outside from the nearest boundary voxels. Masks select
    /// plain slots and slots divided by the weight slot (index within the run).
    void sampleChannels(ChannelSlot* slots, const float position[3], float* out, int count,
                        uint32_t plainMask, uint32_t weightedMask, int weightSlot) const;
    /// Raw 32-bit contents of `count` consecutive slots at an integer voxel (clamped); 0 and
    /// zeros when the first slot is not loaded, else 1 (0 for each slot not loaded).
    int sampleVoxel(const int32_t voxel[3], int firstSlot, int count, uint32_t* out) const;

    /// Reads a nex file into this frame. 0 read; 3 cannot open or lock, empty path, or bad
    /// old data offset; 4 broken file or out of memory; 12 footer missing.
    int ImportNex(const char* path, bool noRetry, bool headerOnly);
    /// Writes this frame as a nex file (tagWord goes to header tag 1). 0 written, 10 failed;
    /// on failure an existing file at path is left untouched.
    int ExportNex(const char* path, uint32_t tagWord);

    /// Number of voxels, nx*ny*nz (0 when any is not positive or the product overflows).
    int64_t voxelCount() const;

    /// The compressed record of channel ch in comprData: payload and its word count.
    /// False when comprData holds none (the walk stops at a record of length <= 0 and at a
    /// record that runs past the data).
    bool findRecord(int ch, const int32_t** payload, int32_t* words) const;
    /// The decoded voxels of channel ch were changed in place: its stored and prepared
    /// records (and, for a colour channel, the packed colour) no longer describe them, and are
    /// dropped, so that writers encode the decoded voxels instead.
    void forgetRecord(int ch);

    // Members of infoBlock.
    double infoTime() const;
    void setInfoTime(double v);
    double infoValueA() const;
    void setInfoValueA(double v);
    int32_t infoIndex() const;
    void setInfoIndex(int32_t v);
    double infoValueB() const;
    void setInfoValueB(double v);
    const uint8_t* infoWord() const { return infoBlock + 384; }
    uint8_t* infoWord() { return infoBlock + 384; }

    // Registry of frames (process-wide, guarded by one lock).
    /// Registers a frame or, unless isNew, adds a reference to it when already registered.
    static CirrexFrameData* registerFrame(CirrexFrameData* frame, bool isNew);
    /// Drops one reference; the frame is destroyed at 0.
    static void releaseFrame(CirrexFrameData* frame);

    // Fields, in the order of the frame's layout.
    uint32_t flags = 0;
    CIRUtils::CirArray<int32_t> channelRecords[kNumChannels]; ///< records prepared for writing
    int32_t* comprData = nullptr;                             ///< owned (malloc)
    int32_t comprDataSzInts = 0;
    uint32_t frameTag = 0;
    CIRUtils::CirArray<PGroup> groups;
    int32_t resolution[3] = {0, 0, 0};
    int32_t frameNumber = INT_MIN;
    int32_t fileVersion = INT_MAX;
    uint8_t infoBlock[392] = {};
    float infoFloat = 0.001f;
    float transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    float timeStep = 1.0f / 30.0f;
    float auxTransforms[3][12] = {};
    ChannelSlot channelSlots[kNumChannels];
    int64_t channelOffsets[kNumChannels];
    CIRUtils::SGCompressor<1>* decoder1 = nullptr;
    CIRUtils::SGCompressor<3>* decoder3 = nullptr;
    float particleBounds[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    /// Held while channels are decoded or derived (getChannel).
    nex::platform::RecursiveSpinLock accessLock;
    CIRUtils::CirString infoText;
    CIRUtils::CirString sourcePath;
    CIRUtils::CirString channelMapping;
    int64_t sourceTime = 0;
    uint8_t axesSwapped = 0;
    int32_t refCount = 0;
    MTComputeParticlesBbox* boundsJob = nullptr;
    /// Per channel: why its last decoding failed (OK when it did not).
    CIRUtils::DecodeStatus channelFailures[kNumChannels] = {};

    /// Frees comprData and sets comprDataSzInts to 0.
    void freeComprData();
    /// Replaces comprData with a copy of n words.
    bool setComprData(const int32_t* words, int32_t n);

private:
    bool decodeRecord(int ch, ChannelSlot& slot);
    bool colourLoaded() const;
    void deriveColourFromPacked();
    void deriveSpeed();
    void resetAuxTransforms();
};

namespace CirrexFrame {

/// The registry of frames: frames still registered when the process ends are reported and
/// destroyed.
class FrameDataArray
{
public:
    static FrameDataArray& instance();
    ~FrameDataArray();

    /// Finds the first registered frame for which f(frame) is true and adds a reference to
    /// it (as registerFrame does), all under the registry lock; null when none matches.
    template <class F>
    CirrexFrameData* acquireMatching(F&& f);

    /// Number of registered frames.
    int size();

    CIRUtils::CirArray<CirrexFrameData*> frames;
    void lock();
    void unlock();

private:
    FrameDataArray() = default;
};

template <class F>
CirrexFrameData*
FrameDataArray::acquireMatching(F&& f)
{
    lock();
    CirrexFrameData* found = nullptr;
    for (int i = 0; i < frames.count; ++i) {
        if (f(frames[i])) {
            found = CirrexFrameData::registerFrame(frames[i], false);
            break;
        }
    }
    unlock();
    return found;
}

} // namespace CirrexFrame

#include "core/frame/PGroup.h"

#endif
