// The fuzz corpus of the nex reader, its regression inputs included, replayed with the
// properties the fuzz target checks.
#include "fuzz/importnex/ImportNexProperties.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>

namespace {

/// The reader's limits of the fuzz target for the life of a test.
class FuzzReadLimits
{
public:
    FuzzReadLimits() : mOld(nexfile::readLimits())
    {
        nexfile::ReadLimits limits = mOld;
        limits.maxParticlesPerGroup = nexfuzz::kMaxImportParticles;
        nexfile::setReadLimits(limits);
    }
    ~FuzzReadLimits() { nexfile::setReadLimits(mOld); }

private:
    nexfile::ReadLimits mOld;
};

TEST(NexReaderCorpus, everyInputKeepsTheFuzzPropertiesAndEverySeedReads)
{
    const std::string dir = std::string(NEX_SOURCE_DIR) + "/fuzz/corpus/importnex";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    FuzzReadLimits limits;
    nextest::TempDir out;
    nextest::OutputCapture quiet;
    int inputs = 0, regressions = 0;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] == '.') continue;
        const std::vector<unsigned char> input = nextest::readFileBytes(dir + "/" + name);
        bool read = false;
        EXPECT_EQ(nexfuzz::checkImportNexInput(input.data(), input.size(), out.file("copy.nex"), &read),
                  nexfuzz::IMPORT_OK)
            << name;
        // Regression inputs are what fuzzing found, read or not; the seeds are valid files.
        const bool regression = name.rfind("regression-", 0) == 0;
        if (!regression) {
            EXPECT_TRUE(read) << name << ": a seed is a valid file";
        }
        regressions += regression ? 1 : 0;
        ++inputs;
    }
    closedir(d);
    EXPECT_GE(inputs, 8);
    EXPECT_GE(regressions, 2);
}

} // namespace
