// Writing a frame as a nex file.
//
// The file is written to a temporary file beside the destination and renamed into place
// after a complete, successful write, so a failed write never destroys an existing file and
// readers never see a half-written one.
#include "core/codec/SGCompressor.h"
#include "core/frame/CirrexFrameData.h"
#include "core/frame/NexFile.h"
#include "core/particles/ParticleCodec.h"
#include "core/platform/FileLock.h"
#include "core/util/FrameFiles.h"
#include "core/util/Report.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace nexfile;

namespace nexfile {
namespace {

std::mutex gSettingsMutex;
WriteSettings gSettings;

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

} // namespace nexfile

namespace {

/// A failed write; the message was reported when it was thrown.
struct IOErrException
{
};

/// Largest piece handed to one fwrite.
constexpr int64_t kWritePiece = 0x100000;

void
WriteCacheData(const void* data, int64_t length, FILE* file)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const int64_t piece = length < kWritePiece ? length : kWritePiece;
        const size_t written = std::fwrite(p, 1, static_cast<size_t>(piece), file);
        if (static_cast<int64_t>(written) != piece) {
            report("WriteCacheData failed, expected %d, got %d\n", static_cast<int>(piece), static_cast<int>(written));
            throw IOErrException();
        }
        p += piece;
        length -= piece;
    }
}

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
    void string(const CIRUtils::CirString& s)
    {
        put<int32_t>(s.length());
        bytes(s.c_str(), s.length());
    }
    int64_t position()
    {
        const int64_t pos = ftello(mFile);
        if (pos < 0) throw IOErrException();
        return pos;
    }
    /// Writes v at pos and returns to the end of the file.
    template <class T>
    void patch(int64_t pos, T v)
    {
        if (fseeko(mFile, pos, SEEK_SET) != 0) throw IOErrException();
        put(v);
        if (fseeko(mFile, 0, SEEK_END) != 0) throw IOErrException();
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

/// The record (identifier, length, payload) that the file gets for one channel, or an
/// empty array when the channel is not written.
class ChannelRecordBuilder
{
public:
    explicit ChannelRecordBuilder(CirrexFrameData& frame) : mFrame(frame), mSettings(writeSettings()) {}
    ~ChannelRecordBuilder() { delete mEncoder; }

    /// Fills record with the complete record of channel ch; false on an encoding failure.
    bool build(int ch, CIRUtils::CirArray<int32_t>& record);

private:
    bool fromPayload(int ch, const void* payload, int64_t bytes, CIRUtils::CirArray<int32_t>& record);
    bool isDerived(int ch) const;

    CirrexFrameData& mFrame;
    WriteSettings mSettings;
    CIRUtils::SGCompressor<1>* mEncoder = nullptr;
};

bool
ChannelRecordBuilder::isDerived(int ch) const
{
    const uint32_t tag = mFrame.frameTag;
    if (ch == kChannelSpeed) return (tag & (1u << kChannelSpeed)) == 0;
    if (ch >= kChannelColorR && ch <= kChannelColorB) {
        // Colour computed from the packed channel: the packed record is carried instead.
        const int32_t* payload = nullptr;
        int32_t words = 0;
        return (tag & (1u << ch)) == 0 && mFrame.findRecord(kChannelPackedColor, &payload, &words);
    }
    return false;
}

bool
ChannelRecordBuilder::fromPayload(int ch, const void* payload, int64_t bytes, CIRUtils::CirArray<int32_t>& record)
{
    const int64_t words = (bytes + 3) / 4;
    if (words > INT32_MAX - 2) return false;
    if (!record.setSize(static_cast<int>(2 + words), nullptr, true)) return false;
    record[0] = ch;
    record[1] = static_cast<int32_t>(words);
    record[static_cast<int>(1 + words)] = 0; // padding of the last word
    std::memcpy(record.data + 2, payload, static_cast<size_t>(bytes));
    return true;
}

bool
ChannelRecordBuilder::build(int ch, CIRUtils::CirArray<int32_t>& record)
{
    record.setSize(0, nullptr, true);
    if (mFrame.channelRecords[ch].count > 0) return record.assign(mFrame.channelRecords[ch]);

    const int32_t* payload = nullptr;
    int32_t words = 0;
    const bool haveRecord = mFrame.findRecord(ch, &payload, &words);
    if (ch == kChannelPackedColor) {
        if (!haveRecord || (mFrame.frameTag & (1u << kChannelPackedColor)) == 0) return true;
        return fromPayload(ch, payload, static_cast<int64_t>(words) * 4, record);
    }
    if (ch == 31 || !mFrame.hasChannel(ch) || isDerived(ch)) return true;

    if (haveRecord) {
        if (mFrame.fileVersion >= kVersionLinearStreams && mFrame.fileVersion < INT32_MAX) {
            return fromPayload(ch, payload, static_cast<int64_t>(words) * 4, record);
        }
        // Three-dimensional streams of older files: the same values in the linear form.
        CIRUtils::ByteArray stream;
        if (!CIRUtils::transcodeStream3To1(payload, static_cast<int64_t>(words) * 4, mFrame.voxelCount(), stream)) {
            return false;
        }
        return fromPayload(ch, stream.data, stream.count, record);
    }

    ChannelSlot& slot = mFrame.channelSlots[ch];
    if (!slot.loaded || slot.store == nullptr) return true;
    const int64_t n = mFrame.voxelCount();
    CIRUtils::FloatArray gathered;
    const float* values = slot.dense();
    if (values == nullptr) {
        if (!gathered.setSize(n, nullptr, true)) return false;
        for (int64_t i = 0; i < n; ++i) gathered[i] = slot.store->voxel(i);
        values = gathered.data;
    }
    if (slot.store->storeMin > slot.store->storeMax && n > 0) {
        float lo = values[0], hi = values[0];
        for (int64_t i = 1; i < n; ++i) {
            if (values[i] < lo) lo = values[i];
            if (values[i] > hi) hi = values[i];
        }
        slot.store->storeMin = lo;
        slot.store->storeMax = hi;
    }
    if (mEncoder == nullptr) mEncoder = new CIRUtils::SGCompressor<1>(-1, nullptr, nullptr);
    CIRUtils::ChannelEncoding encoding;
    encoding.bits = mSettings.bits;
    encoding.deltaOrder = mSettings.deltaOrder;
    CIRUtils::ByteArray stream;
    if (!mEncoder->compressChannel(values, n, encoding, stream)) return false;
    return fromPayload(ch, stream.data, stream.count, record);
}

/// Writes one particle group's entry of chunk 1002.
void
writeParticleGroup(NexWriter& out, CirrexFrameData::PGroup& group)
{
    out.string(group.name);
    out.put<int32_t>(group.flags);
    out.put<int32_t>(group.count);
    out.bytes(group.extra, sizeof(group.extra));
    const int64_t countPos = out.position();
    out.put<int32_t>(0);
    int32_t K = 0;
    for (int j = 0; j < kNumParticleChannels; ++j) {
        CirrexFrameData::PGroup::ChannelRecord& record = group.channels[j];
        if (record.compressed.count == 0 && record.data.count == 0) continue;
        if (record.compressed.count > 0) {
            out.put<int32_t>(j);
            out.put<int32_t>(record.method);
            out.put<uint32_t>(static_cast<uint32_t>(record.compressed.count));
            out.bytes(record.compressed.data, record.compressed.count);
        } else {
            // Decoded only (its stored bytes were dropped, or it was filled directly):
            // store it losslessly instead of losing it.
            CIRUtils::ByteArray encoded;
            if (!encodeParticleChannel(kParticleZipBitPlanes, j, group.count, record.data.data, record.data.count,
                                       encoded)) {
                throw std::bad_alloc();
            }
            out.put<int32_t>(j);
            out.put<int32_t>(kParticleZipBitPlanes);
            out.put<uint32_t>(static_cast<uint32_t>(encoded.count));
            out.bytes(encoded.data, encoded.count);
        }
        ++K;
    }
    out.patch<int32_t>(countPos, K);
}

/// A uniquely named temporary file beside path, opened for writing with the permissions a
/// plain create would give.
FILE*
openTemporaryBeside(const char* path, std::string& tempPath)
{
    tempPath = std::string(path) + ".XXXXXX";
    const int fd = ::mkstemp(&tempPath[0]);
    if (fd < 0) return nullptr;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
        ::unlink(tempPath.c_str());
    }
    return f;
}

} // namespace

int
CirrexFrameData::ExportNex(const char* path, uint32_t tagWord)
{
    if (path == nullptr || *path == '\0') return 10;
    std::string tempPath;
    FILE* file = openTemporaryBeside(path, tempPath);
    if (file == nullptr) {
        CIRUtils::makeDirectories(CIRUtils::splitPath(path, nullptr, false).c_str());
        file = openTemporaryBeside(path, tempPath);
        if (file == nullptr) return 10;
    }
    if (!nex::platform::lockCacheFile(file, path, true)) {
        std::fclose(file);
        ::unlink(tempPath.c_str());
        return 10;
    }

    bool thrown = false;
    try {
        NexWriter out(file);
        // 1) Header.
        out.bytes(kHeaderMagic, 4);
        out.put<int32_t>(1);
        out.put<uint32_t>(tagWord);
        out.put<int32_t>(2);
        out.bytes(transform, sizeof(transform));

        // 2) Tag 3: resolution and the grid payload.
        CIRUtils::CirArray<int32_t> records[kNumChannels];
        {
            ChannelRecordBuilder builder(*this);
            for (int ch = 0; ch < kNumChannels; ++ch) {
                if (!builder.build(ch, records[ch])) {
                    report("[ERROR] Could not encode channel %d for writing\n", ch);
                    throw IOErrException();
                }
            }
        }
        int64_t W = 0;
        for (const auto& r : records) W += r.count;
        if (W > INT32_MAX) throw IOErrException();
        out.put<int32_t>(3);
        out.bytes(resolution, sizeof(resolution));
        report("Channels data size in file is %d elements.\n", static_cast<int>(W));
        out.put<int32_t>(static_cast<int32_t>(W));
        int64_t offset = 0;
        for (int ch = 0; ch < kNumChannels; ++ch) {
            channelOffsets[ch] = records[ch].count > 0 ? offset : -1;
            out.bytes(records[ch].data, static_cast<int64_t>(records[ch].count) * 4);
            offset += static_cast<int64_t>(records[ch].count) * 4;
        }

        // 3) The remaining header fields, the end of the header and the marker word.
        out.put<int32_t>(4);
        out.put<int32_t>(frameNumber);
        out.put<int32_t>(5);
        out.put<float>(timeStep);
        out.put<int32_t>(9);
        out.put<int32_t>(infoIndex());
        out.put<float>(infoFloat);
        out.put<int32_t>(10);
        out.put<double>(infoTime());
        out.put<double>(infoValueA());
        out.put<int32_t>(11);
        out.bytes(auxTransforms, sizeof(auxTransforms));
        out.bytes(infoWord(), 8);
        out.put<int32_t>(12);
        out.put<int32_t>(kInfoBlockSize);
        out.bytes(infoBlock, kInfoBlockSize);
        out.put<int32_t>(0);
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
                if (group.flags == 0x30000 && (tagWord & 0x70u) != 0) mask |= 1 << kParticleVelocity;
                out.string(group.name);
                out.put<int32_t>(group.count);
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
                for (int g = 0; g < groups.count; ++g) writeParticleGroup(out, groups[g]);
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
    } catch (const IOErrException&) {
        thrown = true;
    } catch (const std::bad_alloc&) {
        thrown = true;
    }

    const bool streamError = std::fflush(file) != 0 || std::ferror(file) != 0;
    const int error = errno;
    const bool closed = nex::platform::closeCacheFile(file, path);
    int result = 0;
    if (thrown) {
        report("Exception has been thrown while writing the simulation cache file!\n");
        result = 10;
    } else if (streamError || !closed) {
        report("File error code: %d\n", error);
        result = 10;
    } else if (std::rename(tempPath.c_str(), path) != 0) {
        report("File error code: %d\n", errno);
        result = 10;
    }
    if (result != 0) ::unlink(tempPath.c_str());
    return result;
}
