/*
 * Builds synthetic nex cache frames: a rising smoke-and-fire plume whose shape comes from the
 * frame number and the grid size, plus one group of spark particles. makeSampleFrame fills dense
 * grids through fillGrid, which also sets the frame's channel bits. It then attaches prepared
 * records: a zoned smoke stream, and a packed-colour record on odd frames instead of the three
 * colour grids. Sparks are encoded with one particle compression method per channel.
 * writeSampleCache numbers frames from 1 and exports each with its channel bits. Random sequences
 * are seeded by frame number, so the output depends only on the frame and the options.
 */
#include "tools/nexsample/SampleCache.h"

#include "core/codec/SGCompressor.h"
#include "core/codec/Zip.h"
#include "core/frame/NexFile.h"
#include "core/particles/ParticleCodec.h"
#include "core/util/FrameFiles.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace nexsample {
namespace {

constexpr float kPi = 3.14159265f;

float
smoothstep(float e0, float e1, float x)
{
    const float t = std::fmin(1.0f, std::fmax(0.0f, (x - e0) / (e1 - e0)));
    return t * t * (3.0f - 2.0f * t);
}

/// A deterministic pseudo-random sequence (the sample must be the same on every machine).
struct Random
{
    uint64_t state;
    // Xorshift generator. The seed is scrambled and offset by 1, so seed 0 starts from state 1
    // instead of the all-zero state, in which xorshift would stay zero.
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    float next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 24 bits of the state divided by 2^24 give a float in [0, 1).
        return static_cast<float>(state >> 40) / static_cast<float>(1ull << 24);
    }
};

// Allocates the channel densely at the frame resolution and copies values in; values must hold
// nx*ny*nz floats. Setting the channel's bit in frameTag is what makes ExportNex include the
// channel.
void
fillGrid(CirrexFrameData& f, int ch, const std::vector<float>& values)
{
    ChannelSlot& slot = f.channelSlots[ch];
    slot.makeDense(f.resolution);
    std::memcpy(slot.store->values.data, values.data(), values.size() * sizeof(float));
    slot.loaded = true;
    f.frameTag |= 1u << ch;
}

/// A prepared record for a channel (identifier, length, payload), as the writer stores it.
void
setRecord(CirrexFrameData& f, int ch, const CIRUtils::ByteArray& payload)
{
    // The payload is rounded up to whole 32-bit words. For example, 10 bytes become 3 words,
    // giving a record of 5 ints: identifier, word count, then the data. The last word is zeroed
    // before the copy, so padding bytes after the payload are zero.
    const int64_t words = (payload.count + 3) / 4;
    CIRUtils::CirArray<int32_t>& record = f.channelRecords[ch];
    record.setSize(static_cast<int>(2 + words), nullptr, true);
    record[0] = ch;
    record[1] = static_cast<int32_t>(words);
    record[static_cast<int>(1 + words)] = 0;
    std::memcpy(record.data + 2, payload.data, static_cast<size_t>(payload.count));
}

void
addParticles(CirrexFrameData& f, int frame, const SampleOptions& o)
{
    f.groups.setSize(1, nullptr, true);
    CirrexFrameData::PGroup& g = f.groups[0];
    g.frame = &f;
    g.name = "sparks";
    g.flags = 0;
    // More sparks as the fire grows.
    g.count = o.particles * frame / 10 + o.particles / 2;
    const int n = g.count;
    std::vector<float> position(static_cast<size_t>(n) * 3), velocity(static_cast<size_t>(n) * 3);
    std::vector<float> age(static_cast<size_t>(n)), size(static_cast<size_t>(n));
    std::vector<int64_t> ids(static_cast<size_t>(n));
    // Seeded by the frame, so each frame's sparks are the same on every run and machine.
    Random rnd(static_cast<uint64_t>(frame));
    for (int j = 0; j < n; ++j) {
        // Sparks lie on a disc of radius up to 6 around the grid centre. Their height reaches up
        // to a fifth of nz plus 3 per frame, clamped to nz - 1. Each spark moves tangentially at
        // speed 2 and rises at 8 to 12.
        const float a = rnd.next() * 2.0f * kPi, r = rnd.next() * 6.0f;
        const float h = rnd.next() * (o.nz * 0.2f + frame * 3.0f);
        position[3 * j + 0] = o.nx * 0.5f + r * std::cos(a);
        position[3 * j + 1] = o.ny * 0.5f + r * std::sin(a);
        position[3 * j + 2] = std::fmin(h, o.nz - 1.0f);
        velocity[3 * j + 0] = -std::sin(a) * 2.0f;
        velocity[3 * j + 1] = std::cos(a) * 2.0f;
        velocity[3 * j + 2] = 8.0f + rnd.next() * 4.0f;
        age[j] = rnd.next() * frame / 30.0f;
        size[j] = 0.05f + rnd.next() * 0.1f;
        ids[j] = 1000 + static_cast<int64_t>(j) * 7 + frame; // distinct, ascending
    }
    // Every particle compression method: positions as a raw-float channel stream (exact),
    // velocities as quantised component planes, identifiers as zlib of bit planes, ages zipped,
    // sizes stored as they are.
    struct Stored
    {
        int channel;
        int method;
        const void* data;
        int64_t bytes;
        int bits;
    };
    // Bit depths are given only for positions (20) and velocities (16); 0 leaves the encoding's
    // default bits. Identifiers are 8 bytes each because they are int64.
    const Stored stored[] = {
        {kParticlePosition, kParticleStream, position.data(), static_cast<int64_t>(position.size()) * 4, 20},
        {kParticleVelocity, kParticleStreamPlanes, velocity.data(), static_cast<int64_t>(velocity.size()) * 4, 16},
        {kParticleId, kParticleZipBitPlanes, ids.data(), static_cast<int64_t>(ids.size()) * 8, 0},
        {kParticleAge, kParticleZip, age.data(), static_cast<int64_t>(age.size()) * 4, 0},
        {kParticleSize, kParticleRaw, size.data(), static_cast<int64_t>(size.size()) * 4, 0},
    };
    for (const Stored& s : stored) {
        CIRUtils::ChannelEncoding encoding;
        if (s.bits > 0) encoding.bits = s.bits;
        CirrexFrameData::PGroup::ChannelRecord& record = g.channels[s.channel];
        record.method = s.method;
        encodeParticleChannel(s.method, s.channel, n, s.data, s.bytes, record.compressed, encoding);
        // The mask bit tells readers that the group stores this channel.
        g.channelMask |= 1 << s.channel;
    }
    // The frame's particle bounds are widened per axis: minima in entries 0 to 2, maxima in
    // entries 3 to 5.
    for (int j = 0; j < n; ++j) {
        for (int a = 0; a < 3; ++a) {
            f.particleBounds[a] = std::fmin(f.particleBounds[a], position[3 * j + a]);
            f.particleBounds[3 + a] = std::fmax(f.particleBounds[3 + a], position[3 * j + a]);
        }
    }
}

} // namespace

CirrexFrameData*
makeSampleFrame(int frame, const SampleOptions& o)
{
    // Returns an owning raw pointer released from the unique_ptr; writeSampleCache takes it back
    // into a unique_ptr.
    auto f = std::make_unique<CirrexFrameData>();
    f->resolution[0] = o.nx;
    f->resolution[1] = o.ny;
    f->resolution[2] = o.nz;
    f->frameNumber = frame;
    f->fileVersion = nexfile::kVersionWritten;
    const float inv = 1.0f / o.voxelSize;
    // The inverse voxel size fills entries 0, 4 and 8, and the last three entries hold nx/2, ny/2
    // and 0. These are integer halves, so nx = 33 gives 16.
    const float transform[12] = {inv, 0, 0, 0, inv, 0, 0, 0, inv, static_cast<float>(o.nx / 2),
                                 static_cast<float>(o.ny / 2), 0};
    std::memcpy(f->transform, transform, sizeof(transform));
    f->timeStep = 1.0f / 24.0f;
    f->setInfoTime(frame / 24.0);
    f->infoText = "sample smoke and fire";

    const size_t n = static_cast<size_t>(o.nx) * o.ny * o.nz;
    std::vector<float> smoke(n), temperature(n), fuel(n), vx(n), vy(n), vz(n), red(n), green(n), blue(n);
    std::vector<uint32_t> packed(n);
    // The plume's height grows by 6% of nz per frame: frame 5 reaches 0.6 * nz.
    const float height = o.nz * (0.3f + 0.06f * frame);
    const float cx = o.nx * 0.5f, cy = o.ny * 0.5f;
    for (int z = 0; z < o.nz; ++z) {
        const float spread = 4.0f + 0.25f * z;
        // rise fades the density between 70% and 100% of the plume height and is 0 above it.
        const float rise = 1.0f - smoothstep(height * 0.7f, height, static_cast<float>(z));
        for (int y = 0; y < o.ny; ++y) {
            for (int x = 0; x < o.nx; ++x) {
                const size_t i = static_cast<size_t>(x) + static_cast<size_t>(o.nx) * (y + static_cast<size_t>(o.ny) * z);
                // Indexing is x fastest, then y, then z. The centre sways sideways with height and
                // frame.
                const float dx = x - cx + 2.0f * std::sin(0.15f * z + 0.3f * frame), dy = y - cy;
                const float r2 = (dx * dx + dy * dy) / (spread * spread);
                // Density is a Gaussian of the horizontal distance, cut to zero at three times the
                // spread (r2 >= 9).
                float d = r2 < 9.0f ? std::exp(-r2) * rise : 0.0f;
                d *= 0.8f + 0.2f * std::sin(0.5f * x + 0.3f * y + 0.7f * z + frame);
                if (d < 1e-3f) d = 0.0f; // empty space around the plume stays exactly zero
                smoke[i] = d;
                // Heat exists only in the lowest 40% of the plume, falling linearly from full at z
                // = 0 to zero there; fuel is confined further to the bottom 6 layers.
                const float heat = z < height * 0.4f ? d * (1.0f - z / (height * 0.4f)) : 0.0f;
                temperature[i] = heat * 1500.0f;
                fuel[i] = z < 6 ? heat * 2.0f : 0.0f;
                vx[i] = d > 0.0f ? -dy * 0.05f : 0.0f;
                vy[i] = d > 0.0f ? dx * 0.05f : 0.0f;
                vz[i] = d > 0.0f ? 2.0f + 6.0f * d : 0.0f;
                // Byte colours are clamped to 255. Where there is no smoke, the packed word and
                // the float colours are all zero, because of the d > 0 factor.
                const uint32_t R = static_cast<uint32_t>(std::fmin(255.0f, 60.0f + 195.0f * heat));
                const uint32_t G = static_cast<uint32_t>(std::fmin(255.0f, 40.0f + 120.0f * heat));
                const uint32_t B = static_cast<uint32_t>(40.0f * d);
                packed[i] = d > 0.0f ? (R << 16) | (G << 8) | B : 0u;
                red[i] = static_cast<float>(R) / 255.0f * (d > 0.0f);
                green[i] = static_cast<float>(G) / 255.0f * (d > 0.0f);
                blue[i] = static_cast<float>(B) / 255.0f * (d > 0.0f);
            }
        }
    }
    fillGrid(*f, kChannelSmoke, smoke);
    fillGrid(*f, kChannelTemperature, temperature);
    fillGrid(*f, kChannelFuel, fuel);
    fillGrid(*f, kChannelVelocityX, vx);
    fillGrid(*f, kChannelVelocityY, vy);
    fillGrid(*f, kChannelVelocityZ, vz);

    // Smoke goes as a zoned stream of eight zones whatever the writer would choose.
    {
        // Eight zones are forced on the smoke record. If compression fails, no record is set and
        // only the dense grid filled above remains.
        CIRUtils::SGCompressor<1> encoder(-1, nullptr, nullptr);
        CIRUtils::ChannelEncoding encoding;
        encoding.zones = 8;
        CIRUtils::ByteArray stream;
        if (encoder.compressChannel(smoke.data(), static_cast<int64_t>(n), encoding, stream)) {
            setRecord(*f, kChannelSmoke, stream);
        }
    }
    // Odd frames carry packed colour and even frames the three float colour grids, so a sequence
    // contains both forms.
    if (frame % 2 == 1) {
        // Packed colour: an int64 byte count and the zlib data of the 0x00RRGGBB words.
        CIRUtils::ByteArray zipped;
        CIRUtils::zipDeflate(packed.data(), static_cast<int64_t>(n) * 4, zipped);
        CIRUtils::ByteArray payload;
        // The 8-byte count is copied from an int64 in the host's byte order, followed by the
        // compressed words.
        payload.setSize(8 + zipped.count, nullptr, true);
        const int64_t bytes = zipped.count;
        std::memcpy(payload.data, &bytes, 8);
        std::memcpy(payload.data + 8, zipped.data, static_cast<size_t>(zipped.count));
        setRecord(*f, kChannelPackedColor, payload);
        // Set by hand because this channel has no dense grid and so never passes through fillGrid.
        f->frameTag |= 1u << kChannelPackedColor;
    } else {
        fillGrid(*f, kChannelColorR, red);
        fillGrid(*f, kChannelColorG, green);
        fillGrid(*f, kChannelColorB, blue);
    }
    addParticles(*f, frame, o);
    return f.release();
}

bool
writeSampleCache(const std::string& dir, int count, const SampleOptions& options)
{
    CIRUtils::makeDirectories((dir + "/").c_str());
    // Frames run from 1 to count; a count of 0 or less writes nothing and returns true. The first
    // failed export stops the loop, and files already written stay on disk.
    for (int frame = 1; frame <= count; ++frame) {
        std::unique_ptr<CirrexFrameData> f(makeSampleFrame(frame, options));
        // The frame number is expanded into the #### placeholder of fire_####.nex inside dir.
        const CIRUtils::CirString path = CIRUtils::expandFramePattern((dir + "/fire_####.nex").c_str(), frame, "");
        if (f->ExportNex(path.c_str(), f->frameTag) != 0) {
            std::fprintf(stderr, "Could not write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

} // namespace nexsample
