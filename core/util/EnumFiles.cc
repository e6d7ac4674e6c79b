#include "core/util/EnumFiles.h"

#include "core/util/FrameFiles.h"

#include <climits>
#include <cstdlib>

namespace CirrexEnum {

using CIRUtils::CirArray;
using CIRUtils::CirString;
using CIRUtils::NO_FRAME;

EnumFiles::EnumFiles() : foundFrame(INT_MIN), wantedFrame(INT_MIN), exactOnly(1) {}

EnumFiles::EnumFiles(int32_t wanted, int32_t exact)
    : foundFrame(INT_MIN), wantedFrame(wanted), exactOnly(exact)
{
}

EnumFiles::~EnumFiles() = default;

void
EnumFiles::onStart(const char* pattern, int mode)
{
    (void)pattern;
    (void)mode;
}

int
EnumFiles::onFile(int frame, const char* path)
{
    if (frame == NO_FRAME) return frame;
    const bool holding = !foundPath.empty();
    if (holding && frame == foundFrame) return frame;
    bool accept;
    if (exactOnly != 0) {
        accept = frame == wantedFrame;
    } else {
        // 64-bit distances: frames far apart (or the unset wanted frame INT_MIN) would
        // overflow 32 bits and pick the wrong file.
        const int64_t wanted = wantedFrame;
        accept = !holding || std::llabs(frame - wanted) < std::llabs(foundFrame - wanted);
    }
    if (accept) {
        foundFrame = frame;
        foundPath = path;
    }
    return frame;
}

bool
EnumFiles::find(const char* pattern, int mode)
{
    if (pattern == nullptr) return false;
    onStart(pattern, mode);

    // Only the file-name part is ever expanded: a "#" in a directory name ("shot#3/a.vdb")
    // does not make the path a sequence, and treating it as one would never find the file.
    CirString name;
    CIRUtils::splitPath(pattern, &name, false);
    if (!CIRUtils::hasFramePattern(name.c_str())) {
        const CirArray<CirString> entries = CIRUtils::listFiles(pattern);
        if (entries.empty()) return false;
        foundPath = pattern;
        onFile(NO_FRAME, pattern);
        return true;
    }

    const CirString listing = mode == 2 ? CIRUtils::expandFramePattern(pattern, wantedFrame, "")
                                        : CIRUtils::expandFramePattern(pattern, NO_FRAME, "*");
    const CirArray<CirString> entries = CIRUtils::listFiles(listing.c_str());
    foundPath = "";
    if (entries.empty() && mode != 2) return false;

    auto frameOf = [&](const CirString& entry) {
        return mode == 2 ? wantedFrame : CIRUtils::matchFrameNumber(entry.c_str(), listing.c_str());
    };
    if (entries.size() == 1) {
        const int32_t frame = frameOf(entries[0]);
        if (frame != NO_FRAME) onFile(frame, entries[0].c_str());
    } else {
        for (const CirString& entry : entries) {
            const int32_t frame = frameOf(entry);
            if (frame == NO_FRAME) continue;
            if (mode == 0 || CIRUtils::expandFramePattern(pattern, frame, "") == entry) {
                onFile(frame, entry.c_str());
            }
        }
    }

    // nex caches are also found when their numbers have another number of digits than the
    // placeholder ("x_12.nex" for "x_####.nex"): each placeholder becomes a single "#",
    // which takes any number at its natural width.
    if (foundPath.empty() && CIRUtils::fileExtension(pattern).equals("nex")) {
        CirString single = CIRUtils::expandFramePattern(pattern, NO_FRAME, "#");
        CirArray<CirString> candidates;
        const CirArray<CirString>* list = &entries;
        if (mode == 2) {
            // The listing above looked for the placeholder's width only; look again for the
            // wanted frame written at its natural width.
            single = CIRUtils::expandFramePattern(single.c_str(), wantedFrame, "");
            candidates = CIRUtils::listFiles(single.c_str());
            list = &candidates;
        }
        for (const CirString& entry : *list) {
            const int32_t frame = CIRUtils::frameNumberFromName(entry.c_str());
            if (mode == 0 ||
                CIRUtils::expandFramePattern(single.c_str(), frame, "") == entry) {
                onFile(frame, entry.c_str());
            }
        }
    }
    return true;
}

} // namespace CirrexEnum
