// Running the built programs in a temporary directory, for the end-to-end tests of
// nexconvert.
#ifndef NEX_TESTS_CONVERTER_CONVERTERRUN_H
#define NEX_TESTS_CONVERTER_CONVERTERRUN_H

#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace nextest {

struct RunResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

/// Runs a program with arguments in dir; stdout and stderr are captured separately. prefix,
/// when given, is shell text put before the program (limits, traps, "exec").
inline RunResult
run(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
    const std::string& prefix = "")
{
    std::string command = "cd '" + dir + "' && " + prefix + "'" + program + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " 2>'" + dir + "/stderr.txt'";
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto err = readFileBytes(dir + "/stderr.txt");
    result.err.assign(err.begin(), err.end());
    return result;
}

inline int
countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

/// A temporary directory to run the programs in (NEXCONVERT and NEXSAMPLE, the paths of the
/// built programs), and a thread manager for decoding what they wrote.
class ConverterFixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager;
        CIRUtils::setGlobalThreadManager(manager);
    }
    static void TearDownTestSuite() { CIRUtils::releaseGlobalThreadManager(); }

    /// Five small frames a_0001.nex ... a_0005.nex in the test directory.
    void makeCache(const std::string& subdir = ".")
    {
        const RunResult r = run(dir.path(), NEXSAMPLE, {subdir, "5", "12", "10", "16", "60"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (int i = 1; i <= 5; ++i) {
            char from[64], to[64];
            std::snprintf(from, sizeof(from), "%s/fire_%04d.nex", subdir.c_str(), i);
            std::snprintf(to, sizeof(to), "a_%04d.nex", i);
            ASSERT_EQ(std::rename(dir.file(from).c_str(), dir.file(to).c_str()), 0);
        }
    }

    /// nexconvert with arguments; prefix is shell text before the program (see run).
    RunResult convert(const std::vector<std::string>& args, const std::string& prefix = "")
    {
        return run(dir.path(), NEXCONVERT, args, prefix);
    }

    TempDir dir;
};

} // namespace nextest

#endif
