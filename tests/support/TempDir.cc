/*
 * Creates a uniquely named directory per test and removes it with everything inside; free helpers
 * read, write, check and list files. The constructor takes TMPDIR, or /tmp when that is unset or
 * empty, asks mkdtemp for the directory and throws if it fails. The destructor ignores every
 * error.
 */
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace nextest {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so the template is passed as a writable buffer
    // through &templ[0].
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nextest.XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    mPath = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Make everything writable again so that tests of unwritable places clean up too.
    for (auto it = std::filesystem::recursive_directory_iterator(mPath, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(mPath, ec);
}

std::string
TempDir::file(const std::string& name) const
{
    return mPath + "/" + name;
}

std::vector<unsigned char>
readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened leaves the stream failed, which yields an empty vector.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string
readFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool
writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Returns false when the file could not be opened or the write failed.
    return static_cast<bool>(out);
}

bool
fileExists(const std::string& path)
{
    struct stat st;
    // True for any existing entry, directories included.
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string>
listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    // readdir gives no set order, so the names are sorted. A directory that cannot be opened gives
    // an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string
hostName()
{
    // The buffer is zeroed, and at most size - 1 bytes are passed, so the name stays terminated
    // even if it is cut short.
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

} // namespace nextest
