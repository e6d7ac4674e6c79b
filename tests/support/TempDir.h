// A fresh directory under the system's temporary directory, removed with its contents.
#ifndef NEX_TESTS_SUPPORT_TEMPDIR_H
#define NEX_TESTS_SUPPORT_TEMPDIR_H

#include <string>
#include <vector>

namespace nextest {

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    /// path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string mPath;
};

/// Whole contents of a file ("" when it cannot be read).
std::vector<unsigned char> readFileBytes(const std::string& path);
/// Whole contents of a file as text ("" when it cannot be read).
std::string readFileText(const std::string& path);
bool writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);
bool fileExists(const std::string& path);
/// The names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);
/// This machine's name, as gethostname gives it.
std::string hostName();

} // namespace nextest

#endif
