/*
 * Builds a reach set for each folder from the layer table and checks the quoted includes of a
 * source tree against it. parse reads the table from top to bottom and closes each folder's reach
 * over the folders listed before it, so allows needs only one set lookup. checkIncludes gathers
 * the sources in sorted order and maps each file, and each include it can resolve inside the tree,
 * to the longest enclosing table folder with folderOf. It then asks allows whether that edge is
 * permitted. describe turns one recorded violation into a line of text.
 */
#include "tests/layers/LayerCheck.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace nextest {
namespace {

std::string
trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r");
    // The length b - a + 1 keeps the last kept character: for "  ab ", a is 2, b is 3 and the
    // result is "ab".
    return s.substr(a, b - a + 1);
}

bool
isSource(const fs::path& p)
{
    // Built once on first use. The match is on the exact, case-sensitive extension with its dot,
    // so "x.cc" counts, while "x.CC" and a name without an extension do not.
    static const std::set<std::string> kExtensions = {".h", ".hh", ".hpp", ".inl", ".c", ".cc", ".cpp", ".cxx"};
    return kExtensions.count(p.extension().string()) != 0;
}

/// Top-level folders that hold outputs, not sources.
bool
isOutputFolder(const std::string& name)
{
    return name == "build" || name == "out" || name == "samples";
}

/// The header of an #include "..." line (spaces allowed around "#"); false for other lines.
bool
quotedInclude(const std::string& line, std::string& header)
{
    // Steps along the line through optional blanks, '#', optional blanks, the word include,
    // optional blanks, then a quoted name: "  #  include "high/I.h"" yields high/I.h, while an
    // angle-bracket include fails at the quote test.
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return false;
    i = line.find_first_not_of(" \t", i + 1);
    // compare with a count past the end just compares fewer characters, so a short line fails here
    // rather than reading out of range.
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return false;
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') return false;
    const size_t end = line.find('"', i + 1);
    if (end == std::string::npos) return false;
    header = line.substr(i + 1, end - i - 1);
    return !header.empty();
}

/// "a/./b/../c" -> "a/c", relative to the root; empty when it leaves the root.
std::string
normalise(const fs::path& p)
{
    // Normalisation is purely textual and touches no file: "mid/../high/I.h" becomes "high/I.h",
    // with '/' as the separator.
    const std::string s = p.lexically_normal().generic_string();
    // A result of "." (as from "a/.."), one starting with "..", or an absolute path lies outside
    // the root and gives the empty string that callers treat as unresolved.
    if (s.empty() || s == "." || s.rfind("..", 0) == 0 || fs::path(s).is_absolute()) return "";
    return s;
}

} // namespace

bool
LayerTable::parse(const std::string& text, std::string& error)
{
    mOrder.clear();
    mReach.clear();
    mEverything.clear();
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Everything from the first '#' is dropped before trimming, so comment lines and trailing
        // comments vanish, and a folder name cannot contain '#'.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        const std::string where = "line " + std::to_string(number) + ": ";
        if (colon == std::string::npos) {
            error = where + "no colon after the folder";
            return false;
        }
        const std::string folder = trim(line.substr(0, colon));
        if (folder.empty() || mReach.count(folder) != 0) {
            error = where + "folder '" + folder + "' missing or listed twice";
            return false;
        }
        std::set<std::string> reach;
        std::istringstream below(line.substr(colon + 1));
        for (std::string dep; below >> dep;) {
            // "*" only marks the folder for allows; it adds nothing to the reach set, and the
            // other words on the line are still checked.
            if (dep == "*") {
                mEverything.insert(folder);
                continue;
            }
            // Only earlier lines are in mReach, so a forward reference and a folder naming itself
            // ("low: low") both fail here, which keeps the relation free of cycles.
            const auto known = mReach.find(dep);
            if (known == mReach.end()) {
                error = where + "'" + folder + "' builds on '" + dep + "', which is not listed above it";
                return false;
            }
            reach.insert(dep);
            // Adding the dependency's own reach builds the closure in one pass: with "low:", "mid:
            // low" and "high: mid", high gets {mid, low}.
            reach.insert(known->second.begin(), known->second.end());
        }
        // A folder is not put in its own reach set; allows accepts from == to separately.
        mReach[folder] = reach;
        mOrder.push_back(folder);
    }
    return true;
}

std::string
LayerTable::folderOf(const std::string& path) const
{
    std::string best;
    for (const std::string& folder : mOrder) {
        // Either equal or a prefix followed by '/', so folder "low" holds "low/A.h" but not
        // "lowest/A.h".
        const bool inside = path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                                               path[folder.size()] == '/');
        // The longest match wins: "low/inner/C.cc" lies in both "low" and "low/inner" and gets
        // "low/inner"; an empty result means that no folder holds the path.
        if (inside && folder.size() > best.size()) best = folder;
    }
    return best;
}

bool
LayerTable::allows(const std::string& from, const std::string& to) const
{
    // A "*" folder may include from any folder. A nested folder is its own layer: "low/inner" may
    // not include from "low" unless the table lists it.
    if (from == to || mEverything.count(from) != 0) return true;
    const auto reach = mReach.find(from);
    return reach != mReach.end() && reach->second.count(to) != 0;
}

std::vector<IncludeViolation>
checkIncludes(const std::string& root, const LayerTable& table)
{
    std::vector<IncludeViolation> violations;
    std::vector<fs::path> files;
    const fs::path base(root);
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory()) {
            // Hidden folders are skipped at every depth, but output folders only directly under
            // the root, so a nested "build" is still scanned; disable_recursion_pending stops the
            // descent into this entry only.
            if (name[0] == '.' || (it.depth() == 0 && isOutputFolder(name))) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && isSource(it->path())) files.push_back(fs::relative(it->path(), base));
    }
    // Sorting fixes the order of the result, so violations come out grouped by file, in path
    // order.
    std::sort(files.begin(), files.end());

    for (const fs::path& file : files) {
        const std::string rel = file.generic_string();
        const std::string from = table.folderOf(rel);
        std::ifstream in(base / file);
        int number = 0;
        // Once a file is flagged as lying outside the table, its includes are no longer checked
        // against layers, though headers outside the table are still reported.
        bool reported = false;
        if (from.empty()) {
            // A line of 0 and an empty header mark a file-level violation; describe then leaves
            // out the header part.
            violations.push_back({rel, 0, "", "the file lies in no folder of the layer table"});
            reported = true;
        }
        for (std::string line; std::getline(in, line);) {
            ++number;
            std::string header;
            if (!quotedInclude(line, header)) continue;
            const fs::path written(header);
            std::string target;
            const std::string first = written.begin() != written.end() ? written.begin()->string() : "";
            // When that first component names a folder under the root, the include is taken from
            // the root: "low/B.h" with a folder low gives "low/B.h", whether or not the header
            // itself exists.
            if (!first.empty() && fs::is_directory(base / first)) {
                target = normalise(written);
            } else {
                // Otherwise it is tried beside the including file and kept only if that file
                // exists: "B.h" in low/A.h gives "low/B.h", while "zlib.h" in high/I.h gives the
                // absent "high/zlib.h" and is skipped.
                const std::string beside = normalise(file.parent_path() / written);
                if (!beside.empty() && fs::exists(base / beside)) target = beside;
            }
            if (target.empty()) continue; // a system or library header
            const std::string to = table.folderOf(target);
            if (to.empty()) {
                // The header resolves inside the tree but no table folder holds it; this is
                // reported even for "*" folders.
                violations.push_back({rel, number, header, "the header lies in no folder of the layer table"});
            } else if (!reported && !table.allows(from, to)) {
                violations.push_back({rel, number, header, from + " does not build on " + to});
            }
        }
    }
    return violations;
}

std::string
describe(const IncludeViolation& v)
{
    std::string s = v.file + ":" + std::to_string(v.line) + ": ";
    if (!v.header.empty()) s += "\"" + v.header + "\": ";
    return s + v.reason;
}

} // namespace nextest
