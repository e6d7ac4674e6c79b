// The include check of the layer table (layers.txt at the root of the tree).
//
// The static libraries of the core folders catch an upward call at link time, but a header
// that only declares (an interface, an inline function, a type) links whatever includes it;
// this check reads every #include "..." of the tree instead.
#ifndef NEX_TESTS_LAYERS_LAYERCHECK_H
#define NEX_TESTS_LAYERS_LAYERCHECK_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace nextest {

class LayerTable
{
public:
    /// Reads the table: one "folder: folders it builds on" per line, lowest first, "#" starts a
    /// comment. False, with error set, for a line without a colon, a folder listed twice, or a
    /// folder that builds on one not listed above it (which also rules out cycles).
    bool parse(const std::string& text, std::string& error);

    /// The folder of the table that holds path (relative to the root): the longest folder that
    /// is path itself or a leading part of it; empty when none is.
    std::string folderOf(const std::string& path) const;

    /// True when a file in folder `from` may include a header in folder `to`: its own folder,
    /// the folders it builds on and theirs, or anything for "*".
    bool allows(const std::string& from, const std::string& to) const;

    const std::vector<std::string>& folders() const { return mOrder; }

private:
    std::vector<std::string> mOrder;
    std::map<std::string, std::set<std::string>> mReach; ///< closure of "builds on"
    std::set<std::string> mEverything;                   ///< folders that build on "*"
};

struct IncludeViolation
{
    std::string file;   ///< relative to the root
    int line = 0;
    std::string header; ///< as written in the include
    std::string reason;
};

/// Checks every #include "..." of the C and C++ sources under root (build folders and hidden
/// folders aside) against the table. An include is taken relative to the root when its first
/// part names a folder of the root, else relative to the including file; one that names no
/// file of the tree (a system or library header) is not checked.
std::vector<IncludeViolation> checkIncludes(const std::string& root, const LayerTable& table);

/// "file:line: header: reason"
std::string describe(const IncludeViolation& v);

} // namespace nextest

#endif
