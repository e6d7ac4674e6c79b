// The process-wide message sinks that stand in for a debugger's output window.
//
// Two sinks exist and both are off (messages discarded) unless configured:
//  - the debug output, which receives the thread framework's own messages and the
//    diagnostic log's "#" lines. The environment variable NEX_DEBUG_OUTPUT set to "stderr"
//    or to a file path (appended to) sends it there;
//  - the diagnostic sink, which receives every other message of the diagnostic log.
// Tests install capturing sinks; the converter's -verbose sends both to standard error.
#ifndef NEX_CORE_PLATFORM_DEBUGOUTPUT_H
#define NEX_CORE_PLATFORM_DEBUGOUTPUT_H

#include <functional>

namespace nex {
namespace platform {

using MessageSink = std::function<void(const char* text)>;

/// Sends one text to the debug output. Calls are serialised.
void debugOutput(const char* text);

/// printf-style debug output: formats into a 4096-byte buffer (cut, always terminated).
void debugOutputf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Sends one text to the diagnostic sink. Calls are serialised.
void diagnosticOutput(const char* text);

/// True when a diagnostic sink is installed (callers may skip formatting otherwise).
bool diagnosticOutputEnabled();

/// Replace the sinks; an empty function discards. Returns the previous sink.
MessageSink setDebugSink(MessageSink sink);
MessageSink setDiagnosticSink(MessageSink sink);

/// Sends both sinks to standard error.
void sendAllOutputToStderr();

} // namespace platform
} // namespace nex

#endif
