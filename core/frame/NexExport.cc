// Writing a frame as a nex file.
//
// The file is written to a temporary file beside the destination and moved into place
// after a complete, successful write (FileReplacement), so a failed write never destroys an
// existing file and readers never see a half-written one.
//
// Every grid channel the frame holds is written: a record as read from a file of version 5
// or later is copied unchanged, a record of an older file is transcoded to the
// one-dimensional stream form without touching its quantised values, and a decoded channel
// without a record is encoded. Particle channels keep their stored bytes; a channel held only
// decoded is stored with a lossless method.
#include "core/codec/SGCompressor.h"
#include "core/frame/CirrexFrameData.h"
#include "core/frame/IOError.h"
#include "core/frame/NexFile.h"
#include "core/particles/ParticleCodec.h"
#include "core/platform/FileLock.h"
#include "core/platform/FileReplacement.h"
#include "core/threads/CirParallel.h"
#include "core/util/FailureReason.h"
#include "core/util/FrameFiles.h"
#include "core/util/Report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

using namespace nexfile;

namespace nexfile {
namespace {

std::mutex gSettingsMutex;
WriteSettings gSettings;

/// Largest piece handed to one fwrite.
constexpr int64_t kWritePiece = 0x100000;

} // namespace

WriteSettings
writeSettings()
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gSettings;
}

void
setWriteSettings(const WriteSettings& settings)
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gSettings = settings;
}

void
WriteCacheData(const void* data, int64_t length, FILE* file)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const int64_t piece = length < kWritePiece ? length : kWritePiece;
        const size_t written = std::fwrite(p, 1, static_cast<size_t>(piece), file);
        if (static_cast<int64_t>(written) != piece) {
            const int error = errno;
            report("WriteCacheData failed, expected %d, got %d\n", static_cast<int>(piece), static_cast<int>(written));
            throw IOErrException{error != 0 ? error : EIO};
        }
        p += piece;
        length -= piece;
    }
}

} // namespace nexfile

namespace {

class NexWriter
{
public:
    explicit NexWriter(FILE* file) : mFile(file) {}

    void bytes(const void* data, int64_t n) { WriteCacheData(data, n, mFile); }
    template <class T>
    void put(T v)
    {
        bytes(&v, sizeof(T));
    }
    void zeros(int64_t n)
    {
        static const char kZeros[8] = {};
        for (; n > 0; n -= 8) bytes(kZeros, n < 8 ? n : 8);
    }
    void string(const CIRUtils::CirString& s)
    {
        put<int32_t>(s.length());
        bytes(s.c_str(), s.length());
    }
    int64_t position()
    {
        const int64_t pos = ftello(mFile);
        if (pos < 0) throw IOErrException{errno};
        return pos;
    }
    /// Writes v at pos and returns to the end of the file.
    template <class T>
    void patch(int64_t pos, T v)
    {
        if (fseeko(mFile, pos, SEEK_SET) != 0) throw IOErrException{errno};
        put(v);
        if (fseeko(mFile, 0, SEEK_END) != 0) throw IOErrException{errno};
    }
    /// Chunk: identifier, int64 size (patched), payload written by body.
    template <class Body>
    void chunk(int32_t id, Body&& body)
    {
        put<int32_t>(id);
        const int64_t sizePos = position();
        put<int64_t>(0);
        body();
        patch<int64_t>(sizePos, position() - sizePos - 8);
    }

private:
    FILE* mFile;
};

/// One channel's record as it goes into the grid payload: identifier, length in words and
/// the payload. Records the frame already holds are borrowed, not copied (they can be
/// hundreds of megabytes); encoded and transcoded ones are owned.
struct RecordOut
{
    int32_t id = 0;
    int32_t words = 0;               ///< payload words; 0 = the channel is not written
    const void* payload = nullptr;
    int64_t payloadBytes = 0;        ///< up to words * 4; the rest of the last word is zero
    CIRUtils::ByteArray owned;

    int64_t totalWords() const { return words > 0 ? 2 + static_cast<int64_t>(words) : 0; }

    bool setPayload(int32_t ch, const void* data, int64_t bytes)
    {
        const int64_t w = (bytes + 3) / 4;
        // A record of length 0 would end every reader's walk through the payload.
        if (bytes <= 0 || w > INT32_MAX - 2) return false;
        id = ch;
        words = static_cast<int32_t>(w);
        payload = data;
        payloadBytes = bytes;
        return true;
    }
};

/// The voxels of a channel store, taken a zone at a time by the channel encoder.
class StoreSource final : public CIRUtils::ChannelSource
{
public:
    explicit StoreSource(const ChannelStore& store) : mStore(store) {}
    void copyValues(float* out, int64_t first, int64_t count) const override { mStore.copyRange(out, first, count); }

private:
    const ChannelStore& mStore;
};

/// Decides and prepares what the file gets for each grid channel.
class ChannelRecordBuilder
{
public:
    explicit ChannelRecordBuilder(CirrexFrameData& frame);
    ~ChannelRecordBuilder() { delete mEncoder; }

    /// Fills out with the record of channel ch, or leaves it empty when the channel is not
    /// written; false when the channel cannot be encoded.
    bool build(int ch, RecordOut& out);

private:
    bool fromDecoded(int ch, RecordOut& out);
    bool isDerived(int ch) const;

    CirrexFrameData& mFrame;
    CIRUtils::ChannelEncoding mEncoding;
    bool mPackedColourCarried = false;
    CIRUtils::SGCompressor<1>* mEncoder = nullptr;
};

ChannelRecordBuilder::ChannelRecordBuilder(CirrexFrameData& frame) : mFrame(frame)
{
    const WriteSettings settings = writeSettings();
    mEncoding.bits = settings.bits < 1 ? 1 : settings.bits;
    mEncoding.deltaOrder = settings.deltaOrder < 0 ? 0 : (settings.deltaOrder > 255 ? 255 : settings.deltaOrder);
    // Zones of whole 8-slice slabs: a sparse grid's leaves are 8 voxels deep, and a zone
    // that ends inside a leaf has its leaves read twice. Dense channels get the same zones,
    // so a frame writes the same bytes whichever way it holds its channels.
    // A slab too large to count has no zones to align (such a grid is refused anyway).
    const int64_t nx = std::max(frame.resolution[0], 0), ny = std::max(frame.resolution[1], 0);
    mEncoding.zoneUnit = nx > 0 && ny <= INT64_MAX / 8 / nx ? 8 * nx * ny : 0;
    const int32_t* payload = nullptr;
    int32_t words = 0;
    mPackedColourCarried = (frame.frameTag & (1u << kChannelPackedColor)) != 0 &&
                           (frame.channelRecords[kChannelPackedColor].count > 0 ||
                            frame.findRecord(kChannelPackedColor, &payload, &words));
}

/// Channels computed from others on request are not stored twice: speed unless the frame
/// says it has a speed channel of its own, and colour while the packed colour it comes from
/// is carried.
bool
ChannelRecordBuilder::isDerived(int ch) const
{
    const bool ownBit = (mFrame.frameTag & (1u << ch)) != 0;
    if (ch == kChannelSpeed) return !ownBit;
    if (ch >= kChannelColorR && ch <= kChannelColorB) return !ownBit && mPackedColourCarried;
    return false;
}

bool
ChannelRecordBuilder::build(int ch, RecordOut& out)
{
    const CIRUtils::CirArray<int32_t>& prepared = mFrame.channelRecords[ch];
    if (prepared.count > 0) {
        // A complete record prepared for writing: identifier, length, payload.
        if (prepared.count < 3 || prepared[0] != ch || prepared[1] != prepared.count - 2) return false;
        return out.setPayload(ch, prepared.data + 2, static_cast<int64_t>(prepared[1]) * 4);
    }

    const int32_t* payload = nullptr;
    int32_t words = 0;
    const bool haveRecord = mFrame.findRecord(ch, &payload, &words);
    if (ch == kChannelPackedColor) {
        // zlib data, the same in every version.
        if (!mPackedColourCarried) return true;
        return out.setPayload(ch, payload, static_cast<int64_t>(words) * 4);
    }
    if (!mFrame.hasChannel(ch)) return true;

    if (haveRecord) {
        const int64_t bytes = static_cast<int64_t>(words) * 4;
        if (mFrame.fileVersion >= kVersionLinearStreams && mFrame.fileVersion < INT32_MAX) {
            return out.setPayload(ch, payload, bytes);
        }
        // Three-dimensional streams (older files, frames not read from a nex file) would be
        // misread by a reader of this version: the same values in the one-dimensional form.
        if (!CIRUtils::transcodeStream3To1(payload, bytes, mFrame.voxelCount(), out.owned)) return false;
        return out.setPayload(ch, out.owned.data, out.owned.count);
    }
    if (isDerived(ch)) return true;
    return fromDecoded(ch, out);
}

bool
ChannelRecordBuilder::fromDecoded(int ch, RecordOut& out)
{
    ChannelSlot& slot = mFrame.channelSlots[ch];
    if (!slot.loaded || slot.store == nullptr) return true;
    const int64_t n = mFrame.voxelCount();
    // A grid whose voxel count overflows (or exceeds what a channel stream counts) cannot
    // be held as one dense channel: refused, never written with a wrapped size.
    const bool overflowed =
        n == 0 && mFrame.resolution[0] > 0 && mFrame.resolution[1] > 0 && mFrame.resolution[2] > 0;
    if (overflowed || n > INT32_MAX) {
        nex::setFailureReasonf("channel %d has %d x %d x %d voxels, more than a nex channel can hold", ch,
                               mFrame.resolution[0], mFrame.resolution[1], mFrame.resolution[2]);
        return false;
    }
    if (mEncoder == nullptr) mEncoder = new CIRUtils::SGCompressor<1>(-1, nullptr, nullptr);
    // Chunk 1003 lists the channel only with a range: the encoder finds it on the way.
    const bool wantRange = slot.store->storeMin > slot.store->storeMax && n > 0;
    CIRUtils::ChannelRange range;
    const float* values = slot.dense();
    if (values != nullptr) {
        // A store of another size than the frame's grid cannot be written as its channel.
        if (slot.store->values.count != n) return false;
        if (!mEncoder->compressChannel(values, n, mEncoding, out.owned, wantRange ? &range : nullptr)) return false;
    } else {
        // A sparse store is read zone by zone as the zones are encoded: the channel is never
        // gathered into one array (hundreds of megabytes for a large grid, written once and
        // read once).
        const StoreSource source(*slot.store);
        if (!mEncoder->compressChannel(source, n, mEncoding, out.owned, wantRange ? &range : nullptr)) return false;
    }
    if (wantRange) {
        slot.store->storeMin = range.lo;
        slot.store->storeMax = range.hi;
    }
    return out.setPayload(ch, out.owned.data, out.owned.count);
}

/// The count a group is written with: a count below zero (a damaged chunk 1000 read without
/// particle data) holds no particles, and readers refuse it beside particle data.
int32_t
writtenCount(const CirrexFrameData::PGroup& group)
{
    return group.count < 0 ? 0 : group.count;
}

/// Encodes the particle channels of a group that are held only decoded, in parallel: one
/// channel at a time per job, the largest first, so a group of a few channels still keeps
/// every job busy. Each channel's bit planes and zlib stream are independent of the others.
class ParticleChannelEncoder : public CIRUtils::CirParallel
{
public:
    explicit ParticleChannelEncoder(CirrexFrameData::PGroup& group) : mGroup(group) {}
    ~ParticleChannelEncoder() override = default;

    const char* getName() override { return "MT ParticleChannelEncoder"; }

    /// Fills encoded[j] for every channel j listed; false when one could not be encoded
    /// (out of memory).
    bool encode(const int* channels, int n, CIRUtils::ByteArray* encoded, bool threaded = true)
    {
        mChannels = channels;
        mCount = n;
        mEncoded = encoded;
        mNext.store(0);
        mFailed.store(false);
        if (threaded && n > 1) {
            initThreads(-1);
            splitRange(n);
            runJobs(0);
        } else {
            CIRUtils::Job job;
            process(job);
        }
        return !mFailed.load();
    }

    void process(CIRUtils::Job&) override
    {
        for (int i = mNext++; i < mCount; i = mNext++) {
            const int j = mChannels[i];
            const CIRUtils::ByteArray& data = mGroup.channels[j].data;
            if (!encodeParticleChannel(kParticleZipBitPlanes, j, mGroup.count, data.data, data.count, mEncoded[j]))
                mFailed.store(true);
        }
    }

private:
    CirrexFrameData::PGroup& mGroup;
    const int* mChannels = nullptr;
    int mCount = 0;
    CIRUtils::ByteArray* mEncoded = nullptr;
    std::atomic<int> mNext{0};
    std::atomic<bool> mFailed{false};
};

/// The streams of a group's particle channels that are held only decoded.
using EncodedChannels = std::array<CIRUtils::ByteArray, kNumParticleChannels>;

/// Encodes the channels of group that are held only decoded (their stored bytes were
/// dropped, or they were filled directly) into encoded; false when one could not be encoded.
/// Data of another length than the count gives (raw data read as it was) is left alone: it
/// goes back raw, which reads back as the same bytes.
bool
encodeParticleChannels(CirrexFrameData::PGroup& group, EncodedChannels& encoded)
{
    int toEncode[kNumParticleChannels];
    int n = 0;
    for (int j = 0; j < kNumParticleChannels; ++j) {
        const CirrexFrameData::PGroup::ChannelRecord& record = group.channels[j];
        if (record.compressed.count == 0 && record.data.count > 0 && record.data.count == group.decodedSize(j))
            toEncode[n++] = j;
    }
    std::sort(toEncode, toEncode + n,
              [&group](int a, int b) { return group.channels[a].data.count > group.channels[b].data.count; });
    if (n == 0) return true;
    ParticleChannelEncoder encoder(group);
    return encoder.encode(toEncode, n, encoded.data());
}

/// Writes one particle group's entry of chunk 1002, with the streams encodeParticleChannels
/// gave for it. Channels held only decoded are stored losslessly instead of being listed
/// empty.
void
writeParticleGroup(NexWriter& out, CirrexFrameData::PGroup& group, const EncodedChannels& encoded)
{
    out.string(group.name);
    out.put<int32_t>(group.flags);
    out.put<int32_t>(writtenCount(group));
    out.bytes(group.extra, sizeof(group.extra));

    const int64_t countPos = out.position();
    out.put<int32_t>(0);
    int32_t K = 0;
    for (int j = 0; j < kNumParticleChannels; ++j) {
        CirrexFrameData::PGroup::ChannelRecord& record = group.channels[j];
        if (record.compressed.count == 0 && record.data.count == 0) continue;
        int32_t method = record.method;
        const CIRUtils::ByteArray* stored = &record.compressed;
        if (record.compressed.count == 0) {
            if (record.data.count == group.decodedSize(j)) {
                method = kParticleZipBitPlanes;
                stored = &encoded[j];
            } else {
                method = kParticleRaw;
                stored = &record.data;
            }
        }
        // The byte count is stored in 32 bits: a larger channel would make a broken file.
        if (stored->count > static_cast<int64_t>(UINT32_MAX)) {
            report("[ERROR] Particle channel %d of group %s is too large for the file\n", j, group.name.c_str());
            nex::setFailureReasonf("particle channel %s of group %s is too large for a nex file",
                                   particleChannelName(j) != nullptr ? particleChannelName(j) : "?", group.name.c_str());
            throw IOErrException();
        }
        out.put<int32_t>(j);
        out.put<int32_t>(method);
        out.put<uint32_t>(static_cast<uint32_t>(stored->count));
        out.bytes(stored->data, stored->count);
        ++K;
    }
    out.patch<int32_t>(countPos, K);
}

} // namespace

int
CirrexFrameData::ExportNex(const char* path, uint32_t tagWord)
{
    if (path == nullptr || *path == '\0') {
        nex::setFailureReason("no destination file name");
        return CacheIO::IO_WRITE_FAILED;
    }
    if ((flags & kFlagHeaderOnly) != 0) {
        // Its channels and particles were never read: writing it would silently drop them.
        report("[ERROR] A frame read without its data cannot be written: %s\n", path);
        nex::setFailureReasonf("cannot write %s: the frame was read without its data", path);
        return CacheIO::IO_WRITE_FAILED;
    }
    nex::platform::FileReplacement replacement(path);
    FILE* file = replacement.open();
    if (file == nullptr) {
        CIRUtils::makeDirectories(CIRUtils::splitPath(replacement.target().c_str(), nullptr, false).c_str());
        file = replacement.open();
    }
    if (file == nullptr) {
        nex::setFailureReason(replacement.error());
        return CacheIO::IO_WRITE_FAILED;
    }
    if (!nex::platform::lockCacheFile(file, path, true)) {
        nex::setFailureReasonf("cannot write %s: another write of it does not end", path);
        return CacheIO::IO_WRITE_FAILED;
    }

    bool thrown = false;
    try {
        NexWriter out(file);
        // 1) Header.
        out.bytes(kHeaderMagic, 4);
        out.put<int32_t>(kTagFrameTag);
        out.put<uint32_t>(tagWord);
        out.put<int32_t>(kTagTransform);
        out.bytes(transform, sizeof(transform));

        // The particle channels are encoded on a thread of their own while the grid
        // channels are: neither then waits for the other's last jobs or for the file.
        // (Declared in this order, the wait for them comes before their streams go.)
        std::vector<EncodedChannels> particleStreams(static_cast<size_t>(groups.count));
        std::future<bool> particlesEncoded;
        if (groups.count > 0) {
            const auto encodeAll = [this, &particleStreams] {
                bool ok = true;
                for (int g = 0; g < groups.count && ok; ++g) {
                    ok = encodeParticleChannels(groups[g], particleStreams[static_cast<size_t>(g)]);
                }
                return ok;
            };
            try {
                particlesEncoded = std::async(std::launch::async, encodeAll);
            } catch (const std::system_error&) {
                // No thread to be had: encoded when the particle chunk is written.
                particlesEncoded = std::async(std::launch::deferred, encodeAll);
            }
        }

        // 2) Tag 3: resolution and the grid payload.
        RecordOut records[kNumChannels];
        {
            ChannelRecordBuilder builder(*this);
            // Whatever reason the builder gives is its own.
            nex::clearFailureReason();
            for (int ch = 0; ch < kNumChannels; ++ch) {
                if (!builder.build(ch, records[ch])) {
                    report("[ERROR] Could not encode channel %d for writing\n", ch);
                    const std::string why = nex::failureReason();
                    nex::setFailureReasonf("cannot encode channel %d for %s%s%s", ch, path, why.empty() ? "" : ": ",
                                           why.c_str());
                    throw IOErrException();
                }
            }
        }
        int64_t W = 0;
        for (const RecordOut& r : records) W += r.totalWords();
        if (W > INT32_MAX) {
            report("[ERROR] Channels data too large for the file: %lld words\n", static_cast<long long>(W));
            nex::setFailureReasonf("the channels of the frame are too large for a nex file");
            throw IOErrException();
        }
        out.put<int32_t>(kTagGrid);
        out.bytes(resolution, sizeof(resolution));
        report("Channels data size in file is %d elements.\n", static_cast<int>(W));
        out.put<int32_t>(static_cast<int32_t>(W));
        int64_t offset = 0;
        for (int ch = 0; ch < kNumChannels; ++ch) {
            const RecordOut& r = records[ch];
            channelOffsets[ch] = r.words > 0 ? offset : -1;
            if (r.words == 0) continue;
            out.put<int32_t>(r.id);
            out.put<int32_t>(r.words);
            out.bytes(r.payload, r.payloadBytes);
            out.zeros(static_cast<int64_t>(r.words) * 4 - r.payloadBytes);
            offset += r.totalWords() * 4;
        }

        // 3) The remaining header fields, the end of the header and the marker word.
        out.put<int32_t>(kTagFrameNumber);
        out.put<int32_t>(frameNumber);
        out.put<int32_t>(kTagTimeStep);
        out.put<float>(timeStep);
        out.put<int32_t>(kTagInfoIndex);
        out.put<int32_t>(infoIndex());
        out.put<float>(infoFloat);
        out.put<int32_t>(kTagInfoTimes);
        out.put<double>(infoTime());
        out.put<double>(infoValueA());
        out.put<int32_t>(kTagAuxTransforms);
        out.bytes(auxTransforms, sizeof(auxTransforms));
        out.bytes(infoWord(), 8);
        out.put<int32_t>(kTagInfoBlock);
        out.put<int32_t>(kInfoBlockSize);
        out.bytes(infoBlock, kInfoBlockSize);
        out.put<int32_t>(kTagEndOfHeader);
        const int64_t dataOffset = out.position();
        out.put<int32_t>(kMarkerWord);

        // 4) Chunks.
        out.chunk(kChunkGroups, [&] {
            out.put<int32_t>(groups.count);
            for (int g = 0; g < groups.count; ++g) {
                PGroup& group = groups[g];
                int32_t mask = 0;
                for (int j = 0; j < kNumParticleChannelIds; ++j) {
                    if (group.hasChannel(j)) mask |= 1 << j;
                }
                // A group that samples the grid's velocity has one once the tag word declares it.
                if (group.flags == kGroupVelocityFromGrid && (tagWord & kVelocityChannelBits) != 0) {
                    mask |= 1 << kParticleVelocity;
                }
                out.string(group.name);
                out.put<int32_t>(writtenCount(group));
                out.put<int32_t>(mask);
                out.put<int32_t>(group.flags);
            }
            out.bytes(particleBounds, sizeof(particleBounds));
        });
        out.put<int32_t>(kAfterGroupsWord);
        out.chunk(kChunkInfoText, [&] { out.string(infoText); });
        if (groups.count > 0) {
            out.chunk(kChunkParticles, [&] {
                out.put<int32_t>(groups.count);
                if (!particlesEncoded.get()) throw std::bad_alloc();
                for (int g = 0; g < groups.count; ++g) {
                    writeParticleGroup(out, groups[g], particleStreams[static_cast<size_t>(g)]);
                }
            });
        }
        if (hasAnyChannel()) {
            out.chunk(kChunkRanges, [&] {
                const int64_t countPos = out.position();
                out.put<int32_t>(0);
                int32_t K = 0;
                for (int ch = 0; ch < kNumChannels; ++ch) {
                    if (ch != kChannelSpeed && !hasChannel(ch)) continue;
                    const ChannelSlot& slot = channelSlots[ch];
                    float lo = slot.rangeMin, hi = slot.rangeMax;
                    if (slot.loaded && slot.store != nullptr) {
                        lo = slot.store->storeMin;
                        hi = slot.store->storeMax;
                    }
                    if (lo > hi) continue;
                    out.put<int32_t>(ch);
                    out.put<float>(lo);
                    out.put<float>(hi);
                    ++K;
                }
                out.patch<int32_t>(countPos, K);
            });
            out.chunk(kChunkOffsets, [&] {
                const int64_t countPos = out.position();
                out.put<int32_t>(0);
                int32_t K = 0;
                for (int ch = 0; ch < kNumChannels; ++ch) {
                    if (!hasChannel(ch)) continue;
                    out.put<int32_t>(ch);
                    out.put<int64_t>(channelOffsets[ch]);
                    ++K;
                }
                out.patch<int32_t>(countPos, K);
            });
        }

        // 5) End of the chunks and the footer.
        out.put<int32_t>(kEndOfChunks);
        out.put<int64_t>(dataOffset);
        out.put<int32_t>(kVersionWritten);
        out.bytes(kFooterMagic, 8);
    } catch (const IOErrException& e) {
        thrown = true;
        // Failures that are no system error set their reason where they were found.
        if (e.error != 0) nex::setFailureReasonf("cannot write %s: %s", path, std::strerror(e.error));
    } catch (const std::bad_alloc&) {
        thrown = true;
        nex::setFailureReasonf("not enough memory to write %s", path);
    }

    // Whatever happened, the temporary file goes unless it is complete and moved into place.
    const bool unlocked = nex::platform::unlockCacheFile(file, path);
    if (thrown) {
        report("Exception has been thrown while writing the simulation cache file!\n");
        return CacheIO::IO_WRITE_FAILED;
    }
    if (!unlocked || !replacement.commit()) {
        report("File error code: %d\n", replacement.errorNumber());
        nex::setFailureReason(unlocked ? replacement.error() : "cannot unlock " + replacement.temporaryPath());
        return CacheIO::IO_WRITE_FAILED;
    }
    return CacheIO::IO_OK;
}
