/*
 * Formats diagnostic messages under one process-wide lock and routes them: "#" messages go to the
 * debug output through a fixed buffer, while the others are measured, formatted to their exact
 * size and passed to the diagnostic sink only when it is enabled.
 */
#include "core/util/Report.h"

#include "core/platform/DebugOutput.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex&
reportMutex()
{
    static std::mutex* m = new std::mutex; // outlives every static destructor
    return *m;
}

} // namespace

void
report(const char* format, ...)
{
    if (format == nullptr) return;
    std::lock_guard<std::mutex> lock(reportMutex());
    va_list args;
    va_start(args, format);
    if (format[0] == '#') {
        char buffer[kReportBufferSize];
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        nex::platform::debugOutput(buffer);
    } else if (nex::platform::diagnosticOutputEnabled()) {
        va_list again;
        va_copy(again, args);
        // Measuring consumes a va_list, so it runs on a copy and args stays usable for the real
        // formatting.
        const int n = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        if (n >= 0) {
            std::string text(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(&text[0], text.size(), format, args);
            text.resize(static_cast<size_t>(n));
            nex::platform::diagnosticOutput(text.c_str());
        }
    }
    va_end(args);
}
