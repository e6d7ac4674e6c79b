// Helpers shared by the frame and particle tests: a fixture with a real thread manager, and
// builders of the compressed records a reader would leave in a frame.
#ifndef NEX_TESTS_FRAME_FRAMETESTSUPPORT_H
#define NEX_TESTS_FRAME_FRAMETESTSUPPORT_H

#include "core/codec/SGCompressor.h"
#include "core/codec/Zip.h"
#include "core/frame/CirrexFrameData.h"
#include "core/threads/CirParallel.h"
#include "core/threads/ThreadCount.h"
#include "core/threads/WinThreadManager.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nextest {

/// Installs a thread manager as the global one for the duration of a test, with four jobs
/// per parallel object, so that parallel code really runs on several threads (even on a
/// machine of two processors). Releasing it at the end detaches every job object still alive.
class WithThreadManager : public ::testing::Test
{
protected:
    static constexpr int kJobs = 4;

    void SetUp() override
    {
        ASSERT_EQ(CIRUtils::globalThreadManager(), nullptr) << "an earlier test left one";
        ZUtils::setDefaultNumThreads(kJobs);
        mManager = std::make_unique<ZUtils::WinThreadManager>();
        CIRUtils::setGlobalThreadManager(mManager.get());
    }
    void TearDown() override
    {
        CIRUtils::releaseGlobalThreadManager();
        mManager.reset();
        ZUtils::setDefaultNumThreads(0);
    }

    std::unique_ptr<ZUtils::WinThreadManager> mManager;
};

/// The diagnostics of a capture, less the warning that every job object made without a
/// thread manager gives.
inline std::vector<std::string>
problems(const OutputCapture& capture)
{
    std::vector<std::string> out;
    for (const std::string& m : capture.diagnostics()) {
        if (m.rfind("[WARNING] Using CirParallel without a thread manager", 0) != 0) out.push_back(m);
    }
    return out;
}

/// A channel stream of the one-dimensional variant (bits 20 and more store the floats
/// as they are).
inline CIRUtils::ByteArray
encodeStream1(const std::vector<float>& values, int bits = 20)
{
    CIRUtils::SGCompressor<1> encoder(-1, nullptr, nullptr);
    CIRUtils::ChannelEncoding encoding;
    encoding.bits = bits;
    CIRUtils::ByteArray out;
    EXPECT_TRUE(encoder.compressChannel(values.data(), static_cast<int64_t>(values.size()), encoding, out));
    return out;
}

/// A channel stream of the three-dimensional variant over a box of dims.
inline CIRUtils::ByteArray
encodeStream3(const std::vector<float>& values, const int32_t dims[3], int bits = 20)
{
    CIRUtils::SGCompressor<3> encoder(-1, nullptr, nullptr);
    CIRUtils::ChannelEncoding encoding;
    encoding.bits = bits;
    CIRUtils::ByteArray out;
    EXPECT_TRUE(encoder.compressChannel3(values.data(), dims, encoding, out));
    return out;
}

/// A zlib stream of the given bytes.
inline CIRUtils::ByteArray
zipBytes(const void* data, int64_t size)
{
    CIRUtils::ByteArray out;
    EXPECT_TRUE(CIRUtils::zipDeflate(data, size, out));
    return out;
}

/// The words of a frame's compressed data: records of (identifier, length, payload).
class RecordList
{
public:
    /// A record whose payload is the given bytes, padded with zeros to whole words.
    RecordList& add(int32_t id, const void* bytes, int64_t size)
    {
        const int64_t words = (size + 3) / 4;
        mWords.push_back(id);
        mWords.push_back(static_cast<int32_t>(words));
        const size_t at = mWords.size();
        mWords.resize(at + static_cast<size_t>(words), 0);
        if (size > 0) std::memcpy(&mWords[at], bytes, static_cast<size_t>(size));
        return *this;
    }
    RecordList& add(int32_t id, const CIRUtils::ByteArray& payload)
    {
        return add(id, payload.data, payload.count);
    }
    /// The packed colour record: an int64 byte count, then that many bytes of zlib data.
    RecordList& addPackedColour(const std::vector<uint32_t>& words)
    {
        const CIRUtils::ByteArray z = zipBytes(words.data(), static_cast<int64_t>(words.size()) * 4);
        std::vector<char> payload(8 + static_cast<size_t>(z.count));
        const int64_t c = z.count;
        std::memcpy(payload.data(), &c, 8);
        std::memcpy(payload.data() + 8, z.data, static_cast<size_t>(z.count));
        return add(18, payload.data(), static_cast<int64_t>(payload.size()));
    }
    /// Raw words appended as they are (for damaged layouts).
    RecordList& words(std::initializer_list<int32_t> w)
    {
        for (int32_t word : w) mWords.push_back(word);
        return *this;
    }
    void installIn(CirrexFrameData& frame) const
    {
        ASSERT_TRUE(frame.setComprData(mWords.data(), static_cast<int32_t>(mWords.size())));
    }
    const std::vector<int32_t>& all() const { return mWords; }

private:
    std::vector<int32_t> mWords;
};

/// A frame of the given resolution as a nex reader leaves it (fileVersion 5 and later
/// decode with the one-dimensional variant).
inline std::unique_ptr<CirrexFrameData>
makeFrame(int nx, int ny, int nz, int32_t fileVersion = 6)
{
    auto frame = std::make_unique<CirrexFrameData>();
    frame->resolution[0] = nx;
    frame->resolution[1] = ny;
    frame->resolution[2] = nz;
    frame->fileVersion = fileVersion;
    return frame;
}

/// Fills a channel of a frame in memory with the given voxels (loaded, as a producer would).
inline void
fillChannel(CirrexFrameData& frame, int ch, const std::vector<float>& values)
{
    ChannelSlot& slot = frame.channelSlots[ch];
    ASSERT_TRUE(slot.makeDense(frame.resolution));
    ASSERT_EQ(slot.store->values.count, static_cast<int64_t>(values.size()));
    if (!values.empty()) std::memcpy(slot.store->values.data, values.data(), values.size() * 4);
    slot.loaded = true;
    frame.frameTag |= 1u << ch;
}

} // namespace nextest

#endif
