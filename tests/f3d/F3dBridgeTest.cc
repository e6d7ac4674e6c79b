// The f3dbridge plug-in, bound by name from its directory as the converter binds it: frames
// filled from Field3D files of both containers (mapped layers into channels, resolution from
// the data window, voxel centres placed where Field3D puts them, frame tag bits, header-only
// reads, velocity scaling), the channels it lists, and failures as result codes.
#include "core/channels/ChannelNames.h"
#include "core/channels/Discovery.h"
#include "core/channels/Plugins.h"
#include "core/load/FrameLoader.h"
#include "core/frame/CirrexFrameData.h"
#include "core/threads/WinThreadManager.h"
#include "tests/f3d/F3dTestFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace f3dtest;

namespace {

enum class Flavour { kHdf5, kOgawa };
constexpr Flavour kFlavours[] = {Flavour::kHdf5, Flavour::kOgawa};

const char*
flavourName(Flavour f)
{
    return f == Flavour::kHdf5 ? "HDF5" : "Ogawa";
}

bool
write(Flavour flavour, const std::string& path, const FileDesc& desc)
{
    return flavour == Flavour::kHdf5 ? writeHdf5(path, desc) : writeOgawa(path, desc);
}

/// Exact in half for the indices used here.
double
ramp(int i, int j, int k, int c)
{
    // Every value is a multiple of 0.25 plus 16 per component. Even at the extents' far corner it
    // is only 0.25·(9 + 24 + 35) + 32 = 49, far below 512, up to which half still resolves steps
    // of 0.25. So half, float and double layers read back identical values.
    return 0.25 * (i + 3 * j + 5 * k) + 16 * c;
}

LayerDesc
layerOf(const char* name, FieldKind kind, ValueType type, int components)
{
    LayerDesc layer;
    layer.name = name;
    layer.kind = kind;
    layer.type = type;
    // MAC layers always carry three components whatever the caller passes, so the components
    // argument matters only for the other kinds.
    layer.components = kind == FieldKind::kMac ? 3 : components;
    // The extents span 14 x 12 x 10 voxels (-4 to 9, -3 to 8, -2 to 7), which is why
    // scaleMatrix(14, 12, 10) gives voxels of size 1 in the tests.
    layer.extents = box(-4, -3, -2, 9, 8, 7);
    // The window spans 11 x 6 x 5 voxels, the resolution the tests expect. Its minimum (-2, -1, 0)
    // is the origin they pass to the checks.
    layer.dataWindow = box(-2, -1, 0, 8, 4, 4); // smaller than the extents on every side
    layer.value = ramp;
    // Blocks whose index leaves remainder 1 modulo 3 (1, 4, 7, ...) are written unallocated, so
    // sparse layers mix stored blocks with blocks that hold only an empty value.
    layer.allocated = [](int64_t b) { return b % 3 != 1; };
    // The empty value differs per block and component, so each unallocated block has its own value
    // to check. For example, block 1, component 0 gives 0.5·1 - 3 + 0 = -2.5, and block 4,
    // component 1 gives 0.
    layer.emptyValue = [](int64_t b, int c) { return 0.5 * static_cast<double>(b) - 3 + c; };
    return layer;
}

FileDesc
onePartition(std::vector<LayerDesc> layers, const Matrix& matrix = identityMatrix())
{
    PartitionDesc p;
    p.group = "fluid.0";
    // The partition has a single mapping sample at time 0 holding the matrix.
    p.mapping.samples = {{0.0f, matrix}};
    p.layers = std::move(layers);
    return {p};
}

CacheIO::GridMapping
mapping(const char* name, int channel, float scale = 1.0f)
{
    CacheIO::GridMapping m;
    m.name = name;
    m.channel = channel;
    // The scale defaults to 1, so a mapping without one passes values through unless a name-based
    // rule, such as the one velocity gets, applies.
    m.scale = scale;
    return m;
}

/// World position of the centre of voxel (i, j, k) as Field3D computes it: local space is the
/// unit cube over the extents, voxel centres at index + 0.5, world = local · matrix.
void
fieldCentre(const Box& extents, const Matrix& m, int i, int j, int k, double world[3])
{
    const int idx[3] = {i, j, k};
    double local[3];
    for (int a = 0; a < 3; ++a) {
        // Worked: with x extents -4 to 9 (14 voxels) and index -2, local = (-2 + 0.5 + 4) / 14 =
        // 2.5/14. The scale 14 from scaleMatrix then gives world x = 2.5.
        local[a] = (idx[a] + 0.5 - extents.min[a]) / (extents.max[a] - extents.min[a] + 1.0);
    }
    for (int c = 0; c < 3; ++c) {
        // The matrix is applied to a row vector: rows 0 to 2 carry the axes and row 3 is added as
        // the translation.
        world[c] = local[0] * m[0][c] + local[1] * m[1][c] + local[2] * m[2][c] + m[3][c];
    }
}

/// The frame's voxel coordinates of a world position.
void
frameVoxelOf(const CirrexFrameData& frame, const double world[3], double v[3])
{
    const float* t = frame.transform;
    // frame.transform is read as twelve floats: t[0..8] is a 3 x 3 block applied to the row vector
    // and t[9..11] a translation. The result is voxel coordinates in which voxel centres fall on
    // integers, as expectPlacement checks.
    for (int c = 0; c < 3; ++c) v[c] = world[0] * t[c] + world[1] * t[3 + c] + world[2] * t[6 + c] + t[9 + c];
}

std::string
readText(const std::string& path)
{
    std::ifstream in(path);
    // A log file that does not exist yet reads as an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class F3dBridge : public ::testing::Test
{
protected:
    // Runs once for the suite. The log file must be named in the environment before bindPlugin,
    // because the plug-in reads that setting when it is initialised, and the one binding is shared
    // by every test.
    static void SetUpTestSuite()
    {
        // The plug-in's messages go to its debug output, which the environment directs; it is
        // read when the plug-in is initialised.
        sMessages = new nextest::TempDir;
        // The last argument 1 overwrites any value already set, so the plug-in logs into the
        // suite's own temporary file.
        setenv("NEX_DEBUG_OUTPUT", sMessages->file("plugin.log").c_str(), 1);
        // The suffix _cir together with the directory selects the library named in SetUp's failure
        // message. The result is stored so that each test checks it.
        sBound = CacheIO::bindPlugin(CacheIO::kPluginF3D, F3DBRIDGE_DIR, "_cir");
    }

    void SetUp() override
    {
        // A fatal assertion in SetUp skips the test body, so no test calls into a plug-in that
        // failed to bind.
        ASSERT_TRUE(sBound) << "f3dbridge__cir.so not bound from " << F3DBRIDGE_DIR;
        ASSERT_TRUE(plugin().fullyBound(CacheIO::kPluginF3D));
    }

    static const CacheIO::PluginBinding& plugin() { return CacheIO::pluginBinding(CacheIO::kPluginF3D); }

    // Resets the frame (in header-only mode when asked) before every call, so a reused frame
    // starts empty. It then passes the mappings as a pointer and a count. 0 means success; other
    // values are the plug-in's result codes.
    static int import(const std::string& path, CirrexFrameData& frame, const std::vector<CacheIO::GridMapping>& m,
                      bool headerOnly = false)
    {
        frame.reset(headerOnly);
        return plugin().importFrameF3D(path.c_str(), &frame, headerOnly, m.data(), static_cast<int>(m.size()));
    }

    // The whole log is read on each call, so checks search it for a substring rather than compare
    // it.
    static std::string messages() { return readText(sMessages->file("plugin.log")); }

    /// Every voxel of channel ch equals expected(layer voxel) * scale, where frame voxel 0 is
    /// layer voxel origin; voxels outside the layer's data window are 0.
    static void expectChannel(CirrexFrameData& frame, int ch, const LayerDesc& layer, int component, double scale,
                              const int origin[3])
    {
        ASSERT_TRUE(frame.channelSlots[ch].loaded) << "channel " << ch;
        const float* v = frame.channelSlots[ch].dense();
        ASSERT_NE(v, nullptr);
        const int* r = frame.resolution;
        int bad = 0;
        // The loops walk the frame's resolution with x fastest, matching the dense index i + r0·(j
        // + r1·k). Frame voxel (i, j, k) stands for layer voxel origin + (i, j, k).
        for (int k = 0; k < r[2]; ++k) {
            for (int j = 0; j < r[1]; ++j) {
                for (int i = 0; i < r[0]; ++i) {
                    const int x = origin[0] + i, y = origin[1] + j, z = origin[2] + k;
                    const Box& w = layer.dataWindow;
                    // Frame voxels outside this layer's window, which exist when other layers
                    // widen the frame, must read 0.
                    const bool inside = x >= w.min[0] && x <= w.max[0] && y >= w.min[1] && y <= w.max[1] &&
                                        z >= w.min[2] && z <= w.max[2];
                    const float want =
                        inside ? static_cast<float>(expectedValue(layer, x, y, z, component) * scale) : 0.0f;
                    const float got = v[i + static_cast<int64_t>(r[0]) * (j + static_cast<int64_t>(r[1]) * k)];
                    // The tolerance is 1e-5 of the expected magnitude, never below 1e-5 absolute.
                    // bad counts every mismatch, but only the first five are reported, since bad++
                    // runs only after a mismatch is found.
                    if (std::fabs(got - want) > 1e-5f * std::max(1.0f, std::fabs(want)) && bad++ < 5) {
                        ADD_FAILURE() << "channel " << ch << " voxel " << i << "," << j << "," << k << ": expected "
                                      << want << ", got " << got;
                    }
                }
            }
        }
        // Fails once with the total count, covering mismatches beyond the five reported.
        EXPECT_EQ(bad, 0) << "channel " << ch;
    }

    /// The frame's transform puts layer voxel (i, j, k) at frame voxel (i, j, k) - origin.
    static void expectPlacement(const CirrexFrameData& frame, const Box& extents, const Matrix& m, const int origin[3])
    {
        // Checks three layer voxels spread over the window: its first voxel, the far end in x, and
        // the far ends in y and z, each with a step on another axis. Each voxel's Field3D world
        // centre must map back to its offset from origin.
        const int corners[3][3] = {{origin[0], origin[1], origin[2]},
                                   {origin[0] + frame.resolution[0] - 1, origin[1], origin[2] + 1},
                                   {origin[0] + 1, origin[1] + frame.resolution[1] - 1,
                                    origin[2] + frame.resolution[2] - 1}};
        for (const auto& c : corners) {
            double world[3], v[3];
            fieldCentre(extents, m, c[0], c[1], c[2], world);
            frameVoxelOf(frame, world, v);
            for (int a = 0; a < 3; ++a) {
                // A tolerance of 1e-3 voxels allows for rounding in the float transform.
                EXPECT_NEAR(v[a], c[a] - origin[a], 1e-3) << "axis " << a << " of voxel " << c[0] << "," << c[1]
                                                          << "," << c[2];
            }
        }
    }

    // Each test gets a fresh temporary directory for the files it writes, while sMessages and
    // sBound belong to the suite and live across tests.
    nextest::TempDir dir;
    static nextest::TempDir* sMessages;
    static bool sBound;
};

nextest::TempDir* F3dBridge::sMessages = nullptr;
bool F3dBridge::sBound = false;

// ---------------------------------------------------------------------------------------------
// Filling frames

TEST_F(F3dBridge, everyKindAndValueTypeFillsItsChannelOverTheDataWindow)
{
    struct Case
    {
        FieldKind kind;
        ValueType type;
    };
    // Six pairs: dense and sparse, each in float, half and double. MAC is tested separately
    // because it always holds three components.
    const Case cases[] = {
        {FieldKind::kDense, ValueType::kFloat}, {FieldKind::kDense, ValueType::kHalf},
        {FieldKind::kDense, ValueType::kDouble}, {FieldKind::kSparse, ValueType::kFloat},
        {FieldKind::kSparse, ValueType::kHalf}, {FieldKind::kSparse, ValueType::kDouble},
    };
    // Every combination writes to the same path kind.f3d, overwriting the previous file before it
    // is read.
    for (Flavour flavour : kFlavours) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(flavourName(flavour)) + " kind " + std::to_string(int(c.kind)) + " type " +
                         std::to_string(int(c.type)));
            const LayerDesc layer = layerOf("density", c.kind, c.type, 1);
            // Gives voxel size 1 over the 14 x 12 x 10 extents.
            const Matrix m = scaleMatrix(14, 12, 10);
            const std::string path = dir.file("kind.f3d");
            ASSERT_TRUE(write(flavour, path, onePartition({layer}, m)));
            CirrexFrameData frame;
            // Maps the density layer to channel 2. On failure the plug-in's log is printed with
            // the assertion.
            ASSERT_EQ(import(path, frame, {mapping("density", 2)}), 0) << messages();
            // 11 x 6 x 5 comes from the data window (-2..8, -1..4, 0..4), not from the 14 x 12 x
            // 10 extents.
            EXPECT_EQ(frame.resolution[0], 11);
            EXPECT_EQ(frame.resolution[1], 6);
            EXPECT_EQ(frame.resolution[2], 5);
            const int origin[3] = {-2, -1, 0};
            expectChannel(frame, 2, layer, 0, 1.0, origin);
            // Exactly one bit, 1 << 2 = 4, for the one filled channel 2.
            EXPECT_EQ(frame.frameTag, 1u << 2);
            expectPlacement(frame, layer.extents, m, origin);
        }
    }
}

TEST_F(F3dBridge, macLayersAreAveragedToCellCentres)
{
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const LayerDesc layer = layerOf("v_mac", FieldKind::kMac, ValueType::kFloat, 3);
        const std::string path = dir.file("mac.f3d");
        ASSERT_TRUE(write(flavour, path, onePartition({layer})));
        CirrexFrameData frame;
        // Each component of the MAC layer is named with its axis in parentheses and goes to
        // channels 4, 5 and 6.
        ASSERT_EQ(import(path, frame, {mapping("v_mac(x)", 4), mapping("v_mac(y)", 5), mapping("v_mac(z)", 6)}), 0)
            << messages();
        const int origin[3] = {-2, -1, 0};
        // No scale rule names "v_mac": the values come through as stored.
        for (int c = 0; c < 3; ++c) expectChannel(frame, 4 + c, layer, c, 1.0, origin);
        // 0x70 is bits 4, 5 and 6, one per filled channel.
        EXPECT_EQ(frame.frameTag, 0x70u);
    }
}

TEST_F(F3dBridge, aVectorVelocityLayerFillsAllThreeChannelsDividedByTheVoxelSize)
{
    // The names a default mapping string gives a vector "velocity" layer: "velocity(x)",
    // "velocity(y)", "velocity(z)" (and the capital spellings of the name table).
    const Matrix m = scaleMatrix(28, 6, 5); // voxel size 2, 0.5, 0.5 over extents 14 x 12 x 10
    const double vs[3] = {2.0, 0.5, 0.5};
    for (Flavour flavour : kFlavours) {
        // The y component is mapped once with a lower-case axis and once with a capital one; both
        // must find the layer.
        for (const char* y : {"velocity(y)", "velocity(Y)"}) {
            SCOPED_TRACE(std::string(flavourName(flavour)) + " " + y);
            const LayerDesc layer = layerOf("velocity", FieldKind::kDense, ValueType::kHalf, 3);
            const std::string path = dir.file("vel.f3d");
            ASSERT_TRUE(write(flavour, path, onePartition({layer}, m)));
            CacheIO::AvailableChannelList found;
            plugin().getAvailableChannels(path.c_str(), &found);
            // The defaults built from the listed channels must hold three mappings, which the
            // checks below expect on channels 4, 5 and 6. The middle one is replaced by the
            // mapping under test.
            const CacheIO::GridMappingList defaults = CacheIO::defaultF3DMappings(found);
            ASSERT_EQ(defaults.count, 3);
            std::vector<CacheIO::GridMapping> maps = {defaults[0], mapping(y, 5), defaults[2]};
            CirrexFrameData frame;
            ASSERT_EQ(import(path, frame, maps), 0) << messages();
            const int origin[3] = {-2, -1, 0};
            // Expected values are the stored ones times 1/voxel size: 0.5 in x and 2 in y and z,
            // so a stored 10 in y reads back as 20.
            for (int c = 0; c < 3; ++c) expectChannel(frame, 4 + c, layer, c, 1.0 / vs[c], origin);
            // All three present: the velocity survives the import's completeness check.
            for (int ch = 4; ch <= 6; ++ch) EXPECT_TRUE(frame.hasChannel(ch)) << ch;
            EXPECT_TRUE(frame.hasChannel(3));
        }
    }
}

TEST_F(F3dBridge, aRotatedAndScaledMappingPlacesVoxelCentres)
{
    // Composes scale, rotation about z and translation, so the placement check covers axes that
    // are not aligned with world axes.
    const Matrix m = scaleMatrix(2, 3, 0.5) * rotateZMatrix(0.5235987755982988) * translateMatrix(-1, 2.5, 7);
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const LayerDesc layer = layerOf("density", FieldKind::kSparse, ValueType::kFloat, 1);
        const std::string path = dir.file("rotated.f3d");
        ASSERT_TRUE(write(flavour, path, onePartition({layer}, m)));
        CirrexFrameData frame;
        ASSERT_EQ(import(path, frame, {mapping("density", 2)}), 0) << messages();
        const int origin[3] = {-2, -1, 0};
        // Only placement is checked here; values are covered by the other tests.
        expectPlacement(frame, layer.extents, m, origin);
    }
}

TEST_F(F3dBridge, layersWithDifferentWindowsGiveTheirUnionAndZerosOutsideEach)
{
    LayerDesc density = layerOf("density", FieldKind::kDense, ValueType::kFloat, 1);
    // density covers x 0..3, y 0..2, z 0..1; temperature covers x 2..6, y 1..4, z 1..3.
    density.dataWindow = box(0, 0, 0, 3, 2, 1);
    LayerDesc heat = layerOf("temperature", FieldKind::kSparse, ValueType::kFloat, 1);
    heat.dataWindow = box(2, 1, 1, 6, 4, 3);
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const std::string path = dir.file("union.f3d");
        ASSERT_TRUE(write(flavour, path, onePartition({density, heat})));
        CirrexFrameData frame;
        ASSERT_EQ(import(path, frame, {mapping("density", 2), mapping("temperature", 1)}), 0) << messages();
        // The union runs from (0, 0, 0) to (6, 4, 3), so 7 x 5 x 4, and its minimum is the origin
        // for both checks.
        EXPECT_EQ(frame.resolution[0], 7);
        EXPECT_EQ(frame.resolution[1], 5);
        EXPECT_EQ(frame.resolution[2], 4);
        const int origin[3] = {0, 0, 0};
        expectChannel(frame, 2, density, 0, 1.0, origin);
        expectChannel(frame, 1, heat, 0, 1.0, origin);
        // Channels 1 and 2 give 2 + 4 = 6.
        EXPECT_EQ(frame.frameTag, (1u << 1) | (1u << 2));
    }
}

TEST_F(F3dBridge, aNameInSeveralPartitionsIsReadFromTheFirstAndTheOthersAreNamed)
{
    // Builds a density layer holding one value everywhere, so the value read tells which partition
    // it came from.
    auto constant = [](float v) {
        LayerDesc l = layerOf("density", FieldKind::kDense, ValueType::kFloat, 1);
        l.value = [v](int, int, int, int) { return v; };
        return l;
    };
    // Written smoke.0 then fire.0; HDF5 lists partitions by name (fire.0 first), Ogawa as written.
    PartitionDesc smoke{"smoke.0", MappingDesc(), {constant(1)}};
    PartitionDesc fire{"fire.0", MappingDesc(), {constant(2)}};
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const std::string path = dir.file("dup.f3d");
        ASSERT_TRUE(write(flavour, path, {smoke, fire}));
        CirrexFrameData frame;
        ASSERT_EQ(import(path, frame, {mapping("density", 2)}), 0) << messages();
        // HDF5 reads fire.0 first and gets 2; Ogawa reads smoke.0 first and gets 1.
        const float first = flavour == Flavour::kHdf5 ? 2.0f : 1.0f;
        EXPECT_EQ(frame.channelSlots[2].dense()[0], first);
        const std::string log = messages();
        // The partition not read from is the one the warning must name.
        const std::string ignored = flavour == Flavour::kHdf5 ? "smoke.0" : "fire.0";
        // The warning line must carry the file path, and the log must name the skipped layer and
        // its partition.
        EXPECT_NE(log.find("[WARNING] " + path), std::string::npos) << log;
        EXPECT_NE(log.find("'density' of partition '" + ignored + "'"), std::string::npos) << log;
    }
}

TEST_F(F3dBridge, mappingsChooseChannelsComponentsAndScales)
{
    // A name no scale rule knows, so values come through times the mapping's own scale.
    const LayerDesc flow = layerOf("flow", FieldKind::kDense, ValueType::kFloat, 3);
    const LayerDesc density = layerOf("density", FieldKind::kDense, ValueType::kFloat, 1);
    const std::string path = dir.file("maps.f3d");
    // Only Ogawa is written here; the mapping rules are checked on one container.
    ASSERT_TRUE(writeOgawa(path, onePartition({flow, density})));
    const int origin[3] = {-2, -1, 0};
    {
        SCOPED_TRACE("components in any order, an own scale, one component twice");
        CirrexFrameData frame;
        // flow(z) is used twice, on channels 7 and 9. flow(x) carries its own scale 2, which must
        // double its values in channel 8.
        ASSERT_EQ(import(path, frame, {mapping("flow(z)", 7), mapping("flow(x)", 8, 2.0f), mapping("flow(z)", 9)}), 0);
        expectChannel(frame, 7, flow, 2, 1.0, origin);
        expectChannel(frame, 8, flow, 0, 2.0, origin);
        expectChannel(frame, 9, flow, 2, 1.0, origin);
    }
    {
        SCOPED_TRACE("a later mapping to the same channel replaces the earlier");
        CirrexFrameData frame;
        // Both map to channel 2. The second, flow(y), wins, so channel 2 holds component 1.
        ASSERT_EQ(import(path, frame, {mapping("flow(x)", 2), mapping("flow(y)", 2)}), 0);
        expectChannel(frame, 2, flow, 1, 1.0, origin);
    }
    {
        SCOPED_TRACE("channels outside the frame's slots and unknown axes are skipped");
        CirrexFrameData frame;
        // Channels 32 and -1 lie outside the frame's slots and flow(w) names no axis. All three
        // are skipped without failing the import, and only density on channel 2 sets a bit.
        ASSERT_EQ(import(path, frame, {mapping("density", 32), mapping("density", -1), mapping("flow(w)", 4),
                                       mapping("density", 2)}),
                  0);
        EXPECT_EQ(frame.frameTag, 1u << 2);
    }
    {
        SCOPED_TRACE("a name that selects nothing");
        CirrexFrameData frame;
        // Returns result 3 when no mapping names a layer with data, and the log holds the message.
        EXPECT_EQ(import(path, frame, {mapping("smoke", 2)}), 3);
        EXPECT_NE(messages().find("no layer with data is named by the mappings"), std::string::npos);
    }
}

TEST_F(F3dBridge, headerOnlySetsLayoutAndChannelBitsWithoutReading)
{
    const Matrix m = scaleMatrix(14, 12, 10);
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const LayerDesc layer = layerOf("density", FieldKind::kSparse, ValueType::kHalf, 1);
        const std::string path = dir.file("header.f3d");
        ASSERT_TRUE(write(flavour, path, onePartition({layer}, m)));
        CirrexFrameData frame;
        ASSERT_EQ(import(path, frame, {mapping("density", 2), mapping("missing", 1)}, true), 0) << messages();
        EXPECT_EQ(frame.resolution[0], 11);
        EXPECT_EQ(frame.resolution[1], 6);
        EXPECT_EQ(frame.resolution[2], 5);
        const int origin[3] = {-2, -1, 0};
        expectPlacement(frame, layer.extents, m, origin);
        // As a VDB header read: every mapped channel's bit once a layer is selected.
        EXPECT_EQ(frame.frameTag, (1u << 1) | (1u << 2));
        // No channel is loaded: the header read fills resolution, transform and tag only.
        for (int ch = 0; ch < kNumChannels; ++ch) EXPECT_FALSE(frame.channelSlots[ch].loaded) << ch;
    }
}

TEST_F(F3dBridge, importsRunOnTheHandedThreadManager)
{
    ZUtils::WinThreadManager manager, other;
    // A null manager is refused with a nonzero code.
    EXPECT_NE(plugin().setThreadManager(nullptr), 0);
    ASSERT_EQ(plugin().setThreadManager(&manager), 0);
    EXPECT_EQ(plugin().setThreadManager(&manager), 0); // the same one again: still accepted
    // While one manager is handed, another is refused until a release.
    EXPECT_NE(plugin().setThreadManager(&other), 0);   // never replaced while handed
    const LayerDesc layer = layerOf("density", FieldKind::kSparse, ValueType::kFloat, 1);
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const std::string path = dir.file("threads.f3d");
        ASSERT_TRUE(write(flavour, path, onePartition({layer})));
        CirrexFrameData frame;
        ASSERT_EQ(import(path, frame, {mapping("density", 2)}), 0) << messages();
        const int origin[3] = {-2, -1, 0};
        expectChannel(frame, 2, layer, 0, 1.0, origin);
    }
    plugin().releaseThreadManager();
    plugin().releaseThreadManager(); // nothing handed: nothing to give back
    // Handed again after the release, and imports still run.
    ASSERT_EQ(plugin().setThreadManager(&other), 0);
    const std::string path = dir.file("again.f3d");
    // One more Ogawa import shows reading still works with the new manager.
    ASSERT_TRUE(writeOgawa(path, onePartition({layer})));
    CirrexFrameData frame;
    EXPECT_EQ(import(path, frame, {mapping("density", 2)}), 0) << messages();
    // Released at the end so later tests, which share the bound plug-in, start with no manager
    // handed.
    plugin().releaseThreadManager();
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(F3dBridge, failuresComeBackAsResultCodesWithAMessage)
{
    const LayerDesc layer = layerOf("density", FieldKind::kDense, ValueType::kFloat, 1);
    struct Case
    {
        const char* what;
        std::function<std::string()> make; ///< writes the file, returns its path
        int result;
        // Text the log must contain. An empty string matches any log, so that case requires only
        // the [ERROR] line.
        const char* message;
    };
    MappingDesc frustum;
    frustum.type = "FrustumFieldMapping";
    const std::vector<Case> cases = {
        {"missing file", [&] { return dir.file("missing.f3d"); }, 3, "cannot be opened"},
        {"not a Field3D file",
         [&] {
             const std::string p = dir.file("cad.f3d");
             // The temporary stream writes text that is not a Field3D file and is closed at the
             // end of the statement, before import opens the file.
             std::ofstream(p) << "ISO-10303-21; a CAD archive";
             return p;
         },
         3, "not a Field3D file"},
        {"frustum mapping",
         [&] {
             PartitionDesc p{"fluid.0", frustum, {layer}};
             const std::string path = dir.file("frustum.f3d");
             // The frustum mapping is written with HDF5 only; import must refuse it with result 3.
             writeHdf5(path, {p});
             return path;
         },
         3, "frustum"},
        {"truncated Ogawa file",
         [&] {
             std::vector<unsigned char> bytes = ogawaBytes(onePartition({layer}));
             // Cuts a valid Ogawa file's bytes in half.
             bytes.resize(bytes.size() / 2);
             const std::string p = dir.file("cut.f3d");
             nextest::writeFileBytes(p, bytes);
             return p;
         },
         -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.make();
        CirrexFrameData frame;
        const int result = import(path, frame, {mapping("density", 2)});
        if (c.result >= 0) {
            EXPECT_EQ(result, c.result);
        } else {
            EXPECT_TRUE(result == 3 || result == 7) << result;
        }
        // No failure may leave channel 2 marked loaded.
        EXPECT_FALSE(frame.channelSlots[2].loaded);
        const std::string log = messages();
        // Every failure logs an [ERROR] line beginning with the file path.
        EXPECT_NE(log.find("[ERROR] " + path), std::string::npos) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

TEST_F(F3dBridge, aDataWindowTooLargeForMemoryIsRefusedBeforeAllocating)
{
    LayerDesc layer = layerOf("density", FieldKind::kSparse, ValueType::kFloat, 1);
    // 32768 x 32768 x 128 voxels of one channel: 512 GiB, from a file of a few hundred
    // kilobytes whose blocks are all unallocated.
    layer.blockOrder = 7;
    // 32768 · 32768 · 128 = 2^37 voxels; at 4 bytes per float that is 2^39 bytes.
    layer.extents = box(0, 0, 0, 32767, 32767, 127);
    layer.dataWindow = layer.extents;
    // No block is allocated, so the file stays small while its window is huge.
    layer.allocated = [](int64_t) { return false; };
    layer.emptyValue = [](int64_t, int) { return 0.0; };
    const std::string path = dir.file("huge.f3d");
    ASSERT_TRUE(writeOgawa(path, onePartition({layer})));
    CirrexFrameData frame;
    // Result 8 with the memory message, and channel 2 stays unloaded.
    EXPECT_EQ(import(path, frame, {mapping("density", 2)}), 8);
    EXPECT_FALSE(frame.channelSlots[2].loaded);
    EXPECT_NE(messages().find("more than this machine's memory"), std::string::npos);
    // A header read allocates nothing and gives the layout.
    EXPECT_EQ(import(path, frame, {mapping("density", 2)}, true), 0);
    EXPECT_EQ(frame.resolution[0], 32768);
}

// ---------------------------------------------------------------------------------------------
// The loader's Field3D rows over the bound plug-in

TEST_F(F3dBridge, theLoaderKeepsAVelocityOnlyWhenAllThreeComponentsArrive)
{
    const LayerDesc velocity = layerOf("velocity", FieldKind::kDense, ValueType::kFloat, 3);
    const LayerDesc density = layerOf("density", FieldKind::kDense, ValueType::kFloat, 1);
    const std::string path = dir.file("frame.f3d");
    // Density and a three-component velocity go into one HDF5 file, read through readFrameFile
    // with a mapping string rather than a mapping array.
    ASSERT_TRUE(writeHdf5(path, onePartition({density, velocity})));
    struct Case
    {
        const char* mapping;
        uint32_t tag;
    };
    // Mapping strings list channel,name pairs, each ending in ';'. 0x74 is bits 2, 4, 5 and 6.
    // With only two velocity components the loader drops both and keeps 0x04, density alone.
    const Case cases[] = {
        {"2,density;4,velocity(x);5,velocity(y);6,velocity(z);", 0x74u},
        {"2,density;4,velocity(x);5,velocity(Y);6,velocity(Z);", 0x74u},
        {"2,density;4,velocity(x);5,velocity(y);", 0x04u},
        {"2,density;", 0x04u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapping);
        CirrexFrameData frame;
        // 7.0 is the time the frame must then report through infoTime.
        ASSERT_EQ(readFrameFile(frame, path.c_str(), c.mapping, 7.0, -1, true, false), 0) << messages();
        EXPECT_EQ(frame.frameTag, c.tag);
        for (int ch = 4; ch <= 6; ++ch) EXPECT_EQ(frame.channelSlots[ch].loaded, c.tag == 0x74u) << ch;
        EXPECT_EQ(frame.comprDataSzInts, 1); // counts as holding data
        EXPECT_EQ(frame.infoTime(), 7.0);
        EXPECT_EQ(frame.sourcePath.c_str(), path);
    }
    CirrexFrameData frame;
    // An empty mapping string is refused with 9.
    EXPECT_EQ(readFrameFile(frame, path.c_str(), "", 7.0, -1, true, false), 9);
    // With the final argument true the file gives its layout, 11 voxels in x, but no channel is
    // loaded.
    EXPECT_EQ(readFrameFile(frame, path.c_str(), "2,density;", 7.0, -1, true, true), 0);
    EXPECT_EQ(frame.resolution[0], 11);
    EXPECT_FALSE(frame.channelSlots[2].loaded);
}

TEST_F(F3dBridge, theDefaultMappingOfASequenceNamesTheLayersOfAllItsFrames)
{
    // Frame 1 holds density only, frame 2 also a vector velocity and an unknown scalar.
    const LayerDesc density = layerOf("density", FieldKind::kDense, ValueType::kFloat, 1);
    const LayerDesc velocity = layerOf("velocity", FieldKind::kSparse, ValueType::kHalf, 3);
    const LayerDesc heat = layerOf("heat", FieldKind::kDense, ValueType::kFloat, 1);
    // The frames use both containers: frame 1 is HDF5, frame 2 Ogawa.
    ASSERT_TRUE(writeHdf5(dir.file("seq_0001.f3d"), onePartition({density})));
    ASSERT_TRUE(writeOgawa(dir.file("seq_0002.f3d"), onePartition({density, velocity, heat})));
    // The default names density and the velocity components found in any frame of the pattern.
    // heat, which no default channel takes, is left out.
    EXPECT_STREQ(CacheIO::makeDefaultMappingString(dir.file("seq_####.f3d").c_str()).c_str(),
                 "2,density;4,velocity(x);5,velocity(y);6,velocity(z);");
    // No Field3D file: the native default.
    EXPECT_STREQ(CacheIO::makeDefaultMappingString(dir.file("none_####.f3d").c_str()).c_str(),
                 CacheIO::makeDefaultMappingString("").c_str());
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST_F(F3dBridge, availableChannelsListScalarsByNameAndVectorsByComponent)
{
    // Two partitions both hold density; one adds a vector velocity and the other a MAC layer.
    PartitionDesc a{"smoke.0", MappingDesc(),
                    {layerOf("density", FieldKind::kDense, ValueType::kFloat, 1),
                     layerOf("velocity", FieldKind::kSparse, ValueType::kHalf, 3)}};
    PartitionDesc b{"smoke.1", MappingDesc(),
                    {layerOf("density", FieldKind::kDense, ValueType::kFloat, 1),
                     layerOf("v_mac", FieldKind::kMac, ValueType::kFloat, 3)}};
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const std::string path = dir.file("list.f3d");
        ASSERT_TRUE(write(flavour, path, {a, b}));
        CacheIO::AvailableChannelList found;
        CacheIO::AvailableChannels before;
        before.name = "kept";
        // An entry already in the list must survive; the plug-in appends after it.
        found.append(before);
        plugin().getAvailableChannels(path.c_str(), &found);
        std::vector<std::pair<std::string, int>> got;
        for (int i = 0; i < found.count; ++i) got.emplace_back(found[i].name.c_str(), found[i].isVectorComponent);
        // density appears once though both partitions hold it. Vector and MAC layers are listed
        // per component with the flag 1, smoke.0's layers before smoke.1's in both containers.
        const std::vector<std::pair<std::string, int>> expected = {
            {"kept", 0},        {"density", 0},     {"velocity(x)", 1}, {"velocity(y)", 1},
            {"velocity(z)", 1}, {"v_mac(x)", 1},    {"v_mac(y)", 1},    {"v_mac(z)", 1}};
        EXPECT_EQ(got, expected);
    }
    CacheIO::AvailableChannelList none;
    // A missing file and a null path both add nothing to the list.
    plugin().getAvailableChannels(dir.file("missing.f3d").c_str(), &none);
    plugin().getAvailableChannels(nullptr, &none);
    EXPECT_EQ(none.count, 0);
}

} // namespace
