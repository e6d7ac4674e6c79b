// libnexloader.so as a host sees it: loaded with dlopen, its functions looked up by their
// decorated names and declared from the interface tables, frames read through INex and
// ICirrexPrtGroup only. The core linked into this program writes the fixtures and reads
// them as the reference; the library keeps its own copy.
#include "core/api/ICirrexPrtGroup.h"
#include "core/api/INex.h"
#include "core/api/ThreadManager.h"
#include "tests/loader/LoaderFixtures.h"
#include "tests/loader/host/FrameDump.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

namespace {

using loadertest::NexFixtures;
using nextest::TempDir;

/// The exports, declared from the tables.
struct LoaderApi
{
    // The fields must stay function pointers in the order of kExportNames, because api fills this
    // struct as an array of void* slots by index.
    uint32_t (*version)();
    int (*initialize)(const char*, const char*, int);
    int (*initializeWithManager)(const char*, const char*, int, ZUtils::ThreadManager*);
    void (*finalize)();
    ZUtils::ThreadManager* (*createManager)();
    void (*destroyManager)(ZUtils::ThreadManager*);
    INex* (*open)(const char*);
    INex* (*openMaxVox)(const char*, int64_t, bool);
    INex* (*openWithMapping)(const char*, const char*);
    INex* (*openWithMappingMaxVox)(const char*, const char*, int64_t, bool);
    void (*release)(INex*);
    int (*compose)(char*, int, int*, const char**, int);
    int (*decompose)(int*, char*, int, const char*, int);
    int (*defaultMappings)(char*, int, const char*);
    int (*foreignChannelName)(char*, int, int*, const char*, int);
};

/// The decorated names, as the library's symbol table spells them.
const char* const kExportNames[] = {
    "_Z25CirrexSDKGetVersionNumberv",
    "_Z19initalizeNexaLoaderPKcS0_i",
    "_Z19initalizeNexaLoaderPKcS0_iPN6ZUtils13ThreadManagerE",
    "_Z18finalizeNexaLoaderv",
    "_Z26createDefaultThreadManagerv",
    "_Z27destroyDefaultThreadManagerPN6ZUtils13ThreadManagerE",
    "_Z7newINexPKc",
    "_Z13newINexMaxVoxPKclb",
    "_Z26newINexWithChannelsMappingPKcS0_",
    "_Z32newINexWithChannelsMappingMaxVoxPKcS0_lb",
    "_Z10deleteINexP4INex",
    "_Z31nexComposeChannelMappingsStringPciPiPPKci",
    "_Z33nexDecomposeChannelMappingsStringPiPciPKci",
    "_Z33nexGenerateDefaultChannelMappingsPciPKc",
    "_Z25nexGet3rdPartyChannelNamePciPiPKci",
};

void*
library()
{
    // Opened once per process and kept open. RTLD_NOW resolves every symbol at load time, and
    // RTLD_LOCAL keeps the library's symbols from resolving references of libraries loaded later.
    // A failed load stays null.
    static void* handle = dlopen(loadertest::loaderLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle;
}

const LoaderApi&
api()
{
    // Filled once, on the first call: slot i receives the address of kExportNames[i], and a name
    // the library lacks leaves its slot null.
    static LoaderApi a = [] {
        LoaderApi r;
        void** slots = reinterpret_cast<void**>(&r);
        for (size_t i = 0; i < sizeof(kExportNames) / sizeof(kExportNames[0]); ++i) {
            slots[i] = dlsym(library(), kExportNames[i]);
        }
        return r;
    }();
    return a;
}

std::string
dump(INex& frame)
{
    // Library frames and core references are dumped with the same group names, so equal dumps mean
    // equal frames as far as the dump shows.
    return framedump::dumpFrame(frame, {"sparks", "dust", "Sparks", ""});
}

/// Output lines of a command.
std::vector<std::string>
commandLines(const std::string& command)
{
    std::vector<std::string> lines;
    // The command runs through the shell, and a failed start gives no lines; an output line longer
    // than the buffer comes back split over several entries.
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), p) != nullptr) {
        std::string s(buffer);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        lines.push_back(s);
    }
    pclose(p);
    return lines;
}

/// A host's thread manager: the library's default manager underneath, every call counted.
class CountingManager : public ZUtils::ThreadManager
{
public:
    // The inner manager comes from the library itself, so constructing one loads the library; the
    // destructor hands it back through destroyManager.
    CountingManager() : inner(api().createManager()) {}
    ~CountingManager() { api().destroyManager(inner); }
    void terminateThreads(bool force) override { inner->terminateThreads(force); }
    int runThreads(int n, MTThreadProcedure* proc, ProgressCallback* progress, bool report) override
    {
        // Only runThreads and runProcedure are counted; the counter is atomic, so calls from
        // several threads are counted without a data race.
        ++calls;
        return inner->runThreads(n, proc, progress, report);
    }
    void setLowPriority(int flag) override { inner->setLowPriority(flag); }
    int runProcedure(ZUtils::ThreadProcedure* proc, int arg) override
    {
        ++calls;
        return inner->runProcedure(proc, arg);
    }
    void setStackSize(int bytes) override { inner->setStackSize(bytes); }
    int getThreadIndex() override { return inner->getThreadIndex(); }

    ZUtils::ThreadManager* inner;
    std::atomic<int> calls{0};
};

/// Reads every channel of a frame (decoding them).
void
readAllChannels(INex& frame)
{
    // The results are discarded; the calls are there to drive decoding work, which the plug-in
    // tests expect to reach the thread manager.
    for (int ch = 0; ch < 32; ++ch) frame.getChannelData(ch);
}

TEST(LoaderExports, everyExportIsFoundByItsDecoratedName)
{
    ASSERT_NE(library(), nullptr) << dlerror();
    for (const char* name : kExportNames) EXPECT_NE(dlsym(library(), name), nullptr) << name;
    // The version must equal the value pinned here exactly.
    EXPECT_EQ(api().version(), 0x31400u);
}

TEST(LoaderExports, theLibraryShowsOnlyItsExportsAndNeedsNoVdb)
{
    const std::string lib = loadertest::loaderLibraryPath();
    std::set<std::string> shown;
    // nm -D --defined-only lists the dynamic symbols the library defines, with the name as the
    // last word of each line; the set must equal the export list exactly, so any extra visible
    // symbol fails.
    for (const std::string& line : commandLines("nm -D --defined-only '" + lib + "'")) {
        const size_t space = line.rfind(' ');
        shown.insert(space == std::string::npos ? line : line.substr(space + 1));
    }
    const std::set<std::string> expected(std::begin(kExportNames), std::end(kExportNames));
    EXPECT_EQ(shown, expected);

    std::vector<std::string> needed = commandLines("readelf -d '" + lib + "'");
    int neededCount = 0;
    for (const std::string& line : needed) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        ++neededCount;
        // None of the library's dependencies may name one of these libraries.
        for (const char* foreign : {"openvdb", "tbb", "blosc", "boost", "hdf5", "Half", "Imath"}) {
            EXPECT_EQ(line.find(foreign), std::string::npos) << line;
        }
    }
    // At least one NEEDED entry must appear, so an empty or failed readelf run does not pass
    // silently.
    EXPECT_GT(neededCount, 0);
}

TEST(LoaderFrames, aFrameReadsAsTheCoreReadsIt)
{
    TempDir dir;
    NexFixtures files(dir.path());
    for (const std::string& path : {files.packedColour, files.plainColour}) {
        SCOPED_TRACE(path);
        // Each fixture is read both by the core in this program and by the library, and the two
        // dumps must match exactly.
        std::unique_ptr<CirrexFrameData> reference = loadertest::readWithCore(path);
        ASSERT_NE(reference, nullptr);
        INex* frame = api().open(path.c_str());
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(dump(*frame), dump(*reference));
        // Library frames are given back through its deleteINex and are never deleted here.
        api().release(frame);
    }
}

TEST(LoaderFrames, packedColourIsOnlyGivenUnpackedAndGroupsWithoutPositionsAreNotCounted)
{
    TempDir dir;
    NexFixtures files(dir.path());
    INex* frame = api().open(files.packedColour.c_str());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->getChannelData(18), nullptr);
    for (int ch : {7, 8, 9}) {
        EXPECT_EQ(frame->hasChannel(ch), 1) << ch;
        EXPECT_NE(frame->getChannelData(ch), nullptr) << ch;
    }
    // The fixture has two groups, but dust has no positions and is not counted; it can still be
    // found by name, with zero particles.
    EXPECT_EQ(frame->getParticleGroupsCount(), 1);
    ASSERT_NE(frame->getParticleGroup(0), nullptr);
    EXPECT_STREQ(frame->getParticleGroup(0)->getGroupName(), "sparks");
    // Indices outside the counted range, on either side, give null.
    EXPECT_EQ(frame->getParticleGroup(1), nullptr);
    EXPECT_EQ(frame->getParticleGroup(-1), nullptr);
    ICirrexPrtGroup* dust = frame->getParticleGroupByName("dust");
    ASSERT_NE(dust, nullptr);
    EXPECT_EQ(dust->getParticleCount(), 0);
    EXPECT_EQ(dust->hasChannel(3), 1);
    api().release(frame);
}

TEST(LoaderSharing, anUnchangedFileOpenedTwiceGivesOneFrameReleasedByTwoDeletes)
{
    TempDir dir;
    NexFixtures files(dir.path());
    INex* first = api().open(files.plainColour.c_str());
    INex* second = api().open(files.plainColour.c_str());
    ASSERT_NE(first, nullptr);
    // The library shares one frame for the same unchanged file, and each open must be matched by a
    // release.
    EXPECT_EQ(first, second);
    // The default mapping spelled out is the same mapping.
    char mapping[1024];
    // Spelling out the file's default mapping string gives the same shared frame as opening
    // without one.
    ASSERT_EQ(api().defaultMappings(mapping, sizeof(mapping), files.plainColour.c_str()), 1);
    INex* third = api().openWithMapping(files.plainColour.c_str(), mapping);
    EXPECT_EQ(third, first);
    INex* other = api().open(files.packedColour.c_str());
    EXPECT_NE(other, first);
    api().release(third);
    // After three opens and two releases, the first pointer still holds one reference and must
    // still answer.
    api().release(second);
    // Still held once: readable.
    int32_t r[3];
    EXPECT_EQ(first->getResolution(r), 28);
    api().release(first);
    api().release(other);
}

TEST(LoaderSharing, aChangedFileOrAnotherMappingGivesANewFrame)
{
    TempDir dir;
    NexFixtures files(dir.path());
    INex* before = api().open(files.plainColour.c_str());
    ASSERT_NE(before, nullptr);
    // A different mapping string for the same file gives a separate frame.
    INex* otherMapping = api().openWithMapping(files.plainColour.c_str(), "2,Smoke_cir;");
    ASSERT_NE(otherMapping, nullptr);
    EXPECT_NE(otherMapping, before);
    // Moving the modification time ten seconds later makes the file count as changed. The next
    // open gives a new frame, and the open after that shares it, which is why after is released
    // twice.
    ASSERT_TRUE(loadertest::touchLater(files.plainColour, 10));
    INex* after = api().open(files.plainColour.c_str());
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_EQ(api().open(files.plainColour.c_str()), after);
    api().release(after);
    api().release(after);
    api().release(otherMapping);
    api().release(before);
}

TEST(LoaderSharing, budgetAndHeaderOnlyFramesAreNeverSharedAndDeleteFreesThem)
{
    TempDir dir;
    NexFixtures files(dir.path());
    const char* path = files.plainColour.c_str();
    INex* shared = api().open(path);
    ASSERT_NE(shared, nullptr);
    std::set<INex*> frames{shared};
    // Budgets and header-only opens, with and without a mapping; the first two cases are
    // identical, to show that equal arguments still give separate frames.
    const struct
    {
        int64_t budget;
        bool headerOnly;
        bool withMapping;
    } cases[] = {{1000, false, false}, {1000, false, false}, {-1, true, false},
                 {1000, true, false},  {1000, false, true},  {-1, true, true}};
    std::vector<INex*> unshared;
    for (const auto& c : cases) {
        INex* f = c.withMapping ? api().openWithMappingMaxVox(path, "", c.budget, c.headerOnly)
                                : api().openMaxVox(path, c.budget, c.headerOnly);
        ASSERT_NE(f, nullptr) << c.budget << " " << c.headerOnly;
        int32_t r[3] = {0, 0, 0};
        f->getResolution(r);
        // 24 is the fixture's default nx, and header-only frames must report it too.
        EXPECT_EQ(r[0], 24);
        // Every frame must be new to the set, distinct from the shared frame and from every
        // earlier case.
        EXPECT_TRUE(frames.insert(f).second) << "shared: " << c.budget << " " << c.headerOnly;
        unshared.push_back(f);
    }
    // Freed by deleteINex: the leak checker of the sanitizer builds sees any left over.
    for (INex* f : unshared) api().release(f);
    api().release(shared);
    // Opening and deleting many keeps nothing.
    for (int i = 0; i < 20; ++i) api().release(api().openMaxVox(path, 1000, i % 2 == 0));
}

TEST(LoaderOpen, whatCannotBeReadGivesNullAndStrangePointersAreIgnored)
{
    TempDir dir;
    NexFixtures files(dir.path());
    const std::vector<unsigned char> bytes = nextest::readFileBytes(files.plainColour);
    // The first half of a valid frame, for the truncated case.
    const std::vector<unsigned char> half(bytes.begin(), bytes.begin() + bytes.size() / 2);
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("frame.txt"), bytes));
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("frame.vdb"), bytes));
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("frame.f3d"), bytes));
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("frame"), bytes));
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("cut.nex"), half));
    // Valid frame bytes under another extension or none, a cut file, a missing file, a directory
    // and an empty path: each must give null from both the plain and the header-only open.
    const std::string cases[] = {dir.file("frame.txt"), dir.file("frame.vdb"), dir.file("frame.f3d"),
                                 dir.file("frame"),     dir.file("cut.nex"),   dir.file("missing.nex"),
                                 dir.path(),            ""};
    for (const std::string& path : cases) {
        EXPECT_EQ(api().open(path.c_str()), nullptr) << path;
        EXPECT_EQ(api().openMaxVox(path.c_str(), 1000, true), nullptr) << path;
    }
    EXPECT_EQ(api().open(nullptr), nullptr);
    EXPECT_EQ(api().openWithMappingMaxVox(nullptr, nullptr, -1, false), nullptr);

    // Releasing null must be harmless.
    api().release(nullptr);
    // A frame of another copy of the core is not the library's: left alone.
    std::unique_ptr<CirrexFrameData> own = loadertest::readWithCore(files.plainColour);
    // A frame made by this program's copy of the core is offered to release; it must stay readable
    // afterwards and is then freed by its unique_ptr.
    api().release(own.get());
    int32_t r[3];
    EXPECT_EQ(own->getResolution(r), 28);
}

TEST(LoaderMappings, stringsAreComposedAndTakenApartInCallerBuffers)
{
    int channels[] = {2, 4};
    const char* names[] = {"density", "vel(x)"};
    char buffer[64];
    // 19 characters: whole with 20 bytes, cut to 18 with 19.
    EXPECT_EQ(api().compose(buffer, 20, channels, names, 2), 1);
    EXPECT_STREQ(buffer, "2,density;4,vel(x);");
    EXPECT_EQ(api().compose(buffer, 19, channels, names, 2), 0);
    EXPECT_STREQ(buffer, "2,density;4,vel(x)");
    int channel = -1;
    // Index 1 picks the second entry, channel 4 with the name vel(x); asking for index 1 of a
    // one-entry string gives -1.
    EXPECT_EQ(api().decompose(&channel, buffer, sizeof(buffer), "2,density;4,vel(x);", 1), 1);
    EXPECT_EQ(channel, 4);
    EXPECT_STREQ(buffer, "vel(x)");
    EXPECT_EQ(api().decompose(&channel, buffer, sizeof(buffer), "2,density;", 1), -1);

    // Nex caches hold no foreign names: the native default string, as for no pattern.
    TempDir dir;
    NexFixtures files(dir.path());
    char forNex[1024];
    char forNothing[1024];
    EXPECT_EQ(api().defaultMappings(forNex, sizeof(forNex), (dir.path() + "/fire_####.nex").c_str()), 1);
    EXPECT_EQ(api().defaultMappings(forNothing, sizeof(forNothing), ""), 1);
    EXPECT_STREQ(forNex, forNothing);
    EXPECT_EQ(std::string(forNex).rfind("1,Temperature_cir;2,Smoke_cir;", 0), 0u);
    int isVector = -5;
    // A Nex pattern has no foreign channel names: the call returns -1 and leaves the -5 sentinel
    // in isVector untouched.
    EXPECT_EQ(api().foreignChannelName(buffer, sizeof(buffer), &isVector, (dir.path() + "/fire_####.nex").c_str(), 0),
              -1);
    EXPECT_EQ(isVector, -5);
}

TEST(LoaderThreads, hostThreadsOpenReadAndDeleteTheSameAndDifferentFilesAtOnce)
{
    TempDir dir;
    // Larger fixtures give the threads more to decode; the expected dumps are made before any
    // thread starts and are only read afterwards.
    NexFixtures files(dir.path(), 32, 28, 36, 1500);
    const std::string paths[] = {files.packedColour, files.plainColour};
    std::string expected[2];
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<CirrexFrameData> reference = loadertest::readWithCore(paths[i]);
        ASSERT_NE(reference, nullptr);
        expected[i] = dump(*reference);
    }
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                // (t + round) % 2 puts two threads on each file in every round; rounds 2 and 5 of
                // each thread take the budget branch, and the others share frames.
                const int which = (t + round) % 2;
                // Every third open has a budget: a frame of its own.
                INex* f = round % 3 == 2 ? api().openMaxVox(paths[which].c_str(), 1 << 30, false)
                                         : api().open(paths[which].c_str());
                // Failures are counted instead of asserted inside the thread, and are checked
                // after every join.
                if (f == nullptr) {
                    ++failures;
                    continue;
                }
                if (dump(*f) != expected[which]) ++mismatches;
                api().release(f);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

// Plug-in binding, one process per case (bindings are made once per process).


std::string
pointerText(const void* p)
{
    char buffer[64];
    // The expected log text is built with this %p form of the pointer.
    std::snprintf(buffer, sizeof(buffer), "%p", p);
    return buffer;
}

TEST(LoaderPlugins, withoutPluginsTheHostManagerIsNotInstalled)
{
    TempDir dir;
    NexFixtures files(dir.path(), 64, 64, 64, 4000);
    CountingManager manager;
    // The temporary folder holds only the fixtures, so no plug-in becomes ready and the result is
    // 0; reading a 64-cube frame must then never call the host manager.
    EXPECT_EQ(api().initializeWithManager(dir.path().c_str(), "_cir", 0, &manager), 0);
    INex* frame = api().open(files.plainColour.c_str());
    ASSERT_NE(frame, nullptr);
    readAllChannels(*frame);
    api().release(frame);
    api().finalize();
    EXPECT_EQ(manager.calls.load(), 0);
}

TEST(LoaderPlugins, theHostManagerIsUsedAndHandedOverAfterInitialisationAndTakenBackAtTheEnd)
{
    TempDir dir;
    NexFixtures files(dir.path(), 64, 64, 64, 4000);
    const std::string log = dir.file("calls.log");
    // The log path goes into NEX_TEST_PLUGIN_LOG before initialising, and is unset at the end so
    // that it does not leak into later cases in the same process.
    setenv("NEX_TEST_PLUGIN_LOG", log.c_str(), 1);
    CountingManager manager;
    // 3 is the same result as the "both" case below.
    EXPECT_EQ(api().initializeWithManager(loadertest::pluginDir().c_str(), "ok", 0, &manager), 3);
    INex* frame = api().open(files.plainColour.c_str());
    ASSERT_NE(frame, nullptr);
    readAllChannels(*frame);
    api().release(frame);
    EXPECT_GT(manager.calls.load(), 0);
    // The address is taken as ThreadManager*, the pointer the library was given.
    const std::string handed = pointerText(static_cast<ZUtils::ThreadManager*>(&manager));
    // Both Initialize entries come before both SetThreadManager entries carrying that address;
    // finalize then appends one ReleaseThreadManager entry each, in the same plug-in order.
    EXPECT_EQ(nextest::readFileText(log), "f3d Initialize\nvdb Initialize\nf3d SetThreadManager " + handed +
                                "\nvdb SetThreadManager " + handed + "\n");
    api().finalize();
    EXPECT_EQ(nextest::readFileText(log), "f3d Initialize\nvdb Initialize\nf3d SetThreadManager " + handed +
                                "\nvdb SetThreadManager " + handed +
                                "\nf3d ReleaseThreadManager\nvdb ReleaseThreadManager\n");
    unsetenv("NEX_TEST_PLUGIN_LOG");
}

struct PluginCase
{
    const char* name;
    std::string dirs;     ///< "@" stands for the test plug-in directory
    const char* suffix;
    int bits;             ///< first form, and a second call of it
    int bitsWithManager;  ///< second form after a first form
};

std::string
expand(const std::string& dirs)
{
    std::string out;
    // Each '@' becomes pluginDir() and the rest is copied, so "/nonexistent/a/;x;@" keeps its ';'
    // separators and ends in the plug-in directory.
    for (char c : dirs) out += c == '@' ? loadertest::pluginDir() : std::string(1, c);
    return out;
}

// Lets gtest print a parameter by its name instead of its raw bytes.
void
PrintTo(const PluginCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoaderPluginBits : public ::testing::TestWithParam<PluginCase>
{
};

TEST_P(LoaderPluginBits, readyPluginsGiveTheirBits)
{
    const PluginCase& c = GetParam();
    const std::string dirs = expand(c.dirs);
    EXPECT_EQ(api().initialize(dirs.c_str(), c.suffix, 0), c.bits);
    // Bound once: a second call reports the same plug-ins ready, a failed one still not.
    EXPECT_EQ(api().initialize(dirs.c_str(), c.suffix, 0), c.bits);
    CountingManager manager;
    // After the plain form, the form with a manager returns bitsWithManager; for "reject" the
    // result drops from 3 to 0.
    EXPECT_EQ(api().initializeWithManager(dirs.c_str(), c.suffix, 0, &manager), c.bitsWithManager);
    // finalize runs before the manager is destroyed at the end of the scope.
    api().finalize();
}

// The name lambda turns each case's name into its test name, so the names must be unique and use
// only letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderPluginBits,
    ::testing::Values(PluginCase{"both", "@", "ok", 3, 3},
                      PluginCase{"directoryWithoutPlugins", "/nonexistent/dir", "ok", 0, 0},
                      PluginCase{"initializeFails", "@", "noinit", 0, 0},
                      PluginCase{"oneMissesAFunction", "@", "mixed", 2, 2},
                      PluginCase{"vdbOnlyAndIncomplete", "@", "incomplete", 0, 0},
                      PluginCase{"notALibrary", "@", "broken", 2, 2},
                      PluginCase{"oneRejectsTheManager", "@", "reject", 3, 0},
                      PluginCase{"laterDirectoryOfTheList", "/nonexistent/a/;x;@", "ok", 3, 3},
                      PluginCase{"unknownSuffix", "@", "nosuch", 0, 0}),
    [](const ::testing::TestParamInfo<PluginCase>& info) { return std::string(info.param.name); });

} // namespace
