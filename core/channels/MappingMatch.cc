/*
 * Decides whether a mapping name picks a grid, by a substring test followed by an axis-suffix
 * test, and reads the axis from the "(a)" suffix.
 */
#include "core/channels/MappingMatch.h"

#include <cstring>

namespace CacheIO {

namespace {

// 1, 2, 3 for x, y, z in either case; 0 otherwise.
int
axisOf(char c)
{
    switch (c) {
    case 'x': case 'X': return 1;
    case 'y': case 'Y': return 2;
    case 'z': case 'Z': return 3;
    default: return 0;
    }
}

} // namespace

bool
mappingSelects(const char* s, const char* n)
{
    if (s == nullptr || n == nullptr) {
        return false;
    }
    if (std::strstr(s, n) == nullptr) {
        return false;
    }
    if (std::strcmp(s, n) == 0) {
        return true;
    }
    const size_t len = std::strlen(s);
    // Example: "density" contains "dens" but is not equal to it, and s[5] is 't', so there is no
    // match. "vel(x)" has s[4] = 'x', so it selects "vel".
    return len >= 4 && axisOf(s[len - 2]) != 0;
}

int
mappingComponent(const char* s)
{
    const size_t len = s == nullptr ? 0 : std::strlen(s);
    // "vel(q)" reaches axisOf('q') and yields 0.
    if (len < 3 || s[len - 3] != '(') {
        return 1;
    }
    return axisOf(s[len - 2]);
}

} // namespace CacheIO
