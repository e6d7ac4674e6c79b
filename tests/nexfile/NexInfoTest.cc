// The nexinfo program, run as users run it, on a hand-built file: what it prints, the
// fingerprints of -hash (checked against our own decoding of the same file, derived
// channels included), the arrays of -raw, and its exit status on broken files.
#include "tests/nexfile/NexTestSupport.h"
#include "tools/common/Sha256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>

using namespace nextest;

namespace {

// Exit code and the two output streams of one nexinfo run; status stays -1 when the program did
// not exit normally, for example when a signal ended it.
struct ProgramRun
{
    int status = -1;
    std::string out;
    std::string err;
};

std::string
readText(const std::string& path)
{
    // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class NexInfoTest : public ::testing::Test
{
protected:
    // Runs nexinfo through the shell with stdout and stderr sent to files in the test directory,
    // which are overwritten on each call. args goes into the command unquoted, so callers wrap
    // paths with quoted().
    ProgramRun run(const std::string& args)
    {
        const std::string out = mDir.file("stdout.txt"), err = mDir.file("stderr.txt");
        const std::string command = std::string("'") + NEXINFO_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
        ProgramRun r;
        const int status = std::system(command.c_str());
        // Only after a normal exit is WEXITSTATUS meaningful.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readText(out);
        r.err = readText(err);
        return r;
    }

    std::string quoted(const std::string& path) { return "'" + path + "'"; }

    /// Velocity (so speed is derived), smoke, packed colour (so 7 to 9 are derived) and one
    /// particle group with positions and ages.
    std::string sampleFile()
    {
        // 5 x 4 x 3 = 60 voxels, so every stream and the packed colour hold n = 60 values.
        const int32_t res[3] = {5, 4, 3};
        const size_t n = 60;
        std::vector<uint32_t> packed(n);
        // Each packed word keeps only its low 24 bits; i = 2 gives 0x060A0E.
        for (size_t i = 0; i < n; ++i) packed[i] = static_cast<uint32_t>(i * 0x030507u) & 0xFFFFFFu;
        // Smoke goes in at 12 bits with delta order 1 and two zones, the velocities at 32 bits
        // with one zone.
        const std::vector<GridRecord> records = {{kChannelSmoke, stream1(ramp(n, 0, 1, 71), 12, 1, 2)},
                                                 {kChannelVelocityX, stream1(ramp(n, -1, 1, 72), 32, 1, 1)},
                                                 {kChannelVelocityY, stream1(ramp(n, -1, 1, 73), 32, 1, 1)},
                                                 {kChannelVelocityZ, stream1(ramp(n, 0, 2, 74), 32, 1, 1)},
                                                 {kChannelPackedColor, packedColourPayload(packed)}};
        // 7u shifted by kChannelVelocityX sets that bit and the next two.
        const uint32_t tag = (1u << kChannelSmoke) | (7u << kChannelVelocityX) | (1u << kChannelPackedColor);
        ByteWriter fields;
        // Tag 1 carries the tag word, tag 3 the grid and tag 4 the frame number 42 that the output
        // must show.
        fields.put<int32_t>(1).put<uint32_t>(tag).append(gridTag(res, records));
        fields.put<int32_t>(4).put<int32_t>(42);

        const std::vector<float> p = ramp(9, 0, 4, 75), age = ramp(3, 0, 1, 76);
        ByteWriter particles;
        // Chunk 1002: group count 1, the name, an int32 0, 3 particles, an int64 0 and 2 channel
        // entries.
        particles.put<int32_t>(1).str("sparks").put<int32_t>(0).put<int32_t>(3).put<int64_t>(0).put<int32_t>(2);
        // Each entry holds the channel, method 0, a byte count and the bytes: 9 position floats
        // are 3 particles x 3, or 36 bytes, and 3 ages take 12 bytes.
        particles.put<int32_t>(kParticlePosition).put<int32_t>(0).put<uint32_t>(36).raw(p.data(), 36);
        particles.put<int32_t>(kParticleAge).put<int32_t>(0).put<uint32_t>(12).raw(age.data(), 12);
        ByteWriter chunks;
        // Chunks use version 5 headers with int64 sizes, to match the version 5 footer written
        // below.
        putChunk(chunks, 5, 1000, groupsChunk({{"sparks", 3, 9, 0}}));
        chunks.put<int32_t>(100000);
        putChunk(chunks, 5, 1002, particles.bytes);
        const std::string path = mDir.file("sample.nex");
        EXPECT_TRUE(writeFileBytes(path, assembleFile(fields.bytes, chunks.bytes, 5)));
        return path;
    }

    TempDir mDir;
};

TEST_F(NexInfoTest, PrintsHeaderChannelsAndGroups)
{
    const ProgramRun r = run(quoted(sampleFile()));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* text : {"version:     5\n", "frame:       42\n", "resolution:  5 x 4 x 3\n", "Smoke_cir",
                             "VelocityZ_cir", "Speed", "ColorR_cir", "ColorB_cir", "particle groups: 1\n",
                             "sparks: 3 particles", " P ", " age "}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    // The packed colour is never reported as a channel of its own.
    EXPECT_EQ(r.out.find(" 18 "), std::string::npos);
}

TEST_F(NexInfoTest, JsonHasTheSameContent)
{
    const ProgramRun r = run("-json " + quoted(sampleFile()));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* text : {"\"version\": 5", "\"frame\": 42", "\"resolution\": [5, 4, 3]", "\"name\": \"Smoke_cir\"",
                             "\"id\": 3, \"name\": \"Speed\", \"decoded\": true", "\"name\": \"sparks\", \"count\": 3"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    // The output must start with the JSON object itself, with no text before it.
    EXPECT_EQ(r.out.front(), '{');
    // An independent parser decides whether the output is JSON: without one the check fails
    // rather than passing unseen (the set-up script installs python3).
    ASSERT_EQ(std::system("command -v python3 >/dev/null 2>&1"), 0) << "python3 is needed to parse the JSON";
    const std::string json = mDir.file("out.json");
    // The JSON reaches python3 through a file path, not through the shell command line.
    std::ofstream(json) << r.out;
    EXPECT_EQ(std::system(("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + quoted(json)).c_str()), 0)
        << r.out;
}

TEST_F(NexInfoTest, HashesAndRawArraysAreThoseOfTheDecodedData)
{
    const std::string path = sampleFile();
    const std::string rawDir = mDir.file("raw");
    const ProgramRun r = run("-json -hash -raw " + quoted(rawDir) + " " + quoted(path));
    ASSERT_EQ(r.status, 0) << r.err;

    // Fingerprints printed, by grid channel and by particle channel.
    std::map<int, std::string> grid, particle;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        // id + 6 and hash + 11 skip the keys found, leaving the channel number and the 64 hex
        // digits of the fingerprint.
        const size_t id = l.find("\"id\": "), hash = l.find("\"sha256\": \"");
        // Only lines with both an id and a sha256 hold fingerprints; those that also name a method
        // belong to particle channels, the rest to grid channels.
        if (id == std::string::npos || hash == std::string::npos) continue;
        (l.find("\"method\"") != std::string::npos ? particle : grid)[std::stoi(l.substr(id + 6))] =
            l.substr(hash + 11, 64);
    }

    // The test's own decoding of the same file is the reference for every fingerprint and raw
    // array.
    ReadOutcome ours = readNex(path);
    ASSERT_EQ(ours.result, 0);
    CirrexFrameData& f = *ours.frame;
    // Eight grid channels: smoke, speed derived from the velocity, the three velocity components
    // and three colours derived from the packed word.
    const std::vector<int> expectedGrid = {kChannelSmoke, kChannelSpeed, kChannelVelocityX, kChannelVelocityY,
                                           kChannelVelocityZ, kChannelColorR, kChannelColorG, kChannelColorB};
    EXPECT_EQ(grid.size(), expectedGrid.size()) << r.out;
    for (int ch : expectedGrid) {
        const std::vector<float> values = channelValues(f, ch);
        // 60 floats each, so every raw file must hold 240 bytes.
        ASSERT_EQ(values.size(), 60u) << ch;
        EXPECT_EQ(grid[ch], nextools::sha256Hex(values.data(), values.size() * 4)) << ch;
        const Bytes raw = readFileBytes(rawDir + "/channel_" + std::to_string(ch) + ".f32");
        ASSERT_EQ(raw.size(), 240u) << ch;
        EXPECT_EQ(std::memcmp(raw.data(), values.data(), 240), 0) << ch;
    }
    // Only position and age carry particle fingerprints.
    EXPECT_EQ(particle.size(), 2u);
    for (int ch : {kParticlePosition, kParticleAge}) {
        const Bytes data = particleBytes(f.groups[0], ch);
        EXPECT_EQ(particle[ch], nextools::sha256Hex(data.data(), data.size())) << ch;
        EXPECT_EQ(readFileBytes(rawDir + "/group0_" + std::to_string(ch) + ".bin"), data) << ch;
    }
}

TEST_F(NexInfoTest, BrokenAndForeignInputFailsInAUsersWords)
{
    const Bytes good = readFileBytes(sampleFile());
    struct Case
    {
        const char* name;
        Bytes bytes; ///< empty with noFile: no file is written
        const char* message;
        bool noFile;
    };
    // Dropping 3 bytes cuts into the footer magic.
    Bytes cut(good.begin(), good.end() - 3);
    Bytes badHeader = good;
    // Breaks the "NEXA" magic at the start.
    badHeader[1] = 'X';
    // The smoke record (the first one) no longer holds a channel stream.
    Bytes badChannel = good;
    // "NEXA", tag 1 and its word, tag 3, the 12-byte resolution, the body word count, then the
    // first record's channel and word count add up to 40 bytes, which puts smokePayload on the
    // first two bytes of the smoke stream.
    const size_t smokePayload = 4 + 4 + 4 + 4 + 12 + 4 + 8;
    badChannel[smokePayload] = 0x77;
    badChannel[smokePayload + 1] = 0x77;
    const std::string text = "just some text\n";
    const Case cases[] = {
        {"noFooter.nex", cut, "a damaged nex file: no footer", false},
        {"noHeader.nex", badHeader, "a damaged nex file: it does not start with a nex header", false},
        {"undecodableChannel.nex", badChannel, "channel 2 of", false},
        {"text.nex", Bytes(text.begin(), text.end()), "text.nex: not a nex file: no footer", false},
        {"empty.nex", Bytes(), "empty.nex: not a nex file: it is empty", false},
        {"missing.nex", Bytes(), "missing.nex: No such file or directory", true},
        {"notes.txt", Bytes(text.begin(), text.end()), "not a cache file nexinfo reads", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mDir.file(c.name);
        // missing.nex is never written, so the program must report the system's own error for it.
        if (!c.noFile) {
            ASSERT_TRUE(writeFileBytes(path, c.bytes));
        }
        const ProgramRun r = run(quoted(path));
        // Every input that cannot be read gives exit status 1.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // No log lines of the reader, no advice to simulate again, no bare result numbers.
        for (const char* internal : {"[ERROR]", "Failed reading", "simulate", "(result", "ImportNex"}) {
            EXPECT_EQ(r.err.find(internal), std::string::npos) << internal << "\n" << r.err;
        }
    }
    // A directory is not taken for a file.
    const ProgramRun dir = run(quoted(mDir.path()));
    EXPECT_EQ(dir.status, 1);
    EXPECT_NE(dir.err.find("is a directory"), std::string::npos) << dir.err;
}

TEST_F(NexInfoTest, VerboseShowsTheReadersOwnMessages)
{
    const Bytes good = readFileBytes(sampleFile());
    Bytes cut(good.begin(), good.end() - 3);
    Bytes badHeader = good;
    badHeader[1] = 'X';
    // With -verbose the reader's log lines reach stderr; the previous test forbids them without
    // it.
    for (const auto& c : {std::make_pair(cut, "Failed reading the nexa2 file footer!"),
                          std::make_pair(badHeader, "[ERROR] No nexa header!")}) {
        const std::string path = mDir.file("broken.nex");
        ASSERT_TRUE(writeFileBytes(path, c.first));
        const ProgramRun r = run("-verbose " + quoted(path));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    }
}

TEST_F(NexInfoTest, BadCommandLinesAreRefused)
{
    // No file, -raw without its directory, an unknown option and two files are all refused with
    // status 2.
    for (const char* args : {"", "-raw", "-bogus x.nex", "a.nex b.nex"}) {
        SCOPED_TRACE(args);
        const ProgramRun r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: nexinfo"), std::string::npos);
    }
}

} // namespace
