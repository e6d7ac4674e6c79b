// The channel name tables and the default mappings made from the names found in foreign
// files. Each table is checked name by name against an independent copy, so that a typo,
// a swapped axis or a lost row shows; the fallback rules are checked on small found lists.
#include "core/channels/ChannelNames.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

using CacheIO::AvailableChannelList;
using CacheIO::AvailableChannels;
using CacheIO::GridMappingList;

namespace {

using Pairs = std::vector<std::pair<std::string, int>>;

// Builds a found-channel list in the given order from name and flag pairs; the int becomes
// isVectorComponent, and the cases here use 0 for a scalar grid and 1 for one component of a
// vector grid.
AvailableChannelList
found(std::initializer_list<std::pair<const char*, int>> names)
{
    AvailableChannelList list;
    for (const auto& n : names) {
        AvailableChannels c;
        c.name = n.first;
        c.isVectorComponent = static_cast<uint8_t>(n.second);
        list.append(c);
    }
    return list;
}

// Flattens mappings into (name, channel) pairs in list order so whole lists can be compared with
// EXPECT_EQ.
Pairs
pairsOf(const GridMappingList& list)
{
    Pairs out;
    for (const CacheIO::GridMapping& m : list) {
        out.emplace_back(m.name.c_str(), m.channel);
        // Every default mapping must carry unit scale; a wrong scale is reported under its name
        // but the pair is still collected, so the list comparison goes on.
        EXPECT_EQ(m.scale, 1.0f) << m.name.c_str();
    }
    return out;
}

// Order matters: defaultNativeMappings is compared entry by entry against this table, and the
// channel numbers left out here (0, 3, 11 to 13, 18) are the gaps probed for null below.
const Pairs kNative = {
    {"Temperature_cir", 1},      {"Smoke_cir", 2},           {"VelocityX_cir", 4},
    {"VelocityY_cir", 5},        {"VelocityZ_cir", 6},       {"ColorR_cir", 7},
    {"ColorG_cir", 8},           {"ColorB_cir", 9},          {"Fuel_cir", 10},
    {"WaveletEnergy_cir", 14},   {"WaveletU_cir", 19},       {"WaveletV_cir", 20},
    {"WaveletW_cir", 21},        {"AdvectionOriginX_cir", 15}, {"AdvectionOriginY_cir", 16},
    {"AdvectionOriginZ_cir", 17},
};

// The foreign names grouped by channel.
const Pairs kVDBForeign = {
    {"density", 2},       {"Smoke", 2},
    {"temperature", 1},   {"fluid_density", 1}, {"surface", 1}, {"Temperature", 1},
    {"particle_count_per_cell", 1},
    {"vel.x", 4}, {"vel(x)", 4}, {"V(x)", 4}, {"velocity_x", 4}, {"VelocitiesX", 4},
    {"vel.y", 5}, {"vel(y)", 5}, {"V(y)", 5}, {"velocity_y", 5}, {"VelocitiesZ", 5},
    {"vel.z", 6}, {"vel(z)", 6}, {"V(z)", 6}, {"velocity_z", 6}, {"VelocitiesY", 6},
    {"color(x)", 7}, {"Cd(x)", 7}, {"Cd.x", 7}, {"ColorR", 7}, {"rest.x", 7},
    {"color(y)", 8}, {"Cd(y)", 8}, {"Cd.y", 8}, {"ColorG", 8}, {"rest.y", 8},
    {"color(z)", 9}, {"Cd(z)", 9}, {"Cd.z", 9}, {"ColorB", 9}, {"rest.z", 9},
    {"FireFuel", 10}, {"fuel", 10},
};

// Unlike the VDB table, this one lists "Density" and has no native _cir names, which is why the
// VDB test prepends kNative and this one does not.
const Pairs kF3D = {
    {"density", 2}, {"Smoke", 2}, {"Density", 2},
    {"fuel", 10}, {"FireFuel", 10},
    {"temperature", 1}, {"Temperature", 1}, {"particle_count_per_cell", 1},
    {"v_mac(x)", 4}, {"velocity(x)", 4}, {"fluid_velocity(x)", 4}, {"Velocity(x)", 4}, {"VelocitiesZ", 4},
    {"v_mac(y)", 5}, {"velocity(Y)", 5}, {"velocity(y)", 5}, {"fluid_velocity(y)", 5}, {"Velocity(y)", 5}, {"VelocitiesY", 5},
    {"v_mac(z)", 6}, {"velocity(Z)", 6}, {"velocity(z)", 6}, {"fluid_velocity(z)", 6}, {"Velocity(z)", 6}, {"VelocitiesX", 6},
    {"ColorR", 7}, {"TextureCoord(x)", 7},
    {"ColorG", 8}, {"TextureCoord(y)", 8},
    {"ColorB", 9}, {"TextureCoord(z)", 9},
};

TEST(NativeNames, defaultListIsTheSixteenNamesInTableOrder)
{
    EXPECT_EQ(pairsOf(CacheIO::defaultNativeMappings()), kNative);
    // ASSERT rather than EXPECT, so the loop below never indexes kNativeChannelNames past its end
    // when the counts differ.
    ASSERT_EQ(static_cast<int>(kNative.size()), CacheIO::kNativeChannelCount);
    for (int i = 0; i < CacheIO::kNativeChannelCount; ++i) {
        EXPECT_EQ(kNative[i].first, CacheIO::kNativeChannelNames[i].name);
        EXPECT_EQ(kNative[i].second, CacheIO::kNativeChannelNames[i].channel);
    }
}

TEST(NativeNames, channelsWithoutANameGiveNull)
{
    for (const auto& n : kNative) EXPECT_STREQ(CacheIO::nativeChannelName(n.second), n.first.c_str());
    // Out-of-range numbers on both sides (-1, 32) and holes inside the range must all give nullptr
    // rather than a neighbouring name.
    for (int channel : {-1, 0, 3, 11, 12, 13, 18, 22, 31, 32}) {
        EXPECT_EQ(CacheIO::nativeChannelName(channel), nullptr) << channel;
    }
}

// Each name is offered alone as a scalar; getting back exactly one pair shows it matched and that
// no Smoke fallback was added beside it.
TEST(DefaultMappings, everyTableNameMapsToItsChannel)
{
    Pairs vdb = kNative;
    vdb.insert(vdb.end(), kVDBForeign.begin(), kVDBForeign.end());
    for (const auto& n : vdb) {
        EXPECT_EQ(pairsOf(CacheIO::defaultVDBMappings(found({{n.first.c_str(), 0}}))), (Pairs{n}))
            << "VDB " << n.first;
    }
    for (const auto& n : kF3D) {
        EXPECT_EQ(pairsOf(CacheIO::defaultF3DMappings(found({{n.first.c_str(), 0}}))), (Pairs{n}))
            << "Field3D " << n.first;
    }
}

TEST(DefaultMappings, namesCompareExactly)
{
    // Each name is unknown to the table it is offered to; as the only scalar name it becomes
    // the Smoke fallback, which shows it was not matched.
    const char* vdbUnknown[] = {"Density", "density ", "densit", "densityX", "VEL(X)", "vel(X)",
                                "smoke_cir", "Smoke_ci", ""};
    // The empty name is included too; it is expected back under channel 2 like any other unmatched
    // scalar.
    for (const char* name : vdbUnknown) {
        EXPECT_EQ(pairsOf(CacheIO::defaultVDBMappings(found({{name, 0}}))), (Pairs{{name, 2}})) << name;
    }
    const char* f3dUnknown[] = {"velocity(X)", "VELOCITY(y)", "Temperature_cir",
                                "vel(x)", "DENSITY"};
    for (const char* name : f3dUnknown) {
        EXPECT_EQ(pairsOf(CacheIO::defaultF3DMappings(found({{name, 0}}))), (Pairs{{name, 2}})) << name;
    }
    // The counterparts of the lists above: these strings are unknown to one table but held by the
    // other, so each maps to its own channel here.
    EXPECT_EQ(pairsOf(CacheIO::defaultF3DMappings(found({{"Density", 0}}))), (Pairs{{"Density", 2}}));
    EXPECT_EQ(pairsOf(CacheIO::defaultVDBMappings(found({{"Temperature_cir", 0}}))),
              (Pairs{{"Temperature_cir", 1}}));
    EXPECT_EQ(pairsOf(CacheIO::defaultF3DMappings(found({{"velocity(Y)", 0}}))),
              (Pairs{{"velocity(Y)", 5}}));
}

// One parameterised case: what labels the failure, field3d picks the Field3D builder over the VDB
// one, names carry the vector flag, and expected is in output order.
struct FallbackCase
{
    const char* what;
    bool field3d;
    std::vector<std::pair<const char*, int>> names;
    Pairs expected;
};

// gtest finds this overload by argument-dependent lookup and prints the label instead of the raw
// bytes of the struct.
void
PrintTo(const FallbackCase& c, std::ostream* os)
{
    *os << c.what;
}

class SmokeFallback : public ::testing::TestWithParam<FallbackCase>
{
};

TEST_P(SmokeFallback, givesChannelTwoToTheFirstUnmatchedScalarAtMostOnce)
{
    // Same construction as found(), repeated because the parameter holds a vector rather than an
    // initializer list.
    const FallbackCase& c = GetParam();
    AvailableChannelList list;
    for (const auto& n : c.names) {
        AvailableChannels a;
        a.name = n.first;
        a.isVectorComponent = static_cast<uint8_t>(n.second);
        list.append(a);
    }
    const GridMappingList m = c.field3d ? CacheIO::defaultF3DMappings(list) : CacheIO::defaultVDBMappings(list);
    EXPECT_EQ(pairsOf(m), c.expected) << c.what;
}

// Expected lists show the output order: table matches in input order, then the one fallback onto
// 2, then Mantaflow matches. In the Mantaflow case Cd(x) takes 7, heat falls back to 2, and only
// then color_g, velocity(x..z) and color_b are added; color_r is dropped because 7 is already
// filled. The fallback is settled only after every name has been scanned, so a density after alpha
// still keeps alpha out. Duplicate names are not merged.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmokeFallback,
    ::testing::Values(
        FallbackCase{"empty", false, {}, {}},
        FallbackCase{"density and Smoke both go to 2, no fallback", false,
                     {{"density", 0}, {"Smoke", 0}, {"flames", 0}},
                     {{"density", 2}, {"Smoke", 2}}},
        FallbackCase{"vector components are matched, none falls back", false,
                     {{"vel(x)", 1}, {"vel(y)", 1}, {"vel(z)", 1}},
                     {{"vel(x)", 4}, {"vel(y)", 5}, {"vel(z)", 6}}},
        FallbackCase{"unmatched vector components never fall back", false,
                     {{"force(x)", 1}, {"force(y)", 1}, {"heat", 0}},
                     {{"heat", 2}}},
        FallbackCase{"only the first unmatched scalar", false,
                     {{"alpha", 0}, {"temperature", 0}, {"beta", 0}},
                     {{"temperature", 1}, {"alpha", 2}}},
        FallbackCase{"a later name filling 2 stops the fallback", false,
                     {{"alpha", 0}, {"density", 0}},
                     {{"density", 2}}},
        FallbackCase{"Density is unknown to VDB and falls back", false,
                     {{"Density", 0}, {"temperature", 0}},
                     {{"temperature", 1}, {"Density", 2}}},
        FallbackCase{"matched names are no fallback candidates", false,
                     {{"vel.x", 0}, {"heat", 0}},
                     {{"vel.x", 4}, {"heat", 2}}},
        FallbackCase{"nothing more once 2 is filled", false,
                     {{"Smoke_cir", 0}, {"alpha", 0}, {"beta", 0}},
                     {{"Smoke_cir", 2}}},
        FallbackCase{"Field3D: the first unmatched scalar falls back", true,
                     {{"Velocities", 0}, {"heat", 0}},
                     {{"Velocities", 2}}},
        FallbackCase{"Field3D: every component of a vector velocity layer is matched", true,
                     {{"velocity(x)", 1}, {"velocity(y)", 1}, {"velocity(z)", 1}},
                     {{"velocity(x)", 4}, {"velocity(y)", 5}, {"velocity(z)", 6}}},
        FallbackCase{"Field3D: Density maps directly", true,
                     {{"Density", 0}, {"heat", 0}},
                     {{"Density", 2}}},
        FallbackCase{"Field3D: Temperature_cir is unknown", true,
                     {{"Temperature_cir", 0}, {"temperature", 0}},
                     {{"temperature", 1}, {"Temperature_cir", 2}}},
        FallbackCase{"Mantaflow names come last, only onto channels still unfilled, and never fall back", false,
                     {{"color_r", 0}, {"Cd(x)", 1}, {"color_g", 0}, {"velocity(x)", 1}, {"velocity(y)", 1},
                      {"velocity(z)", 1}, {"heat", 0}, {"color_b", 0}},
                     {{"Cd(x)", 7}, {"heat", 2}, {"color_g", 8}, {"velocity(x)", 4}, {"velocity(y)", 5},
                      {"velocity(z)", 6}, {"color_b", 9}}},
        FallbackCase{"a velocity(x) beside vel.x is not taken", false,
                     {{"velocity(x)", 1}, {"vel.x", 0}},
                     {{"vel.x", 4}}},
        FallbackCase{"duplicates are kept", false,
                     {{"density", 0}, {"density", 0}},
                     {{"density", 2}, {"density", 2}}}));

} // namespace
