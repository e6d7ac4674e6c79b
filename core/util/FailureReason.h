// Why the last failed step of a thread failed, in a user's words.
//
// Readers and writers say what they were doing, the path, and the system's error text where
// there is one ("cannot write out/a_0001.vdb: No space left on device") at the point where
// they fail; the result codes they return stay what they are. A program that reports a
// failed frame to its user clears the reason before the frame and prints it afterwards.
#ifndef NEX_CORE_UTIL_FAILUREREASON_H
#define NEX_CORE_UTIL_FAILUREREASON_H

#include <string>

namespace nex {

/// Replaces this thread's reason.
void setFailureReason(const std::string& reason);
/// The same, printf-style.
void setFailureReasonf(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// This thread's reason; empty when none was given since the last clear.
const std::string& failureReason();
void clearFailureReason();

} // namespace nex

#endif
