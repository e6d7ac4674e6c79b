/*
 * Writes the two sample frames the loader tests use, with the core's exporter; the first gets an
 * extra particle group that has an age channel but no positions. Small helpers read a file back
 * with the core, move a file's modification time, and report paths fixed at build time.
 */
#include "tests/loader/LoaderFixtures.h"

#include "core/particles/ParticleCodec.h"
#include "tools/nexsample/SampleCache.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <stdexcept>
#include <vector>

namespace loadertest {

namespace {

/// Adds a group that holds ages but no positions.
void
addDust(CirrexFrameData& f)
{
    const int index = f.groups.count;
    f.groups.setSize(index + 1, nullptr, true);
    // Every group, not only the new one, gets its frame pointer set to f after the resize.
    for (int i = 0; i < f.groups.count; ++i) f.groups[i].frame = &f;
    CirrexFrameData::PGroup& g = f.groups[index];
    g.name = "dust";
    g.flags = 0;
    g.count = 50;
    std::vector<float> age(50);
    // The ages run 0, 0.25, ..., 12.25; the raw input is 50 floats of 4 bytes each, 200 bytes in
    // all.
    for (int i = 0; i < 50; ++i) age[i] = 0.25f * i;
    CirrexFrameData::PGroup::ChannelRecord& record = g.channels[kParticleAge];
    record.method = kParticleRaw;
    encodeParticleChannel(kParticleRaw, kParticleAge, 50, age.data(), 50 * 4, record.compressed);
    // Only the age bit is set, so the group carries no position channel.
    g.channelMask |= 1 << kParticleAge;
}

void
write(const std::string& path, int frame, const nexsample::SampleOptions& o, bool dust)
{
    // The frame is freed even when the export throws.
    std::unique_ptr<CirrexFrameData> f(nexsample::makeSampleFrame(frame, o));
    if (dust) addDust(*f);
    if (f->ExportNex(path.c_str(), f->frameTag) != 0) throw std::runtime_error("cannot write " + path);
}

} // namespace

NexFixtures::NexFixtures(const std::string& dir, int nx, int ny, int nz, int particles)
    : packedColour(dir + "/fire_0001.nex"), plainColour(dir + "/fire_0002.nex")
{
    nexsample::SampleOptions o;
    o.nx = nx;
    o.ny = ny;
    o.nz = nz;
    o.particles = particles;
    write(packedColour, 1, o, true);
    write(plainColour, 2, o, false);
}

std::unique_ptr<CirrexFrameData>
readWithCore(const std::string& path)
{
    auto f = std::make_unique<CirrexFrameData>();
    if (f->ImportNex(path.c_str(), true, false) != 0) return nullptr;
    return f;
}

bool
touchLater(const std::string& path, int seconds)
{
    // Keeps the access time and adds seconds to the modification time, dropping the sub-second
    // parts; returns false when stat or utimes fails.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    struct timeval times[2];
    times[0].tv_sec = st.st_atime;
    times[0].tv_usec = 0;
    times[1].tv_sec = st.st_mtime + seconds;
    times[1].tv_usec = 0;
    return utimes(path.c_str(), times) == 0;
}

std::string
pluginDir()
{
    return NEX_TEST_PLUGIN_DIR;
}

std::string
loaderLibraryPath()
{
    return NEXLOADER_LIBRARY_PATH;
}

} // namespace loadertest
