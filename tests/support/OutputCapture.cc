/*
 * OutputCapture swaps its own sinks in for the platform's debug and diagnostic sinks and records
 * each message in order. The constructor keeps the sinks it replaced, and the destructor puts them
 * back, so captures that overlap must end in reverse order of creation. Every access to the two
 * lists takes mMutex, because messages can arrive from worker threads while the test reads them.
 */
#include "tests/support/OutputCapture.h"

namespace nextest {

OutputCapture::OutputCapture()
{
    // The lambda captures this, so the capture must outlive every call the sink can receive. The
    // destructor restores the old sinks for that reason.
    mOldDebug = nex::platform::setDebugSink([this](const char* text) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDebug.emplace_back(text);
    });
    mOldDiagnostic = nex::platform::setDiagnosticSink([this](const char* text) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDiagnostics.emplace_back(text);
    });
}

OutputCapture::~OutputCapture()
{
    nex::platform::setDebugSink(mOldDebug);
    nex::platform::setDiagnosticSink(mOldDiagnostic);
}

std::vector<std::string>
OutputCapture::debug() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy made under the lock, so the caller can iterate it while more messages arrive.
    return mDebug;
}

std::vector<std::string>
OutputCapture::diagnostics() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDiagnostics;
}

int
OutputCapture::count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    // Each comparison adds 0 or 1, so a message sent to both sinks counts twice.
    for (const auto& m : mDebug) n += (m == text);
    for (const auto& m : mDiagnostics) n += (m == text);
    return n;
}

int
OutputCapture::countContaining(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    for (const auto& m : mDebug) n += (m.find(text) != std::string::npos);
    for (const auto& m : mDiagnostics) n += (m.find(text) != std::string::npos);
    return n;
}

void
OutputCapture::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDebug.clear();
    mDiagnostics.clear();
}

} // namespace nextest
