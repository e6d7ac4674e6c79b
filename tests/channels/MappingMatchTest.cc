// Which grid a mapping name selects and which component it reads.
#include "core/channels/MappingMatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MappingMatch, SelectionByName)
{
    struct Case { const char* s; const char* n; bool selects; };
    const Case cases[] = {
        {"density", "density", true},
        {"vel(x)", "vel", true},
        {"vel(z)", "vel", true},
        {"velocity(Y)", "velocity", true}, // axis letter in either case
        {"vel.x", "vel", false},           // next-to-last is '.': a scalar "vel.x" only
        {"vel.x", "vel.x", true},
        {"vel", "vel.x", false},           // the grid name must occur in the mapping name
        {"density", "Density", false},     // the substring test is case-sensitive
        {"temp", "temperature", false},
        {"heat", "he", false},             // a substring alone is not enough
        {"vel(q)", "vel", false},
        {"ab(x)", "b", true},              // substring and an axis suffix: selected, as the rule says
        {"x()", "x", false},               // shorter than four characters
        {nullptr, "vel", false},
        {"vel(x)", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.s ? c.s : "(null)") + " / " + (c.n ? c.n : "(null)"));
        EXPECT_EQ(CacheIO::mappingSelects(c.s, c.n), c.selects);
    }
}

TEST(MappingMatch, ComponentOfTheMappingName)
{
    struct Case { const char* s; int component; };
    const Case cases[] = {
        {"vel(x)", 1}, {"vel(y)", 2}, {"vel(z)", 3},
        {"velocity(Y)", 2}, {"velocity(Z)", 3}, {"vel(X)", 1},
        {"density", 1}, {"vel.y", 1}, {"ab", 1}, {"", 1}, {nullptr, 1},
        {"vel(w)", 0}, {"vel(1)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s ? c.s : "(null)");
        EXPECT_EQ(CacheIO::mappingComponent(c.s), c.component);
    }
}

} // namespace
