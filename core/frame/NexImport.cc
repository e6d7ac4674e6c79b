// Reading nex files into a frame.
#include "core/codec/EntropyCoder.h"
#include "core/codec/SGCompressor.h"
#include "core/frame/CirrexFrameData.h"
#include "core/frame/IOError.h"
#include "core/frame/NexFile.h"
#include "core/frame/ParticlesBbox.h"
#include "core/platform/FileLock.h"
#include "core/platform/FileSystem.h"
#include "core/util/FailureReason.h"
#include "core/util/Report.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

using namespace nexfile;

namespace {

/// Sequential reader over an open file whose length is known, so that every count read
/// from the file is checked against the bytes that remain before anything is allocated.
/// While a chunk is read, what remains ends at the chunk's end.
class NexReader
{
public:
    // The readable end starts at the file's end; readChunks narrows it to each chunk with setEnd
    // and widens it again afterwards, so while a chunk is read no count can claim bytes beyond it.
    NexReader(FILE* file, int64_t size) : mFile(file), mSize(size), mEnd(size) {}

    // The message, when given, is reported before the throw; ImportNex catches IOErrException and
    // returns IO_BROKEN. A null message is used where a report has already been made or the
    // generic broken-file report is enough.
    [[noreturn]] static void fail(const char* message)
    {
        if (message != nullptr) report("%s", message);
        throw nexfile::IOErrException();
    }

    int64_t position() const { return ftello(mFile); }
    /// Bytes in the file.
    int64_t size() const { return mSize; }
    /// Bytes that reads may still take: to the end of the file, or of the current chunk.
    int64_t remaining() const
    {
        const int64_t pos = position();
        // A failed ftello (negative position) or a position past the current end yields 0, so
        // every read or skip of one byte or more then fails. Example: end 100, position 96 gives
        // 4, so get<int64_t> fails and get<int32_t> succeeds.
        return pos < 0 || pos > mEnd ? 0 : mEnd - pos;
    }
    // The end is not checked here; readChunks sets it only to a chunk end it has already bounded
    // by the start of the footer.
    void setEnd(int64_t end) { mEnd = end; }

    void seek(int64_t offset, int whence, const char* message)
    {
        // Seeking is not bounded by remaining(): a seek past the end succeeds, and the next read
        // then fails because remaining() returns 0.
        if (fseeko(mFile, offset, whence) != 0) fail(message);
    }

    void read(void* dst, int64_t n, const char* message)
    {
        // The count is checked against remaining() before fread, so a size taken from the file
        // that is larger than the rest of the file or chunk fails without reading anything. A
        // short fread fails as well.
        if (n < 0 || n > remaining()) fail(message);
        if (n > 0 && std::fread(dst, 1, static_cast<size_t>(n), mFile) != static_cast<size_t>(n)) fail(message);
    }

    void skip(int64_t n, const char* message)
    {
        // Skips obey the same bound as reads, so a skip cannot move past the current chunk's end.
        if (n < 0 || n > remaining()) fail(message);
        seek(n, SEEK_CUR, message);
    }

    template <class T>
    T get(const char* message)
    {
        T v;
        // The value is copied byte for byte in the machine's own byte order, so T has to be a
        // plain value type such as an integer or a float.
        read(&v, sizeof(T), message);
        return v;
    }

    /// The file's string form: int32 length and the bytes; length -1 means the bytes up to
    /// the first zero (which is consumed).
    CIRUtils::CirString string(const char* message)
    {
        const int32_t length = get<int32_t>(message);
        CIRUtils::CirString s;
        if (length == -1) {
            // Each character goes through get, which checks remaining(), so a string with no zero
            // ends in fail at the chunk or file end instead of reading on without limit.
            for (;;) {
                const char c = get<char>(message);
                if (c == '\0') break;
                s.append(c);
            }
            return s;
        }
        // The length is bounded by the remaining bytes before anything is reserved. Example: a
        // length of 1000 with 10 bytes left fails before any allocation.
        if (length < 0 || length > remaining()) fail(message);
        s.reserve(length);
        CIRUtils::CirArray<char> bytes;
        // The bytes pass through a temporary array. An allocation failure throws std::bad_alloc,
        // which ImportNex reports as a lack of memory.
        if (!bytes.setSize(length, nullptr, true)) throw std::bad_alloc();
        read(bytes.data, length, message);
        s.assign(bytes.data, length);
        return s;
    }

private:
    FILE* mFile;
    int64_t mSize;
    int64_t mEnd;
};

/// Opens a file for reading: with noRetry once; otherwise EINVAL (a transient failure on
/// some file systems) is retried up to 30 times, 200 ms apart.
FILE*
openForReading(const char* path, bool noRetry)
{
    // Thirty attempts in all, with a 200 ms sleep after each EINVAL failure, the last one
    // included, so giving up takes about 6 s.
    for (int attempt = 0; attempt < 30; ++attempt) {
        FILE* f = nex::platform::openFile(path, "rb");
        if (f != nullptr) return f;
        // Any error other than EINVAL returns at once with errno as the open left it; ImportNex
        // puts it into its failure reason through strerror.
        if (noRetry || errno != EINVAL) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
}

// Guards gLimits so that readLimits and setReadLimits may be called from different threads.
std::mutex gLimitsMutex;
ReadLimits gLimits;

// Holds the frame and the reader for one ImportNex call. readChunks has to run before readHeader,
// because readOldParticleBlock uses mHaveGroupsChunk, which only chunk 1000 sets.
class ImportContext
{
public:
    /// chunkAreaEnd: where the footer starts; no chunk reaches into it.
    ImportContext(CirrexFrameData& frame, NexReader& in, bool headerOnly, int64_t chunkAreaEnd)
        : mFrame(frame), mIn(in), mHeaderOnly(headerOnly), mChunkAreaEnd(chunkAreaEnd),
          mMaxParticles(nexfile::readLimits().maxParticlesPerGroup)
    {
    }

    void readChunks();
    void readHeader();

private:
    void readGroupsChunk();
    void readParticleChunk();
    void readOldParticleBlock(bool compressed);
    /// Reports and refuses a group larger than the read limits allow.
    void checkParticleLimit(const CirrexFrameData::PGroup& group) const;

    CirrexFrameData& mFrame;
    NexReader& mIn;
    bool mHeaderOnly;
    int64_t mChunkAreaEnd;
    // Set once chunk 1000 has been read. A header-only read may then skip the old block's value
    // pool, and that block no longer merges group bounds.
    bool mHaveGroupsChunk = false;
    int64_t mMaxParticles; ///< the read limits when the read began
};

void
ImportContext::checkParticleLimit(const CirrexFrameData::PGroup& group) const
{
    // A count at or below the limit passes. With the default limit of INT32_MAX, no int32 count
    // can fail this check.
    if (group.count <= mMaxParticles) return;
    report("[ERROR] Group %s holds %d particles, more than the %lld this program reads\n", group.name.c_str(),
           group.count, static_cast<long long>(mMaxParticles));
    // The message was reported just above, so fail gets none; ImportNex's handler then adds its
    // broken-file report.
    NexReader::fail(nullptr);
}

void
ImportContext::readGroupsChunk()
{
    const int32_t G = mIn.get<int32_t>(nullptr);
    // Each entry takes at least 16 bytes.
    if (G < 0 || G > mIn.remaining() / 16) NexReader::fail(nullptr);
    // Sizing to zero first drops the old entries, so no group keeps fields from an earlier read.
    // readOldParticleBlock, by contrast, only resizes.
    if (!mFrame.groups.setSize(0, nullptr, true) || !mFrame.groups.setSize(G, nullptr, true)) {
        throw std::bad_alloc();
    }
    for (int32_t g = 0; g < G; ++g) {
        CirrexFrameData::PGroup& group = mFrame.groups[g];
        group.name = mIn.string(nullptr);
        group.count = mIn.get<int32_t>(nullptr);
        checkParticleLimit(group);
        group.channelMask = mIn.get<int32_t>(nullptr);
        group.flags = mIn.get<int32_t>(nullptr);
    }
    // The bounds follow the last group entry and are read as the raw bytes of the frame's bounds
    // array.
    mIn.read(mFrame.particleBounds, sizeof(mFrame.particleBounds), nullptr);
    mHaveGroupsChunk = true;
}

void
ImportContext::readParticleChunk()
{
    // The group count is bounded by the remaining bytes divided by 24: a name length, flags,
    // count, 8 extra bytes and a record count are 4+4+4+8+4 = 24.
    const int32_t G = mIn.get<int32_t>(nullptr);
    // Each group takes at least 24 bytes.
    if (G < 0 || G > mIn.remaining() / 24) NexReader::fail(nullptr);
    if (!mFrame.groups.setSize(0, nullptr, true) || !mFrame.groups.setSize(G, nullptr, true)) {
        throw std::bad_alloc();
    }
    for (int32_t g = 0; g < G; ++g) {
        CirrexFrameData::PGroup& group = mFrame.groups[g];
        // Each group gets its back pointer to the frame here, since the groups were created anew
        // just above.
        group.frame = &mFrame;
        group.name = mIn.string(nullptr);
        group.flags = mIn.get<int32_t>(nullptr);
        group.count = mIn.get<int32_t>(nullptr);
        // A negative count is refused here; the limit check below only catches counts that are too
        // large.
        if (group.count < 0) NexReader::fail(nullptr);
        mIn.read(group.extra, sizeof(group.extra), nullptr);
        // The mask is rebuilt only from the records that follow.
        group.channelMask = 0;
        const int32_t K = mIn.get<int32_t>(nullptr);
        // Each record takes at least 12 bytes (index, method and byte count, 4 each), which bounds
        // K before the loop.
        if (K < 0 || K > mIn.remaining() / 12) NexReader::fail(nullptr);
        checkParticleLimit(group);
        for (int32_t k = 0; k < K; ++k) {
            const int32_t j = mIn.get<int32_t>(nullptr);
            const int32_t method = mIn.get<int32_t>(nullptr);
            // The writer stores the low 32 bits of the byte count.
            const int64_t B = static_cast<int64_t>(mIn.get<uint32_t>(nullptr));
            // The channel index is checked before group.channels is indexed with it.
            if (j < 0 || j >= kNumParticleChannels) NexReader::fail(nullptr);
            // The byte count is bounded by what is left of the chunk before the buffer is
            // allocated.
            if (B > mIn.remaining()) NexReader::fail("Failed to load compressed particle data!\n");
            CirrexFrameData::PGroup::ChannelRecord& record = group.channels[j];
            // The record is cleared first, so nothing from an earlier read stays mixed with the
            // new bytes.
            record.clear();
            record.method = method;
            if (!record.compressed.setSize(B, nullptr, true)) throw std::bad_alloc();
            mIn.read(record.compressed.data, B, "Failed to load compressed particle data!\n");
            // A mask bit is set only where hasChannel accepts the record just stored.
            if (group.hasChannel(j)) group.channelMask |= 1 << j;
        }
    }
}

void
ImportContext::readChunks()
{
    // fileVersion is read from the footer by ImportNex before this is called.
    const int32_t version = mFrame.fileVersion;
    // Old files may end their chunk area at the footer without the end word.
    while (mIn.position() < mChunkAreaEnd) {
        const int32_t id = mIn.get<int32_t>("Failed reading chunk id!\n");
        if (id == kEndOfChunks) break;
        // Version 4 and later store an int64 size, so a chunk's id and size take 12 bytes; older
        // files store an int32 size and take 8.
        const int64_t size = version >= kVersionInt64Sizes ? mIn.get<int64_t>("Failed reading chunk size!\n")
                                                           : mIn.get<int32_t>("Failed reading chunk size!\n");
        // A chunk cannot reach into the footer.
        if (size < 0 || size > mChunkAreaEnd - mIn.position()) NexReader::fail("Failed reading chunk size!\n");
        // Every chunk is read within its size and reading goes on at its end, whatever its
        // payload held: a header-only read, which skips chunk 1002 by its size, then finds
        // the same chunks as a full read, and fields a later writer adds are passed over.
        const int64_t chunkEnd = mIn.position() + size;
        // From here on remaining() ends at the chunk. Example: a chunk starting at 200 with size
        // 50 ends at 250, and a string there claiming 60 bytes fails.
        mIn.setEnd(chunkEnd);
        switch (id) {
        case kChunkGroups:
            readGroupsChunk();
            break;
        case kChunkInfoText:
            mFrame.infoText = mIn.string(nullptr);
            break;
        case kChunkParticles:
            // A header-only read leaves the particle payload unread; the seek to chunkEnd below
            // passes over it.
            if (!mHeaderOnly) readParticleChunk();
            break;
        case kChunkRanges: {
            // K is not bounded in advance. Each get stops at the chunk end, so a K larger than the
            // chunk holds fails as a broken file.
            const int32_t K = mIn.get<int32_t>(nullptr);
            for (int32_t k = 0; k < K; ++k) {
                const int32_t ch = mIn.get<int32_t>(nullptr);
                const float lo = mIn.get<float>(nullptr);
                const float hi = mIn.get<float>(nullptr);
                // A record for an unknown channel is still read whole, then passed over.
                if (ch < 0 || ch >= kNumChannels) continue;
                ChannelSlot& slot = mFrame.channelSlots[ch];
                slot.rangeMin = lo;
                slot.rangeMax = hi;
                // A channel that is already loaded also has its store's range updated, so the two
                // ranges agree.
                if (slot.loaded && slot.store != nullptr) {
                    slot.store->storeMin = lo;
                    slot.store->storeMax = hi;
                }
            }
            break;
        }
        case kChunkOffsets: {
            // Each record is an int32 channel and an int64 offset; records with a channel outside
            // the range are dropped.
            const int32_t K = mIn.get<int32_t>(nullptr);
            for (int32_t k = 0; k < K; ++k) {
                const int32_t ch = mIn.get<int32_t>(nullptr);
                const int64_t offset = mIn.get<int64_t>(nullptr);
                if (ch >= 0 && ch < kNumChannels) mFrame.channelOffsets[ch] = offset;
            }
            break;
        }
        default:
            break;
        }
        // The end has to go back to the file end first: with the chunk's end still in place,
        // remaining() would be 0 at chunkEnd, and reading the next id would fail.
        mIn.setEnd(mIn.size());
        // Reading goes on at the chunk's end, however much of its payload was consumed.
        mIn.seek(chunkEnd, SEEK_SET, nullptr);
        if (id == kChunkGroups) {
            // The word is read and discarded without a check on its value.
            mIn.get<int32_t>("Failed reading chunk id!\n"); // the writer's 100000, outside the chunk
            // Files before version 3 hold nothing after the groups chunk that this reader takes.
            if (version < kVersionChunksAfterGroups) return;
        }
    }
}

/// Forgets the stored bytes of a particle channel that is about to be filled with values.
void
dropStoredBytes(CirrexFrameData::PGroup& group, int ch)
{
    CirrexFrameData::PGroup::ChannelRecord& record = group.channels[ch];
    record.compressed.release();
    // Marking the channel raw means its filled values, and no old stored bytes, describe it.
    record.method = kParticleRaw;
}

void
ImportContext::readOldParticleBlock(bool compressed)
{
    // 1) The value pool.
    const int32_t W = mIn.get<int32_t>("9\n");
    // The same message serves every pool failure of one block, chosen by the block's kind.
    const char* poolMessage = compressed ? "13\n" : "x91\n";
    // The product is formed in 64 bits: a W of 600,000,000 gives 2,400,000,000 bytes, which would
    // overflow int32.
    if (W < 0 || static_cast<int64_t>(W) * 4 > mIn.remaining()) NexReader::fail(poolMessage);
    // The pool is needed for a full read, or for a header-only read without chunk 1000, where this
    // block is the only source of channel masks and bounds.
    const bool readPool = !mHeaderOnly || !mHaveGroupsChunk;
    CIRUtils::CirArray<int32_t, int64_t> pool;
    if (readPool) {
        if (!pool.setSize(W, nullptr, true)) throw std::bad_alloc();
        mIn.read(pool.data, static_cast<int64_t>(W) * 4, poolMessage);
    } else {
        mIn.skip(static_cast<int64_t>(W) * 4, poolMessage);
    }

    // 2) The groups. The frame's groups are resized, not re-created: a header-only read
    // keeps the channel masks and flags that chunk 1000 gave them.
    const int32_t G = mIn.get<int32_t>("11\n");
    // Each group takes at least a name length, a count, 32 offsets and an end mark.
    if (G < 0 || G > mIn.remaining() / 140) NexReader::fail("11\n");
    // 140 bytes per group is the minimum: 4 for the name length, 4 for the count, 32 × 4 = 128 for
    // the offsets and 4 for the end mark.
    if (!mFrame.groups.setSize(G, nullptr, true)) throw std::bad_alloc();
    for (int32_t g = 0; g < G; ++g) {
        CirrexFrameData::PGroup& group = mFrame.groups[g];
        group.frame = &mFrame;
        group.name = mIn.string("12\n");
        group.count = mIn.get<int32_t>("12\n");
        if (group.count < 0) NexReader::fail("12\n");
        checkParticleLimit(group);
        // One pool offset per channel; -1 marks a channel the group does not store.
        int32_t offsets[32];
        mIn.read(offsets, sizeof(offsets), "13\n");
        const int64_t n = group.count;
        // Without a pool the offsets are still read, so the file position stays right, but no
        // channel is filled.
        for (int ch = 0; ch < 32 && readPool; ++ch) {
            const int32_t o = offsets[ch];
            if (o == -1) continue;
            // Values per particle: the channel's 32-bit words (identifiers take two). Channels
            // 6 to 8 carry nothing and identifiers from 18 on have no type: nothing to keep.
            const int c = ch < kNumParticleChannelIds ? particleChannelWords(ch) : 0;
            if (c <= 0) continue;
            // An offset equal to W is allowed here, since an uncompressed channel of zero values
            // needs no words.
            if (o < 0 || o > W) NexReader::fail(poolMessage);
            // c is int and n int64, so the product is formed in 64 bits. Example: identifiers with
            // c = 2 and n = 1000 give 2000 values.
            const int64_t values = c * n;
            // The block's values replace whatever an earlier chunk stored for the channel;
            // stale stored bytes would otherwise be written out in their place.
            dropStoredBytes(group, ch);
            // An uncompressed channel has to fit between its offset and the end of the pool.
            if (!compressed && values > static_cast<int64_t>(W) - o) NexReader::fail(poolMessage);
            // A null channel buffer is accepted only when there are no values to store.
            if (group.allocChannel(ch) == nullptr && values > 0) throw std::bad_alloc();
            uint32_t* out = reinterpret_cast<uint32_t*>(group.channels[ch].data.data);
            if (compressed) {
                // The channel's stream runs from o to the end of the pool.
                if (o == W) NexReader::fail("13\n");
                CIRUtils::FloatArray planes;
                if (!planes.setSize(values, nullptr, true)) throw std::bad_alloc();
                // A stream may leave values before its first zone unwritten.
                if (values > 0) std::memset(planes.data, 0, static_cast<size_t>(values) * 4);
                const int64_t bytes = (static_cast<int64_t>(W) - o) * 4;
                // The decoder is given every word from o to the end of the pool, (W - o) × 4
                // bytes, and asked for exactly values floats.
                const CIRUtils::DecodeStatus status =
                    group.getChannelCompressor(ch)->decompress(pool.data + o, bytes, planes.data, values);
                // Out of memory becomes bad_alloc; every other non-OK status fails the file as
                // broken.
                if (status == CIRUtils::DecodeStatus::OUT_OF_MEMORY) throw std::bad_alloc();
                if (status != CIRUtils::DecodeStatus::OK) NexReader::fail("13\n");
                const uint32_t* in = reinterpret_cast<const uint32_t*>(planes.data);
                // The stream holds all particles' word 0, then all of word 1, and so on; the loop
                // interleaves them per particle. Example: c = 3, n = 2 turns x0 x1 y0 y1 z0 z1
                // into x0 y0 z0 x1 y1 z1.
                for (int k = 0; k < c; ++k) {
                    for (int64_t j = 0; j < n; ++j) out[j * c + k] = in[j + k * n];
                }
            } else {
                if (values > 0) std::memcpy(out, pool.data + o, static_cast<size_t>(values) * 4);
            }
            group.channelMask |= 1 << ch;
        }

        // 4) Sub-blocks of the group.
        for (;;) {
            // Sub-blocks repeat in any order until the end kind 0.
            const int32_t kind = mIn.get<int32_t>("14\n");
            if (kind == kOldGroupEnd) break;
            if (kind == kOldGroupFlags) {
                group.flags = mIn.get<int32_t>("15\n");
            } else if (kind == kOldGroupIds) {
                const int32_t B = mIn.get<int32_t>("16\n");
                if (B < 0 || B > mIn.remaining()) NexReader::fail("x161\n");
                // A header-only read passes the identifier bytes over and does not set the
                // identifier mask bit.
                if (mHeaderOnly) {
                    mIn.skip(B, "x162\n");
                    continue;
                }
                CIRUtils::CirArray<uint8_t, int64_t> bytes;
                if (!bytes.setSize(B, nullptr, true)) throw std::bad_alloc();
                mIn.read(bytes.data, B, "x161\n");
                // The identifier bit is set even for an empty group, whose bytes are read but not
                // decoded.
                group.channelMask |= 1 << kParticleId;
                if (n == 0) continue;
                dropStoredBytes(group, kParticleId);
                if (group.allocChannel(kParticleId) == nullptr) throw std::bad_alloc();
                int64_t* ids = reinterpret_cast<int64_t*>(group.channels[kParticleId].data.data);
                CIRUtils::CoderState coder;
                const CIRUtils::DecodeStatus setUp = CIRUtils::InitDecoder(coder, bytes.data, bytes.data + B);
                if (setUp == CIRUtils::DecodeStatus::OUT_OF_MEMORY) throw std::bad_alloc();
                if (setUp != CIRUtils::DecodeStatus::OK) NexReader::fail("x161\n");
                bool negative = false;
                uint64_t sum = 0;
                // Each identifier comes as two symbols, low word then high, forming a delta that
                // is added to a running unsigned sum. Example: deltas 5 and 3 give identifiers 5
                // and 8.
                for (int64_t j = 0; j < n; ++j) {
                    const uint32_t lo = static_cast<uint32_t>(CIRUtils::ReadSymbol(coder));
                    const uint32_t hi = static_cast<uint32_t>(CIRUtils::ReadSymbol(coder));
                    const int64_t delta = static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
                    // A negative delta means the identifiers are not ascending, so an identifier
                    // order is built after decoding.
                    if (delta < 0) negative = true;
                    sum += static_cast<uint64_t>(delta);
                    ids[j] = static_cast<int64_t>(sum);
                }
                // Overflow is checked once after the loop, so values decoded from an overrun
                // stream are discarded with the failed read.
                if (coder.overflow) NexReader::fail("x161\n");
                if (negative) group.buildIdOrder();
            } else if (kind == kOldGroupExtra) {
                mIn.read(group.extra, sizeof(group.extra), "18\n");
            } else {
                // Sub-blocks carry no size, so an unknown kind cannot be stepped over and fails
                // the read.
                NexReader::fail("[ERROR] Unknown data chunk!\n");
            }
        }

        // Bounds are merged only when chunk 1000 gave none and positions were actually read.
        if (!mHaveGroupsChunk && readPool && group.hasChannel(kParticlePosition)) {
            const int32_t bad = mergeGroupBounds(mFrame, group);
            if (bad > 0) report("#bad particles found in group %s, count:%d\n", group.name.c_str(), bad);
        }
    }
}

void
ImportContext::readHeader()
{
    char magic[4];
    mIn.read(magic, 4, "[ERROR] No nexa header!\n");
    if (std::memcmp(magic, kHeaderMagic, 4) != 0) NexReader::fail("[ERROR] No nexa header!\n");
    for (;;) {
        const int32_t tag = mIn.get<int32_t>("0\n");
        // A tag outside 1 to 13 ends the header; its payload, if any, is not read.
        if (tag <= kTagEndOfHeader || tag > kLastHeaderTag) break;
        switch (tag) {
        case kTagFrameTag:
            mFrame.frameTag = mIn.get<uint32_t>("1\n");
            mFrame.flags = (mFrame.flags & ~kFlagTagBit31) | (mFrame.frameTag >> 31);
            break;
        case kTagTransform:
            mIn.read(mFrame.transform, sizeof(mFrame.transform), "2\n");
            break;
        case kTagGrid: {
            mIn.read(mFrame.resolution, sizeof(mFrame.resolution), "3\n");
            const int32_t words = mIn.get<int32_t>("4\n");
            // A negative word count fails before any skip or allocation.
            if (words < 0) NexReader::fail("CirrexFrameData::ImportNex bad comprDataSzInts!");
            const int64_t bytes = static_cast<int64_t>(words) * 4;
            // Any earlier payload is freed on both paths, so a header-only read leaves none from
            // this field.
            mFrame.freeComprData();
            if (mHeaderOnly) {
                mIn.skip(bytes, "x41\n");
                break;
            }
            // Checked against the file before the payload is allocated.
            if (bytes > mIn.remaining()) NexReader::fail("x41\n");
            if (words > 0) {
                mFrame.comprData = static_cast<int32_t*>(std::malloc(static_cast<size_t>(bytes)));
                // A failed allocation here is reported as a broken file, not as a lack of memory.
                if (mFrame.comprData == nullptr) NexReader::fail("x41\n");
                // The size is set before the read, so a failed read leaves a consistent buffer
                // that the handler in ImportNex frees.
                mFrame.comprDataSzInts = words;
                mIn.read(mFrame.comprData, bytes, "x41\n");
            }
            break;
        }
        case kTagFrameNumber:
            mFrame.frameNumber = mIn.get<int32_t>("4\n");
            break;
        case kTagTimeStep:
            mFrame.timeStep = mIn.get<float>("7\n");
            break;
        case kTagAuxTransform:
            mIn.read(mFrame.auxTransforms[0], sizeof(mFrame.auxTransforms[0]), "6\n");
            break;
        case kTagOldParticles:
        case kTagOldParticleStreams:
            // Both old block tags use one reader; tag 13 holds compressed channel streams.
            readOldParticleBlock(tag == kTagOldParticleStreams);
            break;
        case kTagInfoTimeFloat:
            mFrame.setInfoTime(mIn.get<float>("20\n"));
            break;
        case kTagInfoIndex:
            mFrame.setInfoIndex(mIn.get<int32_t>("21\n"));
            mFrame.infoFloat = mIn.get<float>("22\n");
            break;
        case kTagInfoTimes:
            mFrame.setInfoTime(mIn.get<double>("24\n"));
            mFrame.setInfoValueA(mIn.get<double>("25\n"));
            break;
        case kTagAuxTransforms:
            mIn.read(mFrame.auxTransforms, sizeof(mFrame.auxTransforms), "11\n");
            mIn.read(mFrame.infoWord(), 8, "x111\n");
            break;
        case kTagInfoBlock: {
            const int32_t n = mIn.get<int32_t>("12\n");
            if (n < 0) NexReader::fail("12\n");
            // At most 392 bytes are kept and the rest are skipped. Example: n = 400 reads 392
            // bytes and skips 8.
            const int32_t kept = n < kInfoBlockSize ? n : kInfoBlockSize;
            mIn.read(mFrame.infoBlock, kept, "12\n");
            if (n > kept) mIn.skip(n - kept, "x121\n");
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

namespace nexfile {

ReadLimits
readLimits()
{
    // Returns a copy taken under the lock, so callers never see a half-written value.
    std::lock_guard<std::mutex> lock(gLimitsMutex);
    return gLimits;
}

void
setReadLimits(const ReadLimits& limits)
{
    std::lock_guard<std::mutex> lock(gLimitsMutex);
    gLimits = limits;
}

} // namespace nexfile

int
CirrexFrameData::ImportNex(const char* path, bool noRetry, bool headerOnly)
{
    // The frame is reset before any check, so even a failed read leaves it cleared.
    reset(headerOnly);
    freeComprData();
    frameNumber = 0;
    if (path == nullptr || *path == '\0') {
        nex::setFailureReason("no source file name");
        return CacheIO::IO_NOT_FOUND;
    }

    FILE* file = openForReading(path, noRetry);
    if (file == nullptr) {
        nex::setFailureReasonf("cannot open %s: %s", path, std::strerror(errno));
        return CacheIO::IO_NOT_FOUND;
    }
    // The read is refused while another program holds the file locked for writing.
    if (!nex::platform::lockCacheFile(file, path, false)) {
        std::fclose(file);
        nex::setFailureReasonf("cannot read %s: another program keeps it locked for writing", path);
        return CacheIO::IO_NOT_FOUND;
    }
    // Tells the exception handlers whether the file still has to be closed.
    bool open = true;
    try {
        // The file size is taken from the end position and bounds every later read.
        if (fseeko(file, 0, SEEK_END) != 0) NexReader::fail("Failed to seek to EOF!\n");
        const int64_t size = ftello(file);
        if (size < 0) NexReader::fail("Failed to seek to EOF!\n");
        NexReader in(file, size);

        // 1) The footer: magic, version, data offset.
        in.seek(-8, SEEK_END, "Failed while seeking to nexa2 magic!\n");
        char magic[8];
        in.read(magic, 8, "Failed reading nexa2 magic!\n");
        if (std::memcmp(magic, kFooterMagic, 8) != 0) {
            report("Failed reading the nexa2 file footer!\nThe file is damaged, incomplete or in unsupported "
                   "file format.\nIf the file was saved by Cirrex 2.2 or older, please simulate the scene "
                   "again, but note that the results may differ.\n");
            nex::platform::closeCacheFile(file, path);
            nex::setFailureReasonf("%s has no nex footer: it is damaged, incomplete or of an older format", path);
            return CacheIO::IO_NO_FOOTER;
        }
        // The version sits just before the magic, 12 bytes from the end, in every version.
        in.seek(-12, SEEK_END, "Failed to seek to nexa2 version!\n");
        fileVersion = in.get<int32_t>("Failed reading nexa2 version!\n");
        int64_t dataOffset = 0;
        if (fileVersion >= kVersionInt64Sizes) {
            // Version 4 and later keep an int64 offset 20 bytes from the end; older files keep an
            // int32 offset 16 bytes from the end.
            in.seek(-20, SEEK_END, "Failed seeking to marker chunk!\n");
            dataOffset = in.get<int64_t>("Failed reading nexa2 data offset!\n");
        } else {
            in.seek(-16, SEEK_END, "Failed seeking to marker chunk!\n");
            dataOffset = in.get<int32_t>("Failed reading nexa2 data offset!\n");
            // A negative old-style offset returns IO_NOT_FOUND rather than IO_BROKEN.
            if (dataOffset < 0) {
                nex::platform::closeCacheFile(file, path);
                nex::setFailureReasonf("%s is damaged: its data offset is negative", path);
                return CacheIO::IO_NOT_FOUND;
            }
        }
        // Example: a 1000-byte file ends its chunk area at 980 for version 5 and at 984 for
        // version 3.
        const int64_t chunkAreaEnd = size - (fileVersion >= kVersionInt64Sizes ? kFooterSize : kOldFooterSize);
        // The offset has to leave room for the 4-byte marker word before the footer.
        if (dataOffset < 0 || dataOffset > chunkAreaEnd - 4) NexReader::fail("Failed seeking to marker chunk!\n");

        // 2) The chunk area, after the marker word.
        ImportContext context(*this, in, headerOnly, chunkAreaEnd);
        // The +4 steps over the marker word without checking its value.
        in.seek(dataOffset + 4, SEEK_SET, "Failed seeking to marker chunk!\n");
        context.readChunks();

        // 3) The header.
        in.seek(0, SEEK_SET, "[ERROR] No nexa header!\n");
        context.readHeader();
        // Cleared before the close, so a throw from here on cannot make the handler close the file
        // a second time.
        open = false;
        nex::platform::closeCacheFile(file, path);
    } catch (const nexfile::IOErrException&) {
        report("CirrexFrameData::ImportNex broken file. File is: %s\n", path);
        nex::setFailureReasonf("%s is damaged: it is cut short or holds values no writer gives", path);
        // Frees any grid payload read before the failure.
        freeComprData();
        if (open) nex::platform::closeCacheFile(file, path);
        return CacheIO::IO_BROKEN;
    } catch (const std::bad_alloc&) {
        report("CirrexFrameData::ImportNex bad memory allocation. File is: %s\n", path);
        nex::setFailureReasonf("not enough memory to read %s", path);
        freeComprData();
        if (open) nex::platform::closeCacheFile(file, path);
        return CacheIO::IO_BROKEN;
    }

    flags |= kFlagFromNex;
    if (headerOnly) {
        // A header-only read ends with a grid payload of one zero word in place of the file's
        // data.
        const int32_t zero = 0;
        setComprData(&zero, 1);
    }
    return CacheIO::IO_OK;
}
