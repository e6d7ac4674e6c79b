/*
 * Prints one frame's FrameFigures, together with fields read straight from the frame and the
 * SourceInfo, either as aligned text lines or as one JSON object on standard output. Small local
 * helpers turn coordinate triples, component lists and boxes into text, and the Json.h writers
 * handle quoting and number forms. Both printers only read, so the figures must already be
 * computed. World figures appear only when the placement is invertible, and the hash flag decides
 * whether hash labels and keys appear.
 */
#include "tools/nexinfo/FrameReport.h"

#include "core/util/FrameFiles.h"
#include "tools/nexinfo/Json.h"

#include <climits>
#include <cstdio>

namespace nexinfo {

namespace {

/// "(x, y, z)" of the first count values.
std::string
triple(const double* v, int count = 3)
{
    std::string out = "(";
    char buf[32];
    for (int i = 0; i < count; ++i) {
        // Zero, including -0.0, prints as 0.0 so a negative zero never shows as "-0". The
        // separator goes before every value but the first, so {1, -0.0, 2.5} gives "(1, 0, 2.5)".
        std::snprintf(buf, sizeof(buf), "%s%g", i ? ", " : "", v[i] == 0 ? 0.0 : v[i]);
        out += buf;
    }
    return out + ")";
}

std::string
voxelTriple(const int32_t* v)
{
    return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ")";
}

std::string
values(const double* v, int count)
{
    // A single component prints bare, so a density reads "0.25" while a three-component value
    // reads "(0.25, 1, 0)" through triple.
    if (count == 1) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%g", v[0] == 0 ? 0.0 : v[0]);
        return buf;
    }
    return triple(v, count);
}

std::string
jsonBox(const WorldBox& box)
{
    return "{\"min\": " + jsonArray(box.min, 3) + ", \"max\": " + jsonArray(box.max, 3) + "}";
}

std::string
jsonVoxelBox(const VoxelBox& box)
{
    // Widens the int32 indices for jsonIntegers and returns the two key/value pairs without
    // braces, so callers wrap them and may add world keys inside the same object.
    const int64_t lo[3] = {box.lo[0], box.lo[1], box.lo[2]}, hi[3] = {box.hi[0], box.hi[1], box.hi[2]};
    return "\"voxelMin\": " + jsonIntegers(lo, 3) + ", \"voxelMax\": " + jsonIntegers(hi, 3);
}

} // namespace

std::string
frameNumberText(int32_t frameNumber)
{
    // INT_MIN is checked before CIRUtils::NO_FRAME, and every other value, negative ones included,
    // prints as its number.
    if (frameNumber == INT_MIN) return "not set";
    if (frameNumber == CIRUtils::NO_FRAME) return "none";
    return std::to_string(frameNumber);
}

void
printFrameText(const CirrexFrameData& frame, const FrameFigures& f, const SourceInfo& source, bool hash)
{
    const bool foreign = source.format != SourceFormat::kNex;
    // A foreign file's mapping comes first: it decides everything below. What became of each
    // of the file's own grids and attributes belongs right after it.
    if (foreign) std::printf("mapping:     %s\n", source.mapping.c_str());
    std::printf("file:        %s\n", source.path.c_str());
    // Only native files report a version; for foreign ones the format name takes its place.
    if (foreign) {
        std::printf("format:      %s\n", formatName(source.format));
    } else {
        std::printf("version:     %d\n", frame.fileVersion);
    }
    std::printf("frame:       %s\n", frameNumberText(frame.frameNumber).c_str());
    std::printf("resolution:  %d x %d x %d\n", frame.resolution[0], frame.resolution[1], frame.resolution[2]);
    // Without an inverse transform no world length or box can be derived, so only the voxel
    // figures below are given.
    if (f.placement.invertible) {
        std::printf("voxel size:  %g x %g x %g\n", f.voxelSize[0], f.voxelSize[1], f.voxelSize[2]);
        std::printf("world box:   %s to %s\n", triple(f.grid.min).c_str(), triple(f.grid.max).c_str());
    } else {
        std::printf("voxel size:  unknown (the transform cannot be inverted)\n");
    }
    if (f.active.empty) {
        std::printf("active box:  none (every voxel of every channel is 0)\n");
    } else {
        std::printf("active box:  voxels %s to %s", voxelTriple(f.active.lo).c_str(), voxelTriple(f.active.hi).c_str());
        if (f.placement.invertible) {
            std::printf(", world %s to %s", triple(f.activeWorld.min).c_str(), triple(f.activeWorld.max).c_str());
        }
        std::printf("\n");
    }
    // The twelve floats print as stored: the first nine as three groups of three, then the offset
    // held in entries 9 to 11.
    const float* t = frame.transform;
    std::printf("transform:   [%g %g %g] [%g %g %g] [%g %g %g] offset [%g %g %g]\n", t[0], t[1], t[2], t[3], t[4], t[5],
                t[6], t[7], t[8], t[9], t[10], t[11]);
    std::printf("time step:   %g\n", frame.timeStep);
    if (!frame.infoText.empty()) std::printf("text:        %s\n", frame.infoText.c_str());
    std::printf("channels:    %zu\n", f.channels.size());
    for (const ChannelFigures& c : f.channels) {
        // A channel that the frame names but holds no voxels for gets a line with no statistics.
        if (!c.decoded) {
            std::printf("  %2d %-22s no data\n", c.id, c.name.c_str());
            continue;
        }
        // The " sha256 " label appears only when hashing was asked for; the hash text itself is
        // printed as held in the figures.
        std::printf("  %2d %-22s min %-12g max %-12g mean %-12g non-zero %-10lld%s%s\n", c.id, c.name.c_str(), c.min,
                    c.max, c.mean, static_cast<long long>(c.nonZero), hash ? " sha256 " : "", c.hash.c_str());
    }
    std::printf("particle groups: %zu\n", f.groups.size());
    for (const GroupFigures& g : f.groups) {
        std::printf("  %s: %d particles, flags 0x%x, channel mask 0x%x\n", g.name.c_str(), g.count, g.flags,
                    static_cast<unsigned>(g.channelMask));
        for (const ParticleChannelFigures& pc : g.channels) {
            std::printf("    %2d %-12s method %d, %lld bytes stored, %lld decoded%s%s\n", pc.id, pc.name.c_str(),
                        pc.method, static_cast<long long>(pc.storedBytes), static_cast<long long>(pc.decodedBytes),
                        hash && pc.decoded ? " sha256 " : "", pc.hash.c_str());
            // Channels with no numeric statistics stop after their storage line.
            if (pc.components == 0) continue;
            // Integer channels print exact integer bounds with a floating mean. Other channels
            // print one bare value or a triple per figure, depending on the component count.
            if (pc.integer) {
                std::printf("       %-12s min %lld max %lld mean %g\n", "", static_cast<long long>(pc.intMin),
                            static_cast<long long>(pc.intMax), pc.mean[0]);
            } else {
                std::printf("       %-12s min %s max %s mean %s\n", "", values(pc.min, pc.components).c_str(),
                            values(pc.max, pc.components).c_str(), values(pc.mean, pc.components).c_str());
            }
            // Positions add a second line in world units when the figures carry them.
            if (pc.world) {
                std::printf("       %-12s world min %s max %s mean %s\n", "", triple(pc.worldMin).c_str(),
                            triple(pc.worldMax).c_str(), triple(pc.worldMean).c_str());
            }
        }
    }
}

void
printFrameJson(const CirrexFrameData& frame, const FrameFigures& f, const SourceInfo& source, bool hash)
{
    // Indexed by the integer value of source.format, so the order of this table follows
    // SourceFormat's enumerators.
    static const char* const kFormatKeys[] = {"nex", "vdb", "f3d", ""};
    std::string out = "{\n  \"file\": " + jsonString(source.path) + ",\n";
    if (source.format != SourceFormat::kNex) out += "  \"mapping\": " + jsonString(source.mapping) + ",\n";
    out += "  \"format\": " + jsonString(kFormatKeys[static_cast<int>(source.format)]) + ",\n";
    // Unlike the text report, the version and the raw frame number are always written, with
    // frameText giving its readable form.
    out += "  \"version\": " + std::to_string(frame.fileVersion) + ",\n";
    out += "  \"frame\": " + std::to_string(frame.frameNumber) + ",\n";
    out += "  \"frameText\": " + jsonString(frameNumberText(frame.frameNumber)) + ",\n";
    out += "  \"resolution\": [" + std::to_string(frame.resolution[0]) + ", " + std::to_string(frame.resolution[1]) +
           ", " + std::to_string(frame.resolution[2]) + "],\n";
    double t[12];
    for (int i = 0; i < 12; ++i) t[i] = frame.transform[i];
    out += "  \"transform\": " + jsonArray(t, 12) + ",\n";
    // These keys stay present with null when there is no inverse, so every report has the same
    // top-level keys.
    out += "  \"voxelSize\": " + (f.placement.invertible ? jsonArray(f.voxelSize, 3) : "null") + ",\n";
    out += "  \"worldBox\": " + (f.placement.invertible ? jsonBox(f.grid) : "null") + ",\n";
    out += "  \"activeBox\": ";
    if (f.active.empty) {
        out += "null";
    } else {
        out += "{" + jsonVoxelBox(f.active);
        if (f.placement.invertible) {
            out += ", \"worldMin\": " + jsonArray(f.activeWorld.min, 3) + ", \"worldMax\": " +
                   jsonArray(f.activeWorld.max, 3);
        }
        out += "}";
    }
    // jsonNumber turns a non-finite time step into null.
    out += ",\n  \"timeStep\": " + jsonNumber(frame.timeStep) + ",\n";
    out += "  \"frameTag\": " + std::to_string(frame.frameTag) + ",\n";
    out += "  \"infoText\": " + jsonString(frame.infoText.c_str()) + ",\n  \"channels\": [";
    for (size_t i = 0; i < f.channels.size(); ++i) {
        const ChannelFigures& c = f.channels[i];
        // Each entry after the first is preceded by a comma, and every entry starts on its own
        // line.
        out += std::string(i ? "," : "") + "\n    {\"id\": " + std::to_string(c.id) + ", \"name\": " +
               jsonString(c.name) + ", \"decoded\": " + (c.decoded ? "true" : "false");
        if (c.decoded) {
            out += ", \"min\": " + jsonNumber(c.min) + ", \"max\": " + jsonNumber(c.max) + ", \"mean\": " +
                   jsonNumber(c.mean) + ", \"nonZero\": " + jsonInteger(c.nonZero) + ", \"activeBox\": " +
                   (c.active.empty ? std::string("null") : "{" + jsonVoxelBox(c.active) + "}");
            if (hash) out += ", \"sha256\": " + jsonString(c.hash);
        }
        out += "}";
    }
    // The closing bracket gets its own indented line only after entries, so an empty list prints
    // as "[]".
    out += std::string(f.channels.empty() ? "" : "\n  ") + "],\n  \"groups\": [";
    for (size_t g = 0; g < f.groups.size(); ++g) {
        const GroupFigures& gf = f.groups[g];
        out += std::string(g ? "," : "") + "\n    {\"name\": " + jsonString(gf.name) + ", \"count\": " +
               std::to_string(gf.count) + ", \"flags\": " + std::to_string(gf.flags) + ", \"channelMask\": " +
               std::to_string(gf.channelMask) + ", \"channels\": [";
        for (size_t k = 0; k < gf.channels.size(); ++k) {
            const ParticleChannelFigures& pc = gf.channels[k];
            out += std::string(k ? "," : "") + "\n      {\"id\": " + std::to_string(pc.id) + ", \"name\": " +
                   jsonString(pc.name) + ", \"method\": " + std::to_string(pc.method) + ", \"storedBytes\": " +
                   jsonInteger(pc.storedBytes) + ", \"decoded\": " + (pc.decoded ? "true" : "false") +
                   ", \"decodedBytes\": " + jsonInteger(pc.decodedBytes);
            // An integer channel's exact bounds go out as one-element arrays, so min and max are
            // arrays in every case. A channel with no components writes no value keys.
            if (pc.integer) {
                out += ", \"min\": [" + jsonInteger(pc.intMin) + "], \"max\": [" + jsonInteger(pc.intMax) +
                       "], \"mean\": " + jsonArray(pc.mean, 1);
            } else if (pc.components > 0) {
                out += ", \"min\": " + jsonArray(pc.min, pc.components) + ", \"max\": " +
                       jsonArray(pc.max, pc.components) + ", \"mean\": " + jsonArray(pc.mean, pc.components);
            }
            if (pc.world) {
                out += ", \"worldMin\": " + jsonArray(pc.worldMin, 3) + ", \"worldMax\": " +
                       jsonArray(pc.worldMax, 3) + ", \"worldMean\": " + jsonArray(pc.worldMean, 3);
            }
            // Hash keys appear only for decoded particle channels, matching the text report.
            if (hash && pc.decoded) out += ", \"sha256\": " + jsonString(pc.hash);
            out += "}";
        }
        out += std::string(gf.channels.empty() ? "" : "\n    ") + "]}";
    }
    out += std::string(f.groups.empty() ? "" : "\n  ") + "]\n}\n";
    // The whole document is built in memory and written with one call.
    std::fputs(out.c_str(), stdout);
}

} // namespace nexinfo
