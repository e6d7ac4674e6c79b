// One particle group of a frame.
//
// Each channel is kept as the compressed bytes read from the file and decoded the first
// time it is asked for, under the channel's own lock, so several threads may read one
// group at once. Groups live in a CirArray inside their frame and are moved by byte copy:
// every lock is held through a pointer.
#ifndef NEX_CORE_FRAME_PGROUP_H
#define NEX_CORE_FRAME_PGROUP_H

#include "core/api/ICirrexPrtGroup.h"
#include "core/frame/CirrexFrameData.h"
#include "core/particles/ParticleChannels.h"
#include "core/util/CirArray.h"
#include "core/util/CirString.h"

#include <atomic>
#include <cstdint>
#include <mutex>

/// Values of PGroup::flags with a meaning.
enum GroupFlags : int32_t {
    /// Exactly this value: a velocity the group does not store is sampled from the frame's
    /// velocity grid.
    kGroupVelocityFromGrid = 0x30000,
    kGroupFromVdbPoints = 0x60000, ///< imported from a VDB point grid
};

class CirrexFrameData::PGroup : public ICirrexPrtGroup
{
public:
    /// Particle indices sorted by identifier.
    class IDORD : public CIRUtils::CirArray<int>
    {
    public:
        bool isAfter(const int* a, const int* b) const override { return ids[*b] < ids[*a]; }
        const int64_t* ids = nullptr;
    };

    /// One channel: stored bytes and method, and the decoded data.
    struct ChannelRecord
    {
        ChannelRecord();
        ~ChannelRecord();
        ChannelRecord(const ChannelRecord&) = delete;
        ChannelRecord& operator=(const ChannelRecord&) = delete;

        /// Empties and releases every array of the record.
        void clear();

        std::mutex* lock;           ///< held while the channel is decoded
        /// Set (release) once data holds the decoded channel; from then on data is read
        /// without the lock.
        std::atomic<int32_t> decoded{0};
        int32_t method = 0;
        CIRUtils::ByteArray compressed;
        CIRUtils::ByteArray data;    ///< count x words x 4 bytes once decoded
        CIRUtils::CirArray<char> extraA;
        CIRUtils::CirArray<char> extraB;
    };

    PGroup();
    ~PGroup() override;
    PGroup(const PGroup&) = delete;
    PGroup& operator=(const PGroup&) = delete;

    // ICirrexPrtGroup, in slot order.
    const char* getGroupName() override;
    int32_t getParticleCount() override;
    int32_t getParticleValue(int32_t particle, int32_t channel, void* out) override;
    int32_t hasChannel(int32_t channel) override;
    int32_t getChannelByteSize(int32_t channel) override;
    int32_t findParticleById(int64_t id) override;
    int32_t getChannelType(int32_t channel) override;
    int32_t getChannelComponents(int32_t channel) override;

    /// Decodes the channel into its data array when that is empty.
    bool decompressChannel(int32_t channel, bool dropCompressed);
    /// Address of the particle's value in the decoded channel (decoding first); null when
    /// the channel has no data, decoding fails, or the particle lies outside the data.
    void* getParticleData(int32_t particle, int32_t channel, bool dropCompressed);
    /// Sizes the channel's data array to count x words x 4 bytes (exact) and returns its
    /// start, non-null even for no bytes; null when count < 0 or memory runs out.
    void* allocChannel(int32_t channel);
    /// Fills the data array: size -1 or equal to the array's size copies; else false.
    bool setChannelData(int32_t channel, const void* bytes, int64_t size);
    /// The channel's compressor, created on first use.
    CIRUtils::SGCompressor<1>* getChannelCompressor(int32_t channel);
    /// Prepares the id order (empty when the identifiers already ascend). False when the
    /// identifiers cannot be decoded, are fewer than count, or memory runs out.
    bool buildIdOrder();

    /// True when the channel's compressed or decoded array is non-empty.
    bool channelHasData(int32_t channel) const;
    /// The decoded bytes of the channel (decoding first); null when it has none.
    const CIRUtils::ByteArray* decodedData(int32_t channel, bool dropCompressed);
    /// Byte size of the decoded channel: count x words x 4.
    int64_t decodedSize(int32_t channel) const;

    IDORD idOrder;
    std::mutex* lock; ///< guards idOrder
    CIRUtils::CirString name;
    int32_t channelMask = 0;
    int32_t flags = 0;
    int32_t count = 0;
    uint8_t extra[8] = {};
    ChannelRecord channels[kNumParticleChannels];
    CIRUtils::SGCompressor<1>* compressors[kNumParticleChannels] = {};
    CirrexFrameData* frame = nullptr;

private:
    bool velocityFromGrid();
    /// Drops the id order and what is known about the identifiers (they were replaced).
    void forgetIdOrder();

    /// The identifiers were found in ascending order (guarded by lock).
    bool mIdsAscending = false;
};

#endif
