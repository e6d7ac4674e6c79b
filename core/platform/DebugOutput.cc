/*
 * Routes text to two replaceable sinks, debug and diagnostic, which live in one process-wide
 * object. Its mutex serialises each write and each sink swap, so a sink never runs alongside
 * itself or its replacement. The debug sink starts from the NEX_DEBUG_OUTPUT environment variable
 * on first use. The diagnostic sink starts empty, and text sent to an empty sink is dropped.
 */
#include "core/platform/DebugOutput.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace nex {
namespace platform {
namespace {

struct Sinks
{
    std::mutex mutex;
    MessageSink debug;
    MessageSink diagnostic;
    FILE* debugFile = nullptr;

    Sinks()
    {
        // The environment decides where the debug output goes until someone replaces it.
        const char* where = std::getenv("NEX_DEBUG_OUTPUT");
        if (where == nullptr || *where == '\0') return;
        if (std::strcmp(where, "stderr") == 0) {
            debug = [](const char* text) { std::fputs(text, stderr); };
            return;
        }
        // Any other value is taken as a file path and opened for appending. If it cannot be
        // opened, the debug sink stays empty.
        debugFile = std::fopen(where, "a");
        if (debugFile != nullptr) {
            FILE* f = debugFile;
            debug = [f](const char* text) {
                std::fputs(text, f);
                // Flushed after each text, so the file holds everything written so far even if the
                // process ends abruptly.
                std::fflush(f);
            };
        }
    }
};

Sinks&
sinks()
{
    // Never destroyed: worker threads may still write while static destructors run.
    static Sinks* s = new Sinks;
    return *s;
}

} // namespace

void
debugOutput(const char* text)
{
    if (text == nullptr) return;
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.debug) s.debug(text);
}

void
debugOutputf(const char* format, ...)
{
    if (format == nullptr) return;
    char buffer[4096];
    va_list args;
    va_start(args, format);
    // Text longer than 4095 characters is cut off; vsnprintf always terminates the buffer.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    debugOutput(buffer);
}

void
diagnosticOutput(const char* text)
{
    if (text == nullptr) return;
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.diagnostic) s.diagnostic(text);
}

bool
diagnosticOutputEnabled()
{
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<bool>(s.diagnostic);
}

MessageSink
setDebugSink(MessageSink sink)
{
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Returns the previous sink so that a caller can put it back later.
    MessageSink old = std::move(s.debug);
    s.debug = std::move(sink);
    return old;
}

MessageSink
setDiagnosticSink(MessageSink sink)
{
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    MessageSink old = std::move(s.diagnostic);
    s.diagnostic = std::move(sink);
    return old;
}

void
sendAllOutputToStderr()
{
    auto toStderr = [](const char* text) { std::fputs(text, stderr); };
    setDebugSink(toStderr);
    setDiagnosticSink(toStderr);
}

} // namespace platform
} // namespace nex
