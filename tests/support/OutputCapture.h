// Captures what the code under test sends to the debug output and the diagnostic sink.
#ifndef NEX_TESTS_SUPPORT_OUTPUTCAPTURE_H
#define NEX_TESTS_SUPPORT_OUTPUTCAPTURE_H

#include "core/platform/DebugOutput.h"

#include <mutex>
#include <string>
#include <vector>

namespace nextest {

/// While alive, every debug-output and diagnostic message is recorded (in order, per sink).
class OutputCapture
{
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::vector<std::string> debug() const;
    std::vector<std::string> diagnostics() const;
    /// Number of recorded messages (either sink) equal to text.
    int count(const std::string& text) const;
    /// Number of recorded messages (either sink) that contain text.
    int countContaining(const std::string& text) const;
    void clear();

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mDebug;
    std::vector<std::string> mDiagnostics;
    nex::platform::MessageSink mOldDebug;
    nex::platform::MessageSink mOldDiagnostic;
};

} // namespace nextest

#endif
