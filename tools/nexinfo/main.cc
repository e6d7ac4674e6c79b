// nexinfo: what a cache frame holds, a whole sequence summed up, or a picture of either.
//
//   nexinfo [options] FILE.nex|FILE.vdb|FILE.f3d     the frame's report
//   nexinfo [options] PATTERN                        the sequence ("fire_####.nex")
//   nexinfo -preview OUT.png [...] FILE|PATTERN      a picture, a contact sheet for a pattern
//
// The options are one table (kOptions): a new one is a row there and, when it is a command
// of its own, a branch in main. The usage text printed by -help is the reference for the
// manual page, so every option is described in it.
#include "core/util/FrameFiles.h"
#include "tools/nexinfo/FrameFigures.h"
#include "tools/nexinfo/FrameReport.h"
#include "tools/nexinfo/Png.h"
#include "tools/nexinfo/Preview.h"
#include "tools/nexinfo/Sequence.h"
#include "tools/nexinfo/Sources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace nexinfo;

// Size limits: 512 is the default side of a single picture and 256 the default side of each
// contact-sheet tile. kLargestSize is the upper bound -size accepts. kLargestSheetSide rejects a
// finished sheet whose width or height would exceed it; that check runs after the tiles are laid
// out.
constexpr int kDefaultSize = 512;
constexpr int kDefaultTileSize = 256;
constexpr int kLargestSize = 4096;
constexpr int kLargestSheetSide = 8192;

// Filled by parse from argv and read by the run functions. channel and axis at -1, and size and
// every at 0, mean "not given". That lets parse reject preview-only options without -preview, and
// lets runPreview substitute its defaults.
struct Options
{
    bool help = false;
    bool json = false;
    bool hash = false;
    bool verbose = false;
    std::string rawDir;
    // Kept apart from mapping so that an explicit -mapping "" is honoured: mappingFor then passes
    // the empty string on instead of building the default one.
    bool mappingGiven = false;
    std::string mapping;
    std::string preview; ///< the PNG to write; empty: no picture
    // -1 until -channel names one; the preview receives -1 as is when the option is absent.
    int channel = -1;
    int axis = -1;
    int size = 0;
    // 0 when -every is absent; runPreview then takes every frame.
    int every = 0;
    std::string path;
};

/// One command-line option: its name, the name of its value (null for a flag), what it
/// does, and how it is applied (false with error set for a bad value).
struct OptionSpec
{
    const char* name;
    const char* value;
    const char* help;
    // Flags get a null value and ignore it. The flag lambdas return the result of the assignment,
    // which is true.
    bool (*apply)(Options& o, const char* value, std::string& error);
};

// Accepts only a whole decimal number in [low, high]. Empty text, trailing characters ("12px") and
// out-of-range values return false and leave out untouched. strtol's overflow result also falls
// outside any int range, so it is rejected. Example: "8192" with high 4096 fails.
bool
positive(const char* text, int low, int high, int& out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// parse finds an option here by exact name. A non-null value name makes parse consume the next
// argument as the value. printHelp lists the rows in this order.
const OptionSpec kOptions[] = {
    {"-json", nullptr, "print the report as JSON (keys in the README)",
     [](Options& o, const char*, std::string&) { return o.json = true; }},
    {"-hash", nullptr, "add the SHA-256 of every decoded grid channel and particle channel",
     [](Options& o, const char*, std::string&) { return o.hash = true; }},
    {"-raw", "DIR", "write every decoded array to DIR: channel_<id>.f32, group<index>_<channel>.bin",
     [](Options& o, const char* v, std::string&) {
         o.rawDir = v;
         return true;
     }},
    {"-mapping", "STRING",
     "read VDB and Field3D sources with this channel-mapping string instead of the one made from "
     "their grid names (as nexconvert -mapping)",
     [](Options& o, const char* v, std::string&) {
         o.mappingGiven = true;
         o.mapping = v;
         return true;
     }},
    {"-verbose", nullptr, "print the readers' diagnostic messages on standard error",
     [](Options& o, const char*, std::string&) { return o.verbose = true; }},
    {"-preview", "OUT.png",
     "write a picture instead of the report: the channel integrated along an axis through the frame, "
     "tone-mapped as light through smoke, particles as dots; for a PATTERN a contact sheet of every "
     "frame, each tile labelled with its frame number, all with one exposure",
     [](Options& o, const char* v, std::string&) {
         o.preview = v;
         return true;
     }},
    {"-channel", "NAME",
     "the channel to draw: Smoke (the default; a frame without it shows its first channel), "
     "Temperature, Fuel, Speed, VelocityX, ColorR, ..., with or without \"_cir\", or 0 to 31",
     [](Options& o, const char* v, std::string& error) {
         // A negative result from channelFromArgument means the text names no channel.
         o.channel = channelFromArgument(v);
         if (o.channel < 0) error = std::string("-channel: no channel is called ") + v;
         return o.channel >= 0;
     }},
    {"-axis", "x|y|z",
     "the world axis to look along (default z). Along z, right is +x and up is +y; along y, right "
     "is +x and up is +z; along x, right is +y and up is +z",
     [](Options& o, const char* v, std::string& error) {
         // Only exact lowercase "x", "y" or "z" matches; "X" or "z " leaves axis at -1 on a first
         // use and is rejected.
         const char* axes[] = {"x", "y", "z"};
         for (int a = 0; a < 3; ++a) {
             if (std::strcmp(v, axes[a]) == 0) o.axis = a;
         }
         if (o.axis < 0) error = std::string("-axis takes x, y or z, not ") + v;
         return o.axis >= 0;
     }},
    {"-size", "N", "longest side of the picture, or of each tile of a sheet, in pixels: 16 to 4096 (default 512, 256 on sheets)",
     [](Options& o, const char* v, std::string& error) {
         // The range check lives in positive; on failure the message repeats the allowed range
         // given to it.
         if (positive(v, 16, kLargestSize, o.size)) return true;
         error = std::string("-size takes 16 to 4096 pixels, not ") + v;
         return false;
     }},
    {"-every", "K", "on a contact sheet, every K-th frame found (default 1: all)",
     [](Options& o, const char* v, std::string& error) {
         if (positive(v, 1, 1000000, o.every)) return true;
         error = std::string("-every takes a positive count, not ") + v;
         return false;
     }},
    {"-help", nullptr, "print this text (also --help, -h)",
     [](Options& o, const char*, std::string&) { return o.help = true; }},
};

// Prints the full usage to standard output. The option list is generated from kOptions, so a new
// row appears here without further edits.
void
printHelp()
{
    std::printf(
        "usage: nexinfo [options] FILE.nex|FILE.vdb|FILE.f3d\n"
        "       nexinfo [options] PATTERN\n"
        "       nexinfo -preview OUT.png [-channel NAME] [-axis x|y|z] [-size N] [-every K] FILE|PATTERN\n"
        "\n"
        "Prints what a cache frame holds: its format (the version of a nex file), frame number\n"
        "(\"not set\" or \"none\" when the file has none), resolution, voxel size and the world box\n"
        "of the grid, the active box (where any channel is non-zero), transform and time step; per\n"
        "grid channel its minimum, maximum, mean and how many voxels are non-zero; per particle\n"
        "group and channel the stored and decoded sizes and the value ranges (positions also in\n"
        "world units). World boxes are those the voxels cover: voxel i spans i - 0.5 to i + 0.5.\n"
        "VDB and Field3D files are read as nexconvert reads them; the mapping used comes first.\n"
        "\n"
        "A PATTERN names a sequence by a frame-number placeholder (\"fire_####.nex\", \"<frame04>\",\n"
        "\"%%04d\"; quote it for the shell): nexinfo lists the frames found, the missing ones, one\n"
        "line per frame (file size, resolution, particles, the range of every stored channel) and\n"
        "the totals.\n"
        "\n"
        "Options:\n");
    for (const OptionSpec& o : kOptions) {
        std::string name = o.name;
        if (o.value != nullptr) name += std::string(" ") + o.value;
        // Each description wrapped to the width of the text above, beside the option's name.
        std::string line;
        bool first = true;
        const std::string help = o.help;
        // Greedy word wrap. The loop runs while at <= size so the last word, which has no space
        // after it, is still taken. at = end + 1 steps past each space, and after the last word it
        // becomes size + 1, which ends the loop.
        for (size_t at = 0; at <= help.size();) {
            size_t end = help.find(' ', at);
            if (end == std::string::npos) end = help.size();
            const std::string word = help.substr(at, end - at);
            // A line is flushed before it would pass 71 characters. For example, 68 characters
            // plus a space plus a 4-letter word makes 73, so the line is printed and the word
            // starts the next one. A single word longer than 71 still goes on a line of its own.
            if (!line.empty() && line.size() + 1 + word.size() > 71) {
                // Only the first printed line carries the option name, padded to 18 columns;
                // continuation lines pad that column with blanks so the text stays aligned.
                std::printf("  %-18s %s\n", first ? name.c_str() : "", line.c_str());
                first = false;
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            at = end + 1;
        }
        std::printf("  %-18s %s\n", first ? name.c_str() : "", line.c_str());
    }
    std::printf(
        "\n"
        "Plug-ins: Field3D files (and VDB files in a build without VDB code) are read by the format\n"
        "plug-ins, looked for in the directories of NEX_PLUGIN_PATH (separated by ':'), beside the\n"
        "program, in <prefix>/lib/nexloader/plugins of an installed program, and in the build tree's\n"
        "plug-in directory for a program of that build tree.\n"
        "\n"
        "Exit status: 0; 1 when a file cannot be read, a stored channel cannot be decoded, a frame of\n"
        "a sequence is unreadable or an output cannot be written; 2 for a bad command line.\n");
}

// Writes the short usage to standard error and returns exit status 2, the status for a bad command
// line. An empty error prints only the usage.
int
usageError(const std::string& error)
{
    if (!error.empty()) std::fprintf(stderr, "nexinfo: %s\n", error.c_str());
    std::fprintf(stderr,
                 "usage: nexinfo [-json] [-hash] [-raw DIR] [-mapping STRING] [-verbose] FILE|PATTERN\n"
                 "       nexinfo -preview OUT.png [-channel NAME] [-axis x|y|z] [-size N] [-every K] FILE|PATTERN\n"
                 "       nexinfo --help for every option\n");
    return 2;
}

/// Fills o from the arguments; false with error set when they are not sound.
bool
parse(int argc, char** argv, Options& o, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // --help and -h are aliases handled here, outside the table, so they never reach the
        // unknown-option branch.
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            o.help = true;
            continue;
        }
        // Anything not starting with '-' is the file or pattern, and so is a lone "-". A second
        // such argument is an error, since only one path is kept.
        if (arg[0] != '-' || arg[1] == '\0') {
            if (!o.path.empty()) {
                error = "one file or pattern at a time (" + o.path + ", " + arg + ")";
                return false;
            }
            o.path = arg;
            continue;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : kOptions) {
            if (std::strcmp(arg, s.name) == 0) spec = &s;
        }
        if (spec == nullptr) {
            error = std::string("unknown option ") + arg;
            return false;
        }
        const char* value = nullptr;
        if (spec->value != nullptr) {
            // An option that takes a value but is the last argument fails here rather than reading
            // past argv.
            if (++i >= argc) {
                error = std::string(arg) + " needs " + spec->value;
                return false;
            }
            value = argv[i];
        }
        if (!spec->apply(o, value, error)) return false;
    }
    // -help skips the checks below, so "nexinfo -help" succeeds without a path and main prints the
    // help.
    if (o.help) return true;
    if (o.path.empty()) {
        error = "no file or pattern given";
        return false;
    }
    const bool picture = !o.preview.empty();
    // Options of the picture alone are refused without -preview, instead of being silently
    // ignored.
    if (!picture && (o.channel >= 0 || o.axis >= 0 || o.size > 0 || o.every > 0)) {
        error = "-channel, -axis, -size and -every go with -preview";
        return false;
    }
    if (picture && (o.json || o.hash || !o.rawDir.empty())) {
        error = "-preview writes a picture: -json, -hash and -raw belong to the report";
        return false;
    }
    return true;
}

// An explicit -mapping wins even when empty. Otherwise the converter's default mapping for the
// path is used, which the reader declares as "" for nex files.
std::string
mappingFor(const Options& o)
{
    return o.mappingGiven ? o.mapping : defaultMapping(o.path);
}

/// The report of one frame.
int
runReport(const Options& o)
{
    // The whole frame is read, not just the header, because the figures scan every channel.
    // readSource's message already starts with the path, so it is printed as is.
    SourceInfo source;
    source.path = o.path;
    source.format = formatOf(o.path);
    source.mapping = mappingFor(o);
    auto frame = std::make_unique<CirrexFrameData>();
    const std::string failure = readSource(o.path, source.mapping, false, *frame);
    if (!failure.empty()) {
        std::fprintf(stderr, "nexinfo: %s\n", failure.c_str());
        return 1;
    }
    FigureOptions figureOptions;
    figureOptions.hash = o.hash;
    figureOptions.rawDir = o.rawDir;
    // The raw directory is created before computeFigures, which writes the arrays into it.
    if (!o.rawDir.empty()) CIRUtils::makeDirectories((o.rawDir + "/").c_str());
    const FrameFigures figures = computeFigures(*frame, figureOptions);
    if (o.json) {
        printFrameJson(*frame, figures, source, o.hash);
    } else {
        printFrameText(*frame, figures, source, o.hash);
    }
    // The report has already been printed at this point. Undecodable channels and failed raw
    // writes only turn the exit status to 1 and are reported afterwards on standard error.
    int status = 0;
    for (const std::string& what : figures.undecodable) {
        std::fprintf(stderr, "nexinfo: %s of %s cannot be decoded\n", what.c_str(), o.path.c_str());
        status = 1;
    }
    if (figures.rawFailed) {
        std::fprintf(stderr, "nexinfo: could not write every array to %s\n", o.rawDir.c_str());
        status = 1;
    }
    return status;
}

// A negative channel reads as "particles only". "xyz"[axis] picks the axis letter, so axis must be
// 0, 1 or 2, which runPreview ensures.
std::string
drawnText(int channel, int axis)
{
    return (channel >= 0 ? shortChannelName(channel) : std::string("particles only")) + " along " + "xyz"[axis] +
           ", " + orientationText(axis);
}

/// A picture of one frame, or a contact sheet of a pattern's frames.
int
runPreview(const Options& o, bool sheet)
{
    PreviewOptions p;
    p.channel = o.channel;
    p.axis = o.axis >= 0 ? o.axis : 2;
    // An explicit -size wins; otherwise the tile default applies on a sheet and the picture
    // default applies otherwise.
    p.size = o.size > 0 ? o.size : sheet ? kDefaultTileSize : kDefaultSize;
    const std::string mapping = mappingFor(o);

    std::vector<SequenceFrame> frames;
    if (sheet) {
        // Takes every K-th frame starting with the first. For example, 10 frames with -every 3
        // keep indices 0, 3, 6 and 9, which is 4 tiles. No match at all is an error with status 1.
        const std::vector<SequenceFrame> all = listSequence(o.path);
        const size_t every = static_cast<size_t>(o.every > 0 ? o.every : 1);
        for (size_t i = 0; i < all.size(); i += every) frames.push_back(all[i]);
        if (frames.empty()) {
            std::fprintf(stderr, "nexinfo: no file matches %s\n", o.path.c_str());
            return 1;
        }
    } else {
        // A single picture is one entry; its label 0 is never drawn because labels reach only
        // contactSheet.
        frames.push_back({0, o.path});
    }

    int status = 0;
    std::vector<std::unique_ptr<Projection>> projections;
    std::vector<int32_t> labels;
    int channel = -1;
    // A frame that cannot be read or projected is reported and sets status 1, but it still gets a
    // null entry. That keeps projections and labels aligned with frames, so one bad frame does not
    // stop the sheet.
    for (const SequenceFrame& f : frames) {
        auto frame = std::make_unique<CirrexFrameData>();
        std::string failure = readSource(f.path, mapping, false, *frame);
        auto projection = std::make_unique<Projection>();
        if (failure.empty()) {
            failure = projectFrame(*frame, p, *projection);
            if (!failure.empty()) failure = f.path + ": " + failure;
        }
        if (!failure.empty()) {
            std::fprintf(stderr, "nexinfo: %s\n", failure.c_str());
            status = 1;
            projection.reset();
        } else if (channel < 0) {
            channel = projection->channel;
        }
        projections.push_back(std::move(projection));
        labels.push_back(f.number);
    }
    std::vector<const Projection*> drawn;
    for (const auto& pr : projections) drawn.push_back(pr.get());
    // For a single picture the failure was already printed, so the function just exits 1.
    if (!sheet && drawn[0] == nullptr) return 1;

    if (sheet) {
        int width = 0, height = 0;
        sheetSize(drawn, width, height);
        // Checked before contactSheet renders, so an oversized sheet is refused before it is
        // drawn.
        if (width > kLargestSheetSide || height > kLargestSheetSide) {
            std::fprintf(stderr, "nexinfo: the contact sheet would be %d x %d pixels: take fewer frames (-every) or "
                                 "smaller tiles (-size)\n",
                         width, height);
            return 1;
        }
    }
    // One exposure is computed over all drawn projections, so the tiles of a sheet are tone-mapped
    // alike and can be compared.
    const double exposure = exposureFor(drawn);
    const Image image = sheet ? contactSheet(drawn, labels, exposure) : renderProjection(*drawn[0], exposure);
    const std::string failure = writePng(o.preview, image);
    if (!failure.empty()) {
        std::fprintf(stderr, "nexinfo: %s\n", failure.c_str());
        return 1;
    }
    // The summary goes to standard output even when some frames failed; status still carries the 1
    // from those frames.
    if (sheet) {
        std::printf("wrote %s (%d x %d): %zu frames of %s, %s\n", o.preview.c_str(), image.width, image.height,
                    frames.size(), o.path.c_str(), drawnText(channel, p.axis).c_str());
    } else {
        std::printf("wrote %s (%d x %d): %s\n", o.preview.c_str(), image.width, image.height,
                    drawnText(channel, p.axis).c_str());
    }
    return status;
}

} // namespace

// Command-line errors exit with 2 and help exits with 0, both before the readers are started.
// Every later path funnels into status, so stopReaders runs after each branch.
int
main(int argc, char** argv)
{
    Options options;
    std::string error;
    if (!parse(argc, argv, options, error)) return usageError(error);
    if (options.help) {
        printHelp();
        return 0;
    }
    startReaders(options.verbose);
    const bool pattern = isPattern(options.path);
    int status;
    if (!options.preview.empty()) {
        // With -preview, a pattern makes a contact sheet and a file makes a single picture.
        status = runPreview(options, pattern);
    } else if (pattern) {
        // Refused with status 2 rather than returned directly, so the readers started above are
        // still stopped.
        if (options.hash || !options.rawDir.empty()) {
            std::fprintf(stderr, "nexinfo: -hash and -raw describe one frame, not a pattern\n");
            status = 2;
        } else {
            status = printSequenceSummary(options.path, mappingFor(options), options.json);
        }
    } else {
        status = runReport(options);
    }
    stopReaders();
    return status;
}
