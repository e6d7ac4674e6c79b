/*
 * Implements copy-on-write strings: SharedString handles point to one CharStringBuf whose refCount
 * counts them. Copying a handle raises the count, release lowers it and deletes the buffer at
 * zero, and makeUnique gives a writer a buffer that no other handle sees.
 */
#include "core/util/SharedString.h"

#include <cstdlib>
#include <cstring>

namespace ZUtils {

char*
CharStringBuf::resize(int size)
{
    if (size <= 0) {
        std::free(data);
        data = nullptr;
        return nullptr;
    }
    char* p = static_cast<char*>(std::realloc(data, static_cast<size_t>(size)));
    if (p != nullptr) data = p;
    return p;
}

CharStringBuf::~CharStringBuf()
{
    std::free(data);
}

SharedString::SharedString(const char* text)
{
    if (text == nullptr) return;
    const size_t n = std::strlen(text);
    mBuf = new CharStringBuf;
    mBuf->refCount = 1;
    mBuf->resize(static_cast<int>(n + 1));
    std::memcpy(mBuf->data, text, n + 1);
}

SharedString::SharedString(const char* text, int n)
{
    if (text == nullptr || n <= 0) return;
    char* p = makeUnique(n);
    int i = 0;
    for (; i < n && text[i] != '\0'; ++i) p[i] = text[i];
    p[i] = '\0';
}

SharedString::SharedString(const SharedString& other) : mBuf(other.mBuf)
{
    if (mBuf != nullptr) ++mBuf->refCount;
}

SharedString&
SharedString::operator=(const SharedString& other)
{
    // Comparing buffers rather than handles also skips assigning a copy that holds the same
    // buffer; releasing first could otherwise delete the buffer before it is taken again.
    if (mBuf != other.mBuf) {
        release();
        mBuf = other.mBuf;
        if (mBuf != nullptr) ++mBuf->refCount;
    }
    return *this;
}

SharedString::~SharedString()
{
    release();
}

void
SharedString::release()
{
    if (mBuf != nullptr && --mBuf->refCount <= 0) delete mBuf;
    mBuf = nullptr;
}

char*
SharedString::makeUnique(int n, bool keep)
{
    if (n < 0) n = 0;
    if (mBuf == nullptr) {
        mBuf = new CharStringBuf;
        mBuf->refCount = 1;
        mBuf->resize(n + 1);
        mBuf->data[0] = '\0';
    } else if (mBuf->refCount < 2) {
        mBuf->resize(n + 1);
    } else {
        auto* fresh = new CharStringBuf;
        fresh->refCount = 1;
        fresh->resize(n + 1);
        fresh->data[0] = '\0';
        if (keep && mBuf->data != nullptr) {
            std::strncpy(fresh->data, mBuf->data, static_cast<size_t>(n));
            // strncpy writes no terminator when the old text has n or more characters, so one is
            // written at n.
            fresh->data[n] = '\0';
        }
        release();
        mBuf = fresh;
    }
    return mBuf->data;
}

SharedString&
SharedString::append(const SharedString& other)
{
    const int otherLen = other.length();
    if (otherLen == 0) return *this;
    if (mBuf == nullptr) {
        *this = SharedString(other.text());
        return *this;
    }
    // When other is this very handle, the extra reference makes makeUnique copy into a fresh
    // buffer, so the old text stays readable: "ab" appended to itself gives "abab".
    const SharedString keepAlive(other); // other may share our buffer
    const int ownLen = length();
    char* p = makeUnique(ownLen + otherLen, true);
    std::memcpy(p + ownLen, keepAlive.text(), static_cast<size_t>(otherLen));
    p[ownLen + otherLen] = '\0';
    return *this;
}

int
SharedString::length() const
{
    return (mBuf != nullptr && mBuf->data != nullptr) ? static_cast<int>(std::strlen(mBuf->data)) : 0;
}

} // namespace ZUtils
