/*
 * Converts between mapping lists and the "%d,%s;" text form, and copies the results into caller
 * buffers. Composing then parsing gives back each channel and name when no name contains ';'.
 * Scales are not carried by the text. The two buffer exports build or parse a list first, then
 * apply copyToCallerBuffer, which truncates at the buffer size and reports whether the whole text
 * fitted.
 */
#include "core/channels/MappingString.h"

#include <climits>
#include <cstring>

namespace CacheIO {
namespace {

inline bool
isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// atoi over [p, end): leading blanks, optional sign, digits up to the first non-digit.
/// Saturates instead of overflowing.
int32_t
channelOf(const char* p, const char* end)
{
    while (p < end && isBlank(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        // Accumulation stops once v exceeds INT_MAX + 1, so the int64 never overflows; further
        // digits are consumed but ignored. The +1 lets "-2147483648" reach INT_MIN exactly.
        // "99999999999" saturates to INT_MAX.
        if (v <= static_cast<int64_t>(INT_MAX) + 1) v = v * 10 + (*p - '0');
        ++p;
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(v);
}

} // namespace

int
parseMappingString(const char* text, GridMappingList& out)
{
    if (text == nullptr) return 1;
    const char* p = text;
    while (*p != '\0') {
        // The ',' is searched in all the remaining text, not only up to the next ';'.
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr) break; // a trailing piece without a name
        GridMapping m;
        m.channel = channelOf(p, comma);
        m.scale = 1.0f;
        const char* name = comma + 1;
        const char* semicolon = std::strchr(name, ';');
        // A last entry without ';' takes the whole rest of the text as its name.
        const char* nameEnd = semicolon != nullptr ? semicolon : name + std::strlen(name);
        m.name.assign(name, static_cast<int32_t>(nameEnd - name));
        out.append(m);
        // A text ending in ';' moves p onto its terminator, and the loop condition ends the parse.
        if (semicolon == nullptr) break;
        p = semicolon + 1;
    }
    return 1;
}

int
composeMappingString(const GridMappingList& list, CIRUtils::CirString& out)
{
    // Cleared first, so the result replaces out instead of extending it.
    out = "";
    CIRUtils::CirString entry;
    for (const GridMapping& m : list) {
        // Only channel and name are written; any scale other than 1 is lost in the text.
        entry.format("%d,%s;", m.channel, m.name.c_str());
        out.append(entry);
    }
    return 1;
}

CIRUtils::CirString
nativeDefaultMappingString()
{
    CIRUtils::CirString out;
    composeMappingString(defaultNativeMappings(), out);
    return out;
}

int
copyToCallerBuffer(const char* text, char* buffer, int size)
{
    if (size <= 0 || buffer == nullptr) return 0;
    if (text == nullptr) text = "";
    const size_t length = std::strlen(text);
    // Example: the 10-character "2,density;" with size 8 copies "2,densi" and returns 0. With size
    // 11 it copies everything and returns 1.
    const size_t room = static_cast<size_t>(size) - 1;
    const size_t n = length < room ? length : room;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return length < static_cast<size_t>(size) ? 1 : 0;
}

int
composeChannelMappingsToBuffer(char* buffer, int bufferSize, const int* channels,
                               const char* const* names, int count)
{
    GridMappingList list;
    if (channels != nullptr && count > 0) {
        for (int i = 0; i < count; ++i) {
            GridMapping m;
            m.channel = channels[i];
            m.name = (names != nullptr && names[i] != nullptr) ? names[i] : "";
            list.append(m);
        }
    }
    CIRUtils::CirString text;
    composeMappingString(list, text);
    return copyToCallerBuffer(text.c_str(), buffer, bufferSize);
}

int
decomposeChannelMappingsString(int* channelOut, char* nameBuffer, int nameBufferSize,
                               const char* text, int index)
{
    GridMappingList list;
    parseMappingString(text, list);
    // The index is checked against the parsed entries, so out-of-range, negative or empty input
    // writes nothing.
    if (index < 0 || index >= list.size()) return -1;
    if (channelOut != nullptr) *channelOut = list[index].channel;
    return copyToCallerBuffer(list[index].name.c_str(), nameBuffer, nameBufferSize);
}

} // namespace CacheIO
