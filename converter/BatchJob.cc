#include "converter/BatchJob.h"

#include "core/frame/CirrexFrameData.h"
#include "core/platform/FileSystem.h"
#include "core/util/FrameFiles.h"

#include <algorithm>
#include <cstring>

#ifdef NEX_WITH_VDB
#include "vdb/VdbReadBack.h"
#endif

namespace nexconvert {
namespace {

/// Digits only, at least one, no overflow; advances text past them.
bool
readCount(const char*& text, int64_t& value)
{
    if (*text < '0' || *text > '9') return false;
    value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int digit = *text - '0';
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

bool
readsBackWhole(const char* path)
{
    const CIRUtils::CirString extension = CIRUtils::fileExtension(path);
    if (std::strcmp(extension.c_str(), "nex") == 0) {
        CirrexFrameData frame;
        return frame.ImportNex(path, /*noRetry=*/true, /*headerOnly=*/false) == 0;
    }
#ifdef NEX_WITH_VDB
    if (std::strcmp(extension.c_str(), "vdb") == 0) return vdbFileReadsWhole(path);
#endif
    return false;
}

} // namespace

bool
parseChunk(const char* text, int64_t& index, int64_t& count)
{
    if (text == nullptr) return false;
    int64_t i = 0, n = 0;
    if (!readCount(text, i) || *text++ != '/' || !readCount(text, n) || *text != '\0') return false;
    if (i < 1 || i > n) return false;
    index = i;
    count = n;
    return true;
}

IndexRange
chunkRange(int64_t total, int64_t index, int64_t count)
{
    const int64_t base = total / count;
    const int64_t extra = total % count;
    const int64_t before = index - 1;
    IndexRange range;
    range.first = before * base + std::min(before, extra);
    range.last = range.first + base + (before < extra ? 1 : 0);
    return range;
}

bool
destinationIsCurrent(const char* source, const char* destination)
{
    int64_t sourceTime = 0, destinationTime = 0;
    if (!nex::platform::modificationTimeNs(source, sourceTime) ||
        !nex::platform::modificationTimeNs(destination, destinationTime) || destinationTime < sourceTime) {
        return false;
    }
    return readsBackWhole(destination);
}

} // namespace nexconvert
