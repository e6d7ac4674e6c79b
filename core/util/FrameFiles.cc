#include "core/util/FrameFiles.h"

#include "core/platform/FileSystem.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace CIRUtils {
namespace {

inline bool
isSeparator(char c)
{
    return c == '/' || c == '\\';
}

inline bool
isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// Start of the file-name part: just after the last separator.
const char*
fileNamePart(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (isSeparator(*p)) name = p + 1;
    }
    return name;
}

struct Placeholder
{
    int length = 0;          ///< characters of the pattern it covers
    int width = 0;           ///< field width, at most kMaxFrameWidth
    bool zeroFill = false;
    bool isUnsigned = false; ///< the "%u" / "%U" conversions
};

/// Optional "0" flag, then optional digits: the width part shared by "<frame" and "%".
/// Returns the index after them.
int
parseWidth(const char* p, int i, Placeholder& ph)
{
    if (p[i] == '0') {
        ph.zeroFill = true;
        ++i;
    }
    int width = 0;
    while (isDigit(p[i])) {
        // Saturate instead of overflowing; anything above the cap is the cap.
        if (width <= kMaxFrameWidth) width = width * 10 + (p[i] - '0');
        ++i;
    }
    ph.width = width > kMaxFrameWidth ? kMaxFrameWidth : width;
    return i;
}

/// True when a placeholder starts at p (which must not be "%%"); fills ph.
bool
parsePlaceholder(const char* p, Placeholder& ph)
{
    ph = Placeholder();
    if (p[0] == '#') {
        int k = 0;
        while (p[k] == '#') ++k;
        ph.length = k;
        ph.width = k > kMaxFrameWidth ? kMaxFrameWidth : k;
        ph.zeroFill = true;
        return true;
    }
    if (p[0] == '<') {
        if (std::strncmp(p, "<frame", 6) != 0) return false;
        const int i = parseWidth(p, 6, ph);
        if (p[i] != '>') return false;
        ph.length = i + 1;
        return true;
    }
    if (p[0] == '%') {
        const int i = parseWidth(p, 1, ph);
        switch (p[i]) {
        case 'u':
        case 'U':
            ph.isUnsigned = true;
            // fall through
        case 'd':
        case 'i':
        case 'D':
        case 'I':
            ph.length = i + 1;
            return true;
        default:
            return false;
        }
    }
    return false;
}

/// Appends value as unsigned 32-bit decimal padded to width.
void
appendUnsigned(CirString& out, int32_t value, int width, bool zeroFill)
{
    if (value == INT_MIN) return;
    char digits[16];
    int n = 0;
    uint32_t v = static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) out.append(zeroFill ? '0' : ' ');
    while (n > 0) out.append(digits[--n]);
}

/// Parses [begin, end): an optional leading "-" and decimal digits, into a 32-bit value.
bool
parseFrameDigits(const char* begin, const char* end, int32_t& out)
{
    bool negative = false;
    if (begin < end && *begin == '-') {
        negative = true;
        ++begin;
    }
    if (begin == end) return false;
    int64_t v = 0;
    for (const char* p = begin; p < end; ++p) {
        if (!isDigit(*p)) return false;
        v = v * 10 + (*p - '0');
        if (v > static_cast<int64_t>(INT_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    out = static_cast<int32_t>(v);
    return true;
}

} // namespace

CirString
formatFrameNumber(int32_t value, int width, bool zeroPad)
{
    CirString out;
    if (value == INT_MIN) return out;
    if (width < 0) width = 0;
    if (width > kMaxFrameWidth) width = kMaxFrameWidth;
    const bool negative = value < 0;
    // INT_MIN is excluded above, so the magnitude fits.
    uint32_t magnitude = negative ? static_cast<uint32_t>(-static_cast<int64_t>(value))
                                  : static_cast<uint32_t>(value);
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int used = n + (negative ? 1 : 0);
    const int pad = width > used ? width - used : 0;
    if (zeroPad) {
        if (negative) out.append('-');
        for (int i = 0; i < pad; ++i) out.append('0');
    } else {
        for (int i = 0; i < pad; ++i) out.append(' ');
        if (negative) out.append('-');
    }
    while (n > 0) out.append(digits[--n]);
    return out;
}

CirString
expandFramePattern(const char* pattern, int32_t frame, const char* replacement)
{
    CirString out;
    if (pattern == nullptr) return out;
    const char* name = fileNamePart(pattern);
    out.assign(pattern, static_cast<int32_t>(name - pattern));

    CirString replace;
    if (frame == NO_FRAME && replacement != nullptr) {
        replace.assign(replacement, static_cast<int32_t>(::strnlen(replacement, kMaxFrameReplacement)));
    }

    const char* p = name;
    while (*p != '\0') {
        if (p[0] == '%' && p[1] == '%') {
            out.append("%%");
            p += 2;
            continue;
        }
        Placeholder ph;
        if (!parsePlaceholder(p, ph)) {
            out.append(*p++);
            continue;
        }
        if (frame == NO_FRAME) {
            out.append(replace);
        } else if (ph.isUnsigned) {
            appendUnsigned(out, frame, ph.width, ph.zeroFill);
        } else {
            out.append(formatFrameNumber(frame, ph.width, ph.zeroFill));
        }
        p += ph.length;
    }
    return out;
}

bool
hasFramePattern(const char* pattern)
{
    if (pattern == nullptr) return false;
    for (const char* p = pattern; *p != '\0';) {
        if (p[0] == '%' && p[1] == '%') {
            p += 2;
            continue;
        }
        Placeholder ph;
        if (parsePlaceholder(p, ph)) return true;
        ++p;
    }
    return false;
}

CirString
fileExtension(const char* path)
{
    CirString out;
    if (path == nullptr) return out;
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) return out;
    out = dot + 1;
    out.toLower();
    return out;
}

CirString
splitPath(const char* path, CirString* nameOut, bool stripSeparators)
{
    CirString dir;
    if (path == nullptr) {
        if (nameOut != nullptr) *nameOut = "";
        return dir;
    }
    const char* name = fileNamePart(path);
    if (nameOut != nullptr) *nameOut = name;
    int32_t n = static_cast<int32_t>(name - path);
    if (stripSeparators) {
        while (n > 0 && isSeparator(path[n - 1])) --n;
    }
    dir.assign(path, n);
    return dir;
}

int32_t
frameNumberFromName(const char* path)
{
    if (path == nullptr) return NO_FRAME;
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) return NO_FRAME;
    for (const char* p = dot + 1; *p != '\0'; ++p) {
        if (isSeparator(*p)) return NO_FRAME;
    }
    const char* p = dot;
    // Back over the non-digits between the number and the extension.
    while (p > path && !isDigit(p[-1])) {
        if (isSeparator(p[-1])) return NO_FRAME;
        --p;
    }
    if (p == path) return NO_FRAME;
    const char* end = p;
    while (p > path && isDigit(p[-1])) --p;
    if (p > path && p[-1] == '-') --p;
    int32_t value = 0;
    return parseFrameDigits(p, end, value) ? value : NO_FRAME;
}

int32_t
matchFrameNumber(const char* fileName, const char* wildcardName)
{
    if (fileName == nullptr || wildcardName == nullptr) return NO_FRAME;
    const char* fileDot = std::strrchr(fileName, '.');
    const char* wildDot = std::strrchr(wildcardName, '.');
    if (fileDot == nullptr || wildDot == nullptr) return NO_FRAME;

    // Signed positions: -1 is "before the start".
    const char* f = fileName;
    const char* w = wildcardName;
    ptrdiff_t i = fileDot - fileName - 1;
    ptrdiff_t j = wildDot - wildcardName - 1;
    int32_t result = NO_FRAME;
    bool sawStar = false;
    while (i >= 0 && j >= 0) {
        const char fc = f[i];
        const char wc = w[j];
        if (isSeparator(fc) && isSeparator(wc)) break;
        if (isDigit(fc) && wc == '*') {
            const ptrdiff_t end = i + 1;
            while (i >= 0 && isDigit(f[i])) --i;
            ptrdiff_t start = i + 1;
            if (i >= 0 && f[i] == '-') {
                // A "-" written in the pattern itself just before the placeholder
                // ("cache-####") belongs to the pattern, not to the number; only a second
                // "-" before it is a sign ("cache--0007" is frame -7).
                const bool patternDash = j > 0 && w[j - 1] == '-';
                if (!patternDash || (i > 0 && f[i - 1] == '-')) {
                    start = i;
                    --i;
                }
            }
            int32_t value = 0;
            if (!parseFrameDigits(f + start, f + end, value)) return NO_FRAME;
            if (sawStar && value != result) return NO_FRAME;
            result = value;
            sawStar = true;
            --j;
            continue;
        }
        if (fc != wc) return NO_FRAME;
        --i;
        --j;
    }
    return result;
}

CirArray<CirString>
listFiles(const char* wildcardPath)
{
    CirArray<CirString> out;
    if (wildcardPath == nullptr) return out;
    CirString name;
    const CirString dir = splitPath(wildcardPath, &name, false);

    std::vector<std::string> entries;
    if (!nex::platform::listDirectory(dir.c_str(), entries)) return out;
    std::vector<const std::string*> matched;
    for (const std::string& e : entries) {
        if (nex::platform::wildcardMatch(name.c_str(), e.c_str())) matched.push_back(&e);
    }
    // Callers take the first of equally good files, so the order must not depend on the
    // file system: byte order of the names.
    std::sort(matched.begin(), matched.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    if (!out.setSize(static_cast<int>(matched.size()), nullptr, true)) return out;
    for (size_t k = 0; k < matched.size(); ++k) {
        CirString& path = out[static_cast<int>(k)];
        path = dir;
        path.append(matched[k]->c_str());
    }
    return out;
}

bool
makeDirectories(const char* path)
{
    if (path == nullptr) return false;
    const size_t length = std::strlen(path);
    if (length > static_cast<size_t>(nex::platform::kMaxPathLength)) return false;
    std::string work(path, length);
    for (char& c : work) {
        if (c == '\\') c = '/';
    }
    // A leading "/" is the root, never a directory to create.
    size_t pos = 0;
    while (pos < work.size() && work[pos] == '/') ++pos;

    size_t lastSeparator = std::string::npos;
    for (; pos < work.size(); ++pos) {
        if (work[pos] != '/') continue;
        lastSeparator = pos;
        const std::string part = work.substr(0, pos + 1);
        // Existing directories, and places we may not write to on the way down (a parent
        // that exists but is not ours), are not errors; whether the whole path exists is
        // checked once at the end.
        if (nex::platform::createDirectory(part.c_str()) ==
            nex::platform::CreateDirectoryResult::InvalidName) {
            return false;
        }
    }
    if (lastSeparator == std::string::npos) return true;
    return nex::platform::isDirectory(work.substr(0, lastSeparator + 1).c_str());
}

int64_t
fileModificationTime(const char* path)
{
    return nex::platform::modificationTime(path);
}

} // namespace CIRUtils
