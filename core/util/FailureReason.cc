/*
 * Keeps one failure reason per thread in a function-local thread_local string, so reasons set on
 * different threads never mix; the setters replace it and clearFailureReason empties it.
 */
#include "core/util/FailureReason.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace nex {
namespace {

std::string&
reason()
{
    thread_local std::string text;
    return text;
}

} // namespace

void
setFailureReason(const std::string& text)
{
    reason() = text;
}

void
setFailureReasonf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // vsnprintf consumes its va_list, so the length is measured on a copy; a length of zero or a
    // formatting error leaves the reason empty.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        std::vector<char> buffer(static_cast<size_t>(n) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(n));
    }
    va_end(args);
    reason() = text;
}

const std::string&
failureReason()
{
    return reason();
}

void
clearFailureReason()
{
    reason().clear();
}

} // namespace nex
