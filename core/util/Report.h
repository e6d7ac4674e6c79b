// The diagnostic log of the core library.
#ifndef NEX_CORE_UTIL_REPORT_H
#define NEX_CORE_UTIL_REPORT_H

/// printf-style diagnostic message. Calls are serialised by one process-wide mutex.
/// A message whose format begins with "#" is meant for a debugger: it is formatted whole
/// (its "#" included, cut at kReportBufferSize - 1 characters) and sent to the debug output.
/// Every other message goes to the diagnostic sink, which is off unless installed.
/// A null format does nothing.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Size of the buffer that "#" messages are formatted into.
constexpr int kReportBufferSize = 1024;

#endif
