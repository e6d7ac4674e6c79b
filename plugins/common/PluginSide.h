// What every format plug-in does the same way at its boundary: where its diagnostics go, how
// a failure is reported, and taking and giving back the host's thread manager.
//
// Header-only on purpose: each plug-in keeps its own copy (and its own handed manager), as it
// keeps its own copy of the core.
#ifndef NEX_PLUGINS_COMMON_PLUGINSIDE_H
#define NEX_PLUGINS_COMMON_PLUGINSIDE_H

#include "core/api/ThreadManager.h"
#include "core/platform/DebugOutput.h"
#include "core/threads/CirParallel.h"
#include "core/util/FailureReason.h"
#include "core/util/Report.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nexplugin {

/// The host's diagnostics cannot reach into a plug-in's copy of the core: its messages go
/// where NEX_DEBUG_OUTPUT sends the debug output ("stderr", or a file appended to). Without
/// the variable they are discarded.
inline void
installDiagnosticSinkFromEnvironment()
{
    if (nex::platform::diagnosticOutputEnabled()) return;
    const char* where = std::getenv("NEX_DEBUG_OUTPUT");
    if (where == nullptr || *where == '\0') return;
    if (std::strcmp(where, "stderr") == 0) {
        nex::platform::setDiagnosticSink([](const char* text) { std::fputs(text, stderr); });
        return;
    }
    FILE* file = std::fopen(where, "a");
    if (file == nullptr) return;
    nex::platform::setDiagnosticSink([file](const char* text) {
        std::fputs(text, file);
        std::fflush(file);
    });
}

/// An error line in the diagnostics, and the reason the failed call leaves behind.
inline void
reportFailure(const std::string& text)
{
    report("[ERROR] %s\n", text.c_str());
    nex::setFailureReason(text);
}

/// The manager this plug-in installed as its global thread manager, or null.
inline std::atomic<ZUtils::ThreadManager*>&
handedManager()
{
    static std::atomic<ZUtils::ThreadManager*> manager{nullptr};
    return manager;
}

/// "SetThreadManager": 0 when the manager now runs this plug-in's jobs (also when it was
/// handed before); 1 for null, or while another manager is handed.
inline int
acceptThreadManager(ZUtils::ThreadManager* manager)
{
    if (manager == nullptr) return 1;
    ZUtils::ThreadManager* expected = nullptr;
    if (!handedManager().compare_exchange_strong(expected, manager)) return expected == manager ? 0 : 1;
    CIRUtils::setGlobalThreadManager(manager);
    if (CIRUtils::globalThreadManager() != manager) {
        CIRUtils::releaseGlobalThreadManager();
        handedManager().store(nullptr);
        return 1;
    }
    return 0;
}

/// "ReleaseThreadManager": the handed manager goes back once; further calls do nothing.
inline void
giveBackThreadManager()
{
    if (handedManager().exchange(nullptr) != nullptr) CIRUtils::releaseGlobalThreadManager();
}

} // namespace nexplugin

#endif
