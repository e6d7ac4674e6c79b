/*
 * Helpers for the nexinfo tests. runCommand runs a shell command in a directory and returns its
 * exit status and the stdout and stderr it captured through files there. shellQuoted wraps text in
 * single quotes for that shell. writeInspectFrame encodes an InspectFrame as a nex file with the
 * fixture builders: first the fields, then the group, particle and range chunks. voxels builds a
 * dense channel array for a frame's resolution from a few set voxels.
 */
#include "tests/tools/NexInfoSupport.h"

#include "core/particles/ParticleChannels.h"
#include "tests/nexfile/NexFixtures.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>

namespace nextest {

ProgramRun
runCommand(const std::string& command, const std::string& dir)
{
    const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    ProgramRun r;
    // Output goes to fixed file names in dir, so each run overwrites the previous one, and dir
    // must already exist.
    const int status = std::system((command + " >" + shellQuoted(out) + " 2>" + shellQuoted(err)).c_str());
    // The status is -1 when the shell did not exit normally, for instance when a signal ended it.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFileText(out);
    r.err = readFileText(err);
    return r;
}

std::string
shellQuoted(const std::string& text)
{
    std::string out = "'";
    // Each single quote closes the quote, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool
writeInspectFrame(const std::string& path, const InspectFrame& f)
{
    uint32_t tag = 0;
    std::vector<GridRecord> records;
    ByteWriter ranges;
    ranges.put<int32_t>(static_cast<int32_t>(f.channels.size()));
    for (const auto& c : f.channels) {
        // One bit per channel id, so channels 2 and 1 give a tag of 6.
        tag |= 1u << c.first;
        records.push_back({c.first, stream1(c.second, 32, 1, 1)});
        // Ranges take the minimum and maximum over every voxel, zeros included, which is why a
        // channel with only positive values still has a minimum of 0.
        ranges.put<int32_t>(c.first)
            .put<float>(*std::min_element(c.second.begin(), c.second.end()))
            .put<float>(*std::max_element(c.second.begin(), c.second.end()));
    }
    ByteWriter fields;
    fields.put<int32_t>(1).put<uint32_t>(tag);
    fields.put<int32_t>(2).raw(f.transform, sizeof(f.transform));
    fields.append(gridTag(f.resolution, records));
    fields.put<int32_t>(4).put<int32_t>(f.frameNumber);

    std::vector<GroupHeader> headers;
    ByteWriter particles;
    particles.put<int32_t>(static_cast<int32_t>(f.groups.size()));
    for (const InspectFrame::Group& g : f.groups) {
        const int32_t count = static_cast<int32_t>(g.positions.size() / 3);
        const bool ids = !g.ids.empty();
        // The attribute mask is position alone, or position and id when identifiers are given.
        headers.push_back({g.name, count, ids ? (1 << kParticlePosition | 1 << kParticleId) : 1 << kParticlePosition, 0});
        particles.str(g.name).put<int32_t>(0).put<int32_t>(count).put<int64_t>(0).put<int32_t>(ids ? 2 : 1);
        // Lengths are in bytes: 12 per position (three floats) and 8 per identifier.
        particles.put<int32_t>(kParticlePosition).put<int32_t>(0).put<uint32_t>(static_cast<uint32_t>(count) * 12);
        particles.raw(g.positions.data(), static_cast<size_t>(count) * 12);
        if (ids) {
            particles.put<int32_t>(kParticleId).put<int32_t>(0).put<uint32_t>(static_cast<uint32_t>(count) * 8);
            particles.raw(g.ids.data(), static_cast<size_t>(count) * 8);
        }
    }
    ByteWriter chunks;
    putChunk(chunks, 5, 1000, groupsChunk(headers));
    chunks.put<int32_t>(100000);
    // Particle data is written only when there are groups, and ranges only when storeRanges is
    // set, as the sequence test's frame 5 needs.
    if (!f.groups.empty()) putChunk(chunks, 5, 1002, particles.bytes);
    if (f.storeRanges) putChunk(chunks, 5, 1003, ranges.bytes);
    return writeFileBytes(path, assembleFile(fields.bytes, chunks.bytes, 5));
}

std::vector<float>
voxels(const InspectFrame& f, const std::vector<std::pair<std::vector<int>, float>>& set)
{
    const int32_t* n = f.resolution;
    std::vector<float> v(static_cast<size_t>(n[0]) * n[1] * n[2], 0.0f);
    // x varies fastest, so in a 4 x 3 x 2 grid voxel (1, 1, 1) is index 1 + 4 * (1 + 3 * 1) = 17.
    for (const auto& s : set) v[static_cast<size_t>(s.first[0] + n[0] * (s.first[1] + n[1] * s.first[2]))] = s.second;
    return v;
}

} // namespace nextest
