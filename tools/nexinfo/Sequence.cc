/*
 * Summarises a numbered frame sequence. listSequence gathers files through the enumerator, sorted
 * by number with one file kept per number, and missingFrames finds the gaps between them.
 * printSequenceSummary reads each file through readLine into a FrameLine, adds bytes, particles
 * and each channel's overall min and max into totals, and prints a table or JSON. readLine reads
 * nex files header-only and takes the ranges stored in the channel slots, decoding voxels only
 * when a stored range is missing; other formats are always read whole.
 */
#include "tools/nexinfo/Sequence.h"

#include "core/frame/CirrexFrameData.h"
#include "core/util/EnumFiles.h"
#include "core/util/FrameFiles.h"
#include "tools/nexinfo/FrameFigures.h"
#include "tools/nexinfo/Json.h"
#include "tools/nexinfo/Sources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace nexinfo {

namespace {

/// Collects every file the pattern reproduces exactly.
class SequenceEnum : public CirrexEnum::EnumFiles
{
public:
    int onFile(int frame, const char* path) override
    {
        // Calls with NO_FRAME are not recorded.
        if (frame == CIRUtils::NO_FRAME) return frame;
        // Found: the enumerator then looks no further for numbers of other widths.
        if (foundPath.empty()) foundPath = path;
        // Every match is kept, numbers repeated across widths included; listSequence sorts and
        // trims them.
        files.push_back({frame, path});
        return frame;
    }
    std::vector<SequenceFrame> files;
};

struct Range
{
    int id = 0;
    double min = 0, max = 0;
};

struct FrameLine
{
    SequenceFrame frame;
    // -1 when the file size could not be found.
    int64_t bytes = -1;
    std::string error; ///< not empty: the frame could not be read
    int32_t resolution[3] = {0, 0, 0};
    int64_t particles = 0;
    std::vector<Range> ranges;
};

int64_t
fileBytes(const std::string& path)
{
    struct stat st{};
    // The size comes from stat; -1 when the path cannot be stat'ed.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string
bytesText(int64_t bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // Divides by 1024 until below 1024 or at TiB: 1536 gives "1.5 KiB", while 900 gives "900 B"
    // with no decimals.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

/// The channels a frame stores (not those derived from others: speed from velocity, colour
/// from the packed colour), with their ranges.
bool
storedRanges(CirrexFrameData& frame, bool decode, std::vector<Range>& out)
{
    out.clear();
    // The last channel id is left out, as is any channel whose frameTag bit is clear or that the
    // frame lacks.
    for (int ch = 0; ch < kNumChannels - 1; ++ch) {
        if ((frame.frameTag >> ch & 1u) == 0 || !frame.hasChannel(ch)) continue;
        Range r;
        r.id = ch;
        if (!decode) {
            const ChannelSlot& slot = frame.channelSlots[ch];
            // rangeMin above rangeMax marks a range that was not stored; returning false tells
            // readLine to decode, and out may already hold the channels done so far.
            if (slot.rangeMin > slot.rangeMax) return false;
            r.min = slot.rangeMin;
            r.max = slot.rangeMax;
        } else {
            std::vector<float> scratch;
            const float* v = channelVoxels(frame, ch, scratch);
            // A channel that cannot be decoded is left out of the list rather than failing the
            // frame.
            if (v == nullptr) continue;
            double lo = HUGE_VAL, hi = -HUGE_VAL;
            for (int64_t i = 0, n = frame.voxelCount(); i < n; ++i) {
                // fmin and fmax skip NaN voxels; a channel of only NaN keeps lo at HUGE_VAL and hi
                // at -HUGE_VAL.
                lo = std::fmin(lo, v[i]);
                hi = std::fmax(hi, v[i]);
            }
            r.min = lo;
            r.max = hi;
        }
        out.push_back(r);
    }
    return true;
}

FrameLine
readLine(const SequenceFrame& sf, const std::string& mapping)
{
    FrameLine line;
    line.frame = sf;
    line.bytes = fileBytes(sf.path);
    auto frame = std::make_unique<CirrexFrameData>();
    const bool nex = formatOf(sf.path) == SourceFormat::kNex;
    // nex: the header and the stored ranges first; the voxels only when a range is missing.
    bool done = false;
    if (nex) {
        line.error = readSource(sf.path, mapping, true, *frame);
        if (!line.error.empty()) return line;
        done = storedRanges(*frame, false, line.ranges);
    }
    if (!done) {
        // A fresh frame, so nothing of the header-only read carries into the full read;
        // storedRanges clears line.ranges before refilling it.
        frame = std::make_unique<CirrexFrameData>();
        line.error = readSource(sf.path, mapping, false, *frame);
        // On a read error the line keeps zero resolution and particles, and only bytes and error
        // are reported for it.
        if (!line.error.empty()) return line;
        storedRanges(*frame, true, line.ranges);
    }
    std::copy(frame->resolution, frame->resolution + 3, line.resolution);
    // Negative group counts add nothing.
    for (int g = 0; g < frame->groups.count; ++g) line.particles += std::max(0, frame->groups[g].count);
    return line;
}

std::string
rangeText(const Range& r)
{
    char buf[96];
    // %g keeps ranges short: 0..1.5 rather than 0.000000..1.500000.
    std::snprintf(buf, sizeof(buf), "%s %g..%g", shortChannelName(r.id).c_str(), r.min, r.max);
    return buf;
}

std::string
jsonRanges(const std::vector<Range>& ranges)
{
    std::string out = "[";
    for (size_t i = 0; i < ranges.size(); ++i) {
        out += std::string(i ? ", " : "") + "{\"id\": " + std::to_string(ranges[i].id) + ", \"name\": " +
               jsonString(channelName(ranges[i].id)) + ", \"min\": " + jsonNumber(ranges[i].min) + ", \"max\": " +
               jsonNumber(ranges[i].max) + "}";
    }
    return out + "]";
}

} // namespace

bool
isPattern(const std::string& path)
{
    struct stat st{};
    // A path is a pattern only when it holds a frame pattern and no file of that exact name
    // exists, so an existing file whose name looks like a pattern is read as that file.
    return CIRUtils::hasFramePattern(path.c_str()) && ::stat(path.c_str(), &st) != 0;
}

std::vector<SequenceFrame>
listSequence(const std::string& pattern)
{
    SequenceEnum e;
    e.find(pattern.c_str(), -1);
    std::vector<SequenceFrame> files = e.files;
    // stable_sort keeps files of the same number in the enumerator's order, so unique below keeps
    // the first one found.
    std::stable_sort(files.begin(), files.end(),
                     [](const SequenceFrame& a, const SequenceFrame& b) { return a.number < b.number; });
    // One file per number: the first listed, as the converter would take it.
    files.erase(std::unique(files.begin(), files.end(),
                            [](const SequenceFrame& a, const SequenceFrame& b) { return a.number == b.number; }),
                files.end());
    return files;
}

std::vector<int32_t>
missingFrames(const std::vector<SequenceFrame>& frames)
{
    std::vector<int32_t> missing;
    for (size_t i = 1; i < frames.size(); ++i) {
        // frames must be sorted by number; n is 64-bit so prev + 1 cannot overflow at the top of
        // the int32 range. Frames 3 and 7 add 4, 5 and 6.
        for (int64_t n = static_cast<int64_t>(frames[i - 1].number) + 1; n < frames[i].number; ++n) {
            missing.push_back(static_cast<int32_t>(n));
        }
    }
    return missing;
}

std::string
rangesText(const std::vector<int32_t>& numbers)
{
    std::string out;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        out += (out.empty() ? "" : ", ") + std::to_string(numbers[i]);
        // Only runs of two or more get a dash: 7, 8 gives "7-8".
        if (j > i) out += "-" + std::to_string(numbers[j]);
        i = j + 1;
    }
    return out;
}

int
printSequenceSummary(const std::string& pattern, const std::string& mapping, bool json)
{
    const std::vector<SequenceFrame> frames = listSequence(pattern);
    if (frames.empty()) {
        std::fprintf(stderr, "nexinfo: no file matches %s\n", pattern.c_str());
        return 1;
    }
    const std::vector<int32_t> missing = missingFrames(frames);
    std::vector<FrameLine> lines;
    int64_t bytes = 0, particles = 0;
    int unreadable = 0;
    // A std::map, so overall comes out in ascending channel id.
    std::map<int, Range> totals;
    for (const SequenceFrame& sf : frames) {
        lines.push_back(readLine(sf, mapping));
        const FrameLine& l = lines.back();
        // Sizes of unreadable files count too; an unknown size (-1) counts as 0.
        bytes += std::max<int64_t>(0, l.bytes);
        if (!l.error.empty()) {
            ++unreadable;
            continue;
        }
        particles += l.particles;
        for (const Range& r : l.ranges) {
            auto it = totals.find(r.id);
            if (it == totals.end()) {
                // The first frame with a channel sets its range; later frames only widen it.
                totals[r.id] = r;
            } else {
                it->second.min = std::fmin(it->second.min, r.min);
                it->second.max = std::fmax(it->second.max, r.max);
            }
        }
    }
    std::vector<Range> overall;
    for (const auto& t : totals) overall.push_back(t.second);

    if (json) {
        std::string out = "{\n  \"pattern\": " + jsonString(pattern) + ",\n";
        if (!mapping.empty()) out += "  \"mapping\": " + jsonString(mapping) + ",\n";
        out += "  \"frames\": [";
        for (size_t i = 0; i < lines.size(); ++i) {
            const FrameLine& l = lines[i];
            out += std::string(i ? "," : "") + "\n    {\"frame\": " + std::to_string(l.frame.number) + ", \"file\": " +
                   jsonString(l.frame.path) + ", \"bytes\": " + jsonInteger(l.bytes);
            // Unreadable frames carry only number, file, bytes and error.
            if (!l.error.empty()) {
                out += ", \"error\": " + jsonString(l.error) + "}";
                continue;
            }
            out += ", \"resolution\": [" + std::to_string(l.resolution[0]) + ", " + std::to_string(l.resolution[1]) +
                   ", " + std::to_string(l.resolution[2]) + "], \"particles\": " + jsonInteger(l.particles) +
                   ", \"channels\": " + jsonRanges(l.ranges) + "}";
        }
        out += "\n  ],\n  \"missing\": [";
        for (size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + std::to_string(missing[i]);
        out += "],\n  \"totals\": {\"frames\": " + std::to_string(frames.size()) + ", \"unreadable\": " +
               std::to_string(unreadable) + ", \"bytes\": " + jsonInteger(bytes) + ", \"particles\": " +
               jsonInteger(particles) + ", \"channels\": " + jsonRanges(overall) + "}\n}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        if (!mapping.empty()) std::printf("mapping:     %s\n", mapping.c_str());
        std::printf("pattern:     %s\n", pattern.c_str());
        // frames is not empty here, so front and back exist.
        std::printf("frames:      %zu found, %d to %d\n", frames.size(), frames.front().number, frames.back().number);
        std::printf("missing:     %s\n", missing.empty() ? "none"
                                                          : (rangesText(missing) + " (" + std::to_string(missing.size()) +
                                                             (missing.size() == 1 ? " frame)" : " frames)"))
                                                                .c_str());
        std::printf("%7s %11s  %-16s %10s  %s\n", "frame", "size", "resolution", "particles", "channel ranges");
        for (const FrameLine& l : lines) {
            if (!l.error.empty()) {
                std::printf("%7d %11s  unreadable: %s\n", l.frame.number, l.bytes < 0 ? "-" : bytesText(l.bytes).c_str(),
                            l.error.c_str());
                continue;
            }
            const std::string res = std::to_string(l.resolution[0]) + " x " + std::to_string(l.resolution[1]) + " x " +
                                    std::to_string(l.resolution[2]);
            std::string ranges;
            for (const Range& r : l.ranges) ranges += (ranges.empty() ? "" : "  ") + rangeText(r);
            std::printf("%7d %11s  %-16s %10lld  %s\n", l.frame.number, bytesText(l.bytes).c_str(), res.c_str(),
                        static_cast<long long>(l.particles), ranges.empty() ? "(no channels)" : ranges.c_str());
        }
        std::printf("total:       %zu frames%s, %s, %lld particles\n", frames.size(),
                    unreadable ? (" (" + std::to_string(unreadable) + " unreadable)").c_str() : "",
                    bytesText(bytes).c_str(), static_cast<long long>(particles));
        std::string ranges;
        for (const Range& r : overall) ranges += (ranges.empty() ? "" : "  ") + rangeText(r);
        std::printf("ranges:      %s\n", ranges.empty() ? "(no channels)" : ranges.c_str());
    }
    // Any unreadable frame makes the exit status 1, after the whole summary has been printed.
    return unreadable > 0 ? 1 : 0;
}

} // namespace nexinfo
