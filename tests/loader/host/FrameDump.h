// A text dump of everything a host can read from a frame through INex and ICirrexPrtGroup:
// resolution, transform, every channel 0 to 31 and every particle channel 0 to 17 of every
// group (values as 64-bit FNV-1a hashes of their bytes). Two readers of the same file must
// dump the same text. Include the interface headers before this one.
#ifndef NEX_TESTS_LOADER_HOST_FRAMEDUMP_H
#define NEX_TESTS_LOADER_HOST_FRAMEDUMP_H

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace framedump {

struct Fnv
{
    // The running 64-bit FNV-1a state: each byte is XORed in, then multiplied by the FNV prime. It
    // starts at the FNV-1a offset basis.
    uint64_t h = 1469598103934665603ull;
    void add(const void* data, size_t n)
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
};

// The printf format attribute lets the compiler check each call's arguments against its format
// string.
inline void
line(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline void
line(std::string& out, const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    // Output longer than 511 characters is cut at the buffer. Each call appends exactly one
    // newline-terminated line.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    out += buffer;
    out += '\n';
}

inline void
dumpGroup(std::string& out, ICirrexPrtGroup& g)
{
    const int32_t n = g.getParticleCount();
    line(out, "group \"%s\" particles %d", g.getGroupName(), n);
    std::vector<unsigned char> value(64);
    for (int32_t ch = 0; ch < 18; ++ch) {
        const int32_t bytes = g.getChannelByteSize(ch);
        line(out, " pchannel %d has %d bytes %d type %d components %d", ch, g.hasChannel(ch), bytes,
             g.getChannelType(ch), g.getChannelComponents(ch));
        // Channels larger than the 64-byte buffer are listed but not hashed.
        if (g.hasChannel(ch) == 0 || bytes <= 0 || bytes > 64) continue;
        Fnv fnv;
        int32_t got = 0;
        for (int32_t i = 0; i < n; ++i) {
            // Zeroing before each read makes any bytes that a read leaves unwritten hash as zeros,
            // the same for both readers.
            std::memset(value.data(), 0, value.size());
            // got sums what getParticleValue returns, so both readers must agree on that result as
            // well as on the bytes.
            got += g.getParticleValue(i, ch, value.data());
            fnv.add(value.data(), static_cast<size_t>(bytes));
        }
        line(out, "  values %d hash %016" PRIx64, got, fnv.h);
        if (ch == 10 && bytes == 8 && n > 0) {
            // Identifiers: each found again at its own index.
            int32_t found = 0;
            for (int32_t i = 0; i < n; ++i) {
                int64_t id = 0;
                g.getParticleValue(i, ch, &id);
                // A duplicated identifier lowers the count, because lookup can return only one
                // index for it.
                found += g.findParticleById(id) == i;
            }
            line(out, "  ids found again %d", found);
        }
    }
    // Records the answer for one identifier that no group is expected to hold, so both readers
    // must agree on the not-found result.
    line(out, " findParticleById(-12345) %d", g.findParticleById(-12345));
}

/// The dump of frame; names are looked up with getParticleGroupByName as well.
inline std::string
dumpFrame(INex& frame, const std::vector<std::string>& names)
{
    std::string out;
    int32_t r[3] = {0, 0, 0};
    const int32_t nz = frame.getResolution(r);
    line(out, "resolution %d %d %d returns %d", r[0], r[1], r[2], nz);
    float t[12];
    frame.getTransform(t);
    Fnv tf;
    tf.add(t, sizeof(t));
    line(out, "transform %016" PRIx64, tf.h);
    // The product is taken in size_t so that a large resolution does not overflow int before the
    // byte count is formed.
    const size_t voxels = static_cast<size_t>(r[0]) * static_cast<size_t>(r[1]) * static_cast<size_t>(r[2]);
    // Runs from -1 to 32, one index past each end of 0..31, so the result for out-of-range
    // channels is recorded too.
    for (int32_t ch = -1; ch <= 32; ++ch) {
        const float* data = frame.getChannelData(ch);
        if (data == nullptr) {
            line(out, "channel %d has %d null", ch, frame.hasChannel(ch));
            continue;
        }
        Fnv fnv;
        fnv.add(data, voxels * sizeof(float));
        // "same again" records whether a second call returns the same pointer.
        line(out, "channel %d has %d data %016" PRIx64 " same again %d", ch, frame.hasChannel(ch), fnv.h,
             frame.getChannelData(ch) == data);
    }
    const int32_t groups = frame.getParticleGroupsCount();
    line(out, "groups %d", groups);
    for (int32_t i = 0; i < groups; ++i) {
        ICirrexPrtGroup* g = frame.getParticleGroup(i);
        if (g == nullptr) {
            line(out, "group %d null", i);
            continue;
        }
        dumpGroup(out, *g);
    }
    // Index groups is one past the last group and must give the same answer from both readers.
    line(out, "group past the end %s", frame.getParticleGroup(groups) == nullptr ? "null" : "not null");
    for (const std::string& name : names) {
        ICirrexPrtGroup* g = frame.getParticleGroupByName(name.c_str());
        if (g == nullptr) {
            line(out, "by name \"%s\" null", name.c_str());
        } else {
            line(out, "by name \"%s\":", name.c_str());
            dumpGroup(out, *g);
        }
    }
    return out;
}

} // namespace framedump

#endif
