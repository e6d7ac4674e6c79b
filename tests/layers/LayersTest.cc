// The layer table of the tree and the check of every #include against it.
#include "tests/layers/LayerCheck.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using nextest::IncludeViolation;
using nextest::LayerTable;

namespace {

// Reads the whole file through its stream buffer; a file that cannot be opened gives an empty
// text.
std::string
readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void
writeText(const std::string& path, const std::string& text)
{
    // Parent folders are created first, so fixtures such as low/inner/C.cc can be written in any
    // order.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before the check
    // reads the file.
    std::ofstream(path) << text;
}

TEST(LayerTable, everyIncludeOfTheTreeStaysWithinItsLayers)
{
    LayerTable table;
    std::string error;
    // NEX_SOURCE_DIR is the root of the tree, supplied at build time; a table that fails to parse
    // stops the test with the parser's message.
    ASSERT_TRUE(table.parse(readText(std::string(NEX_SOURCE_DIR) + "/layers.txt"), error)) << error;
    const std::vector<IncludeViolation> violations = nextest::checkIncludes(NEX_SOURCE_DIR, table);
    // Each violation is its own failure, so one run lists all of them.
    for (const IncludeViolation& v : violations) ADD_FAILURE() << nextest::describe(v);
    EXPECT_TRUE(violations.empty());
}

TEST(LayerTable, coreFoldersFollowTheOrderOfTheLibraries)
{
    LayerTable table;
    std::string error;
    ASSERT_TRUE(table.parse(readText(std::string(NEX_SOURCE_DIR) + "/layers.txt"), error)) << error;
    // Edges the design depends on, both ways.
    struct Edge
    {
        const char* from;
        const char* to;
        bool allowed;
    };
    for (const Edge& e : {Edge{"core/frame", "core/api", true}, Edge{"core/frame", "core/particles", true},
                          Edge{"core/particles", "core/frame", false}, Edge{"core/frame", "core/load", false},
                          Edge{"core/frame", "core/channels", false}, Edge{"core/load", "core/channels", true},
                          Edge{"core/codec", "core/frame", false}, Edge{"core/platform", "core/util", false},
                          Edge{"loader", "vdb", false}, Edge{"loader", "core/blend", false},
                          Edge{"loader", "core/load", true}, Edge{"vdb", "converter", false},
                          Edge{"converter", "vdb", true}, Edge{"core/api", "core/platform", false}}) {
        EXPECT_EQ(table.allows(e.from, e.to), e.allowed) << e.from << " -> " << e.to;
    }
}

TEST(LayerTable, refusesTablesThatCannotBeLayers)
{
    struct Case
    {
        const char* name;
        const char* text;
    };
    // Each text breaks one rule of parse; "builds on itself" fails for the same reason as a later
    // folder, since low is not yet in the reach map while its own line is read.
    for (const Case& c : {Case{"no colon", "low\n"}, Case{"listed twice", "low:\nlow:\n"},
                          Case{"builds on a later folder", "low: high\nhigh:\n"},
                          Case{"builds on itself", "low: low\n"}, Case{"builds on an unknown folder", "low: elsewhere\n"}}) {
        LayerTable table;
        std::string error;
        EXPECT_FALSE(table.parse(c.text, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(LayerTable, findsUpwardIncludesInASmallTree)
{
    nextest::TempDir dir;
    const std::string root = dir.path();
    LayerTable table;
    std::string error;
    // low/inner is a folder of its own that builds on nothing, and all may include anything.
    ASSERT_TRUE(table.parse("low:\nlow/inner:\nmid: low\nhigh: mid\nall: *\n", error)) << error;

    struct File
    {
        const char* path;
        const char* text;
    };
    // The files cover an angle-bracket include (ignored), a spaced "#  include", a path through
    // "..", a header beside its includer, an unknown header, and folders the walk skips.
    for (const File& f : {
             File{"low/A.h", "#include <vector>\n#include \"low/B.h\"\n#include \"B.h\"\n"},
             File{"low/B.h", "// nothing\n"},
             // A header-only edge: links, but is upward.
             File{"low/Up.cc", "#include \"low/A.h\"\n  #  include \"high/I.h\"\n"},
             File{"low/inner/C.cc", "#include \"low/A.h\"\n"},
             File{"mid/M.cc", "#include \"low/A.h\"\n#include \"mid/../high/I.h\"\n"},
             File{"high/I.h", "#include \"mid/M.h\"\n#include \"low/B.h\"\n#include \"zlib.h\"\n"},
             File{"mid/M.h", ""},
             File{"all/T.cc", "#include \"high/I.h\"\n#include \"low/inner/C.h\"\n#include \"stray/S.h\"\n"},
             File{"low/inner/C.h", ""},
             File{"stray/S.h", ""},
             File{"stray/S.cc", "#include \"low/A.h\"\n"},
             File{"build/Generated.cc", "#include \"high/I.h\"\n"},
             File{".hidden/H.cc", "#include \"high/I.h\"\n"},
         }) {
        writeText(root + "/" + f.path, f.text);
    }

    std::vector<std::string> found;
    for (const IncludeViolation& v : nextest::checkIncludes(root, table)) found.push_back(nextest::describe(v));
    // The entries are sorted by file path. low/A.h, high/I.h and mid/M.h pass: "B.h" resolves
    // beside low/A.h, high reaches low through mid, and zlib.h names no file of the tree.
    // stray/S.cc gets only its file-level entry, since its include goes unchecked once the file is
    // flagged. build/ and .hidden/ are never read.
    const std::vector<std::string> expected = {
        "all/T.cc:3: \"stray/S.h\": the header lies in no folder of the layer table",
        "low/Up.cc:2: \"high/I.h\": low does not build on high",
        "low/inner/C.cc:1: \"low/A.h\": low/inner does not build on low",
        "mid/M.cc:2: \"mid/../high/I.h\": mid does not build on high",
        "stray/S.cc:0: the file lies in no folder of the layer table",
        "stray/S.h:0: the file lies in no folder of the layer table",
    };
    // Vector equality compares order as well as content.
    EXPECT_EQ(found, expected);
}

} // namespace
