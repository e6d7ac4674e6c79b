// A reference-counted character buffer and its handle, used by the thread manager and the
// file-name helpers. The count is a plain integer: handles to one buffer must not be copied
// or released on several threads at once.
#ifndef NEX_CORE_UTIL_SHAREDSTRING_H
#define NEX_CORE_UTIL_SHAREDSTRING_H

#include <cstdint>

namespace ZUtils {

class CharStringBuf
{
public:
    CharStringBuf() = default;
    CharStringBuf(const CharStringBuf&) = delete;
    CharStringBuf& operator=(const CharStringBuf&) = delete;

    /// realloc to size bytes (malloc when there was none; free and null for 0).
    virtual char* resize(int size);
    virtual ~CharStringBuf();

    char* data = nullptr;
    int32_t refCount = 0;
};

class SharedString
{
public:
    SharedString() = default;
    SharedString(const char* text);
    SharedString(const char* text, int n);
    SharedString(const SharedString& other);
    SharedString& operator=(const SharedString& other);
    ~SharedString();

    /// Prepares the buffer for writing n characters (plus a terminator); a shared buffer is
    /// replaced by a private one, keeping the old text when keep is true.
    char* makeUnique(int n, bool keep = false);

    SharedString& append(const SharedString& other);

    /// The characters, or null for an empty handle.
    const char* text() const { return mBuf != nullptr ? mBuf->data : nullptr; }
    int length() const;

private:
    void release();

    CharStringBuf* mBuf = nullptr;
};

} // namespace ZUtils

#endif
