// nexinfo: prints what a nex file holds, or what a VDB file is read as.
//
//   nexinfo [-json] [-hash] [-raw DIR] FILE.nex|FILE.vdb|FILE.f3d
//
// A VDB (or Field3D) file is read as the converter reads it: with the default mapping string
// built from the file's grid names, which is printed first.
//
// Without options: version, frame number, resolution, transform, time step, the channels
// present with their names and value ranges, and the particle groups. -json prints the same
// as JSON. -hash adds the SHA-256 of every decoded grid channel (nx*ny*nz little-endian
// float32 values) and particle channel (its decoded bytes). -raw DIR writes those arrays
// (channel_<id>.f32, group<index>_<channel>.bin).
//
// Exit status: 0; 1 when the file cannot be read, a stored channel cannot be decoded or an
// array cannot be written; 2 for a bad command line.
#include "core/channels/ChannelNames.h"
#include "core/channels/Discovery.h"
#include "core/load/FrameLoader.h"
#include "core/frame/CirrexFrameData.h"
#include "core/platform/DebugOutput.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "core/util/FrameFiles.h"
#include "tools/common/Sha256.h"

#ifdef NEX_WITH_VDB
#include "vdb/VdbExport.h"
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ChannelInfo
{
    int id = 0;
    std::string name;
    bool decoded = false;
    double min = 0, max = 0, mean = 0;
    std::string hash;
};

struct ParticleChannelInfo
{
    int id = 0;
    std::string name;
    int method = 0;
    int64_t storedBytes = 0;
    bool decoded = false;
    int64_t decodedBytes = 0;
    std::string hash;
};

struct GroupInfo
{
    std::string name;
    int count;
    int flags;
    int channelMask;
    std::vector<ParticleChannelInfo> channels;
};

std::string
jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string
jsonNumber(double v)
{
    if (!std::isfinite(v)) return "null";
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

std::string
channelName(int ch)
{
    if (const char* n = CacheIO::nativeChannelName(ch)) return n;
    if (ch == kChannelSpeed) return "Speed";
    return "Channel" + std::to_string(ch);
}

/// True when the file holds what channel ch is decoded from, so that no data means a
/// damaged record rather than a channel the file only names.
bool
hasStoredSource(const CirrexFrameData& frame, int ch)
{
    const int32_t* payload = nullptr;
    int32_t words = 0;
    auto stored = [&](int c) { return frame.findRecord(c, &payload, &words); };
    if (stored(ch)) return true;
    if (ch >= kChannelColorR && ch <= kChannelColorB) return stored(kChannelPackedColor);
    if (ch == kChannelSpeed) return stored(kChannelVelocityX) && stored(kChannelVelocityY) && stored(kChannelVelocityZ);
    return false;
}

bool
writeRaw(const std::string& path, const void* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

int
usage()
{
    std::fprintf(stderr, "usage: nexinfo [-json] [-hash] [-raw DIR] FILE.nex|FILE.vdb|FILE.f3d\n");
    return 2;
}

} // namespace

int
main(int argc, char** argv)
{
    bool json = false, hash = false;
    std::string rawDir, path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "-hash") == 0) {
            hash = true;
        } else if (std::strcmp(argv[i], "-raw") == 0) {
            if (++i >= argc) return usage();
            rawDir = argv[i];
        } else if (argv[i][0] == '-' || !path.empty()) {
            return usage();
        } else {
            path = argv[i];
        }
    }
    if (path.empty()) return usage();
    // A broken file is explained by the reader's own messages.
    nex::platform::setDiagnosticSink([](const char* text) { std::fputs(text, stderr); });
    static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager; // never destroyed
    CIRUtils::setGlobalThreadManager(manager);

    auto frame = std::make_unique<CirrexFrameData>();
    const bool nexFile = CIRUtils::fileExtension(path.c_str()).equals("nex");
    std::string mapping;
    int result = 0;
    if (nexFile) {
        result = frame->ImportNex(path.c_str(), true, false);
    } else {
#ifdef NEX_WITH_VDB
        installVdbFormats();
#endif
        mapping = CacheIO::makeDefaultMappingString(path.c_str()).c_str();
        result = readFrameFile(*frame, path.c_str(), mapping.c_str(), 0.0, -1, true, false);
    }
    if (result != 0) {
        std::fprintf(stderr, "nexinfo: cannot read %s (result %d)\n", path.c_str(), result);
        CIRUtils::releaseGlobalThreadManager();
        return 1;
    }
    if (!rawDir.empty()) CIRUtils::makeDirectories((rawDir + "/").c_str());
    bool rawFailed = false;
    std::vector<std::string> undecodable;

    std::vector<ChannelInfo> channels;
    const int64_t n = frame->voxelCount();
    for (int ch = 0; ch < kNumChannels; ++ch) {
        if (!frame->hasChannel(ch)) continue;
        ChannelInfo info;
        info.id = ch;
        info.name = channelName(ch);
        const float* values = frame->getChannelData(ch);
        // Channels read from VDB grids are not dense arrays: copied whole.
        std::vector<float> gathered;
        const ChannelSlot* slot = frame->getChannel(ch);
        if (values == nullptr && n > 0 && slot != nullptr && slot->loaded && slot->store != nullptr &&
            slot->store->sparse) {
            gathered.resize(static_cast<size_t>(n));
            slot->store->copyTo(gathered.data(), n);
            values = gathered.data();
        }
        if (values != nullptr && n > 0) {
            info.decoded = true;
            double lo = values[0], hi = values[0], sum = 0;
            for (int64_t i = 0; i < n; ++i) {
                lo = std::fmin(lo, values[i]);
                hi = std::fmax(hi, values[i]);
                sum += values[i];
            }
            info.min = lo;
            info.max = hi;
            info.mean = sum / static_cast<double>(n);
            if (hash) info.hash = nextools::sha256Hex(values, static_cast<size_t>(n) * 4);
            if (!rawDir.empty()) {
                rawFailed |= !writeRaw(rawDir + "/channel_" + std::to_string(ch) + ".f32", values,
                                       static_cast<size_t>(n) * 4);
            }
        } else if (hasStoredSource(*frame, ch)) {
            undecodable.push_back("channel " + std::to_string(ch));
        }
        channels.push_back(info);
    }

    std::vector<GroupInfo> groups;
    for (int g = 0; g < frame->groups.count; ++g) {
        CirrexFrameData::PGroup& group = frame->groups[g];
        GroupInfo gi{group.name.c_str(), group.count, group.flags, group.channelMask, {}};
        for (int ch = 0; ch < kNumParticleChannels; ++ch) {
            if (!group.channelHasData(ch)) continue;
            ParticleChannelInfo pc;
            pc.id = ch;
            pc.name = particleChannelName(ch) ? particleChannelName(ch) : "";
            pc.method = group.channels[ch].method;
            pc.storedBytes = group.channels[ch].compressed.count;
            const CIRUtils::ByteArray* data = group.decodedData(ch, false);
            if (data == nullptr) {
                undecodable.push_back("particle channel " + std::to_string(ch) + " of group " + gi.name);
            } else {
                pc.decoded = true;
                pc.decodedBytes = data->count;
                if (hash) pc.hash = nextools::sha256Hex(data->data, static_cast<size_t>(data->count));
                if (!rawDir.empty()) {
                    rawFailed |= !writeRaw(rawDir + "/group" + std::to_string(g) + "_" + std::to_string(ch) + ".bin",
                                           data->data, static_cast<size_t>(data->count));
                }
            }
            gi.channels.push_back(pc);
        }
        groups.push_back(gi);
    }

    const float* t = frame->transform;
    if (json) {
        std::printf("{\n  \"file\": %s,\n", jsonString(path).c_str());
        if (!nexFile) std::printf("  \"mapping\": %s,\n", jsonString(mapping).c_str());
        std::printf("  \"version\": %d,\n  \"frame\": %d,\n",
                    frame->fileVersion, frame->frameNumber);
        std::printf("  \"resolution\": [%d, %d, %d],\n  \"transform\": [", frame->resolution[0], frame->resolution[1],
                    frame->resolution[2]);
        for (int i = 0; i < 12; ++i) std::printf("%s%s", i ? ", " : "", jsonNumber(t[i]).c_str());
        std::printf("],\n  \"timeStep\": %s,\n  \"frameTag\": %u,\n  \"infoText\": %s,\n  \"channels\": [",
                    jsonNumber(frame->timeStep).c_str(), frame->frameTag, jsonString(frame->infoText.c_str()).c_str());
        for (size_t i = 0; i < channels.size(); ++i) {
            const ChannelInfo& c = channels[i];
            std::printf("%s\n    {\"id\": %d, \"name\": %s, \"decoded\": %s", i ? "," : "", c.id,
                        jsonString(c.name).c_str(), c.decoded ? "true" : "false");
            if (c.decoded) {
                std::printf(", \"min\": %s, \"max\": %s, \"mean\": %s", jsonNumber(c.min).c_str(),
                            jsonNumber(c.max).c_str(), jsonNumber(c.mean).c_str());
                if (hash) std::printf(", \"sha256\": %s", jsonString(c.hash).c_str());
            }
            std::printf("}");
        }
        std::printf("%s],\n  \"groups\": [", channels.empty() ? "" : "\n  ");
        for (size_t g = 0; g < groups.size(); ++g) {
            const GroupInfo& gi = groups[g];
            std::printf("%s\n    {\"name\": %s, \"count\": %d, \"flags\": %d, \"channelMask\": %d, \"channels\": [",
                        g ? "," : "", jsonString(gi.name).c_str(), gi.count, gi.flags, gi.channelMask);
            for (size_t k = 0; k < gi.channels.size(); ++k) {
                const ParticleChannelInfo& pc = gi.channels[k];
                std::printf("%s\n      {\"id\": %d, \"name\": %s, \"method\": %d, \"storedBytes\": %lld, "
                            "\"decoded\": %s, \"decodedBytes\": %lld",
                            k ? "," : "", pc.id, jsonString(pc.name).c_str(), pc.method,
                            static_cast<long long>(pc.storedBytes), pc.decoded ? "true" : "false",
                            static_cast<long long>(pc.decodedBytes));
                if (hash && pc.decoded) std::printf(", \"sha256\": %s", jsonString(pc.hash).c_str());
                std::printf("}");
            }
            std::printf("%s]}", gi.channels.empty() ? "" : "\n    ");
        }
        std::printf("%s]\n}\n", groups.empty() ? "" : "\n  ");
    } else {
        if (!nexFile) std::printf("mapping:     %s\n", mapping.c_str());
        std::printf("file:        %s\nversion:     %d\nframe:       %d\n", path.c_str(), frame->fileVersion,
                    frame->frameNumber);
        std::printf("resolution:  %d x %d x %d\n", frame->resolution[0], frame->resolution[1], frame->resolution[2]);
        std::printf("transform:   [%g %g %g] [%g %g %g] [%g %g %g] offset [%g %g %g]\n", t[0], t[1], t[2], t[3], t[4],
                    t[5], t[6], t[7], t[8], t[9], t[10], t[11]);
        std::printf("time step:   %g\n", frame->timeStep);
        if (!frame->infoText.empty()) std::printf("text:        %s\n", frame->infoText.c_str());
        std::printf("channels:    %zu\n", channels.size());
        for (const ChannelInfo& c : channels) {
            if (!c.decoded) {
                std::printf("  %2d %-22s no data\n", c.id, c.name.c_str());
                continue;
            }
            std::printf("  %2d %-22s min %-12g max %-12g mean %-12g%s%s\n", c.id, c.name.c_str(), c.min, c.max, c.mean,
                        hash ? " sha256 " : "", c.hash.c_str());
        }
        std::printf("particle groups: %zu\n", groups.size());
        for (const GroupInfo& gi : groups) {
            std::printf("  %s: %d particles, flags 0x%x, channel mask 0x%x\n", gi.name.c_str(), gi.count, gi.flags,
                        static_cast<unsigned>(gi.channelMask));
            for (const ParticleChannelInfo& pc : gi.channels) {
                std::printf("    %2d %-12s method %d, %lld bytes stored, %lld decoded%s%s\n", pc.id, pc.name.c_str(),
                            pc.method, static_cast<long long>(pc.storedBytes), static_cast<long long>(pc.decodedBytes),
                            hash && pc.decoded ? " sha256 " : "", pc.hash.c_str());
            }
        }
    }
    frame.reset();
    CIRUtils::releaseGlobalThreadManager();
    int status = 0;
    for (const std::string& what : undecodable) {
        std::fprintf(stderr, "nexinfo: %s of %s cannot be decoded\n", what.c_str(), path.c_str());
        status = 1;
    }
    if (rawFailed) {
        std::fprintf(stderr, "nexinfo: could not write every array to %s\n", rawDir.c_str());
        status = 1;
    }
    return status;
}
