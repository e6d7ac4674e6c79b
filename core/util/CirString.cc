/*
 * Holds the text in one heap block: a 16-byte header, then the characters and a terminator, with
 * mText pointing just past the header so that header() can step back to it. Every growth goes
 * through reserve, which moves the text and the header's word into a new block and frees the old
 * one. Each length change ends by writing the header's length field, so the terminator and that
 * field must always be updated together.
 */
#include "core/util/CirString.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace CIRUtils {

CirString::CirString()
{
    reserve(0);
}

CirString::CirString(const char* text)
{
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    reserve(static_cast<int32_t>(n));
    if (n > 0) assign(text, static_cast<int32_t>(n));
}

// The copy starts from a fresh block, so it carries no word; only the characters and length are
// copied, terminator included.
CirString::CirString(const CirString& other)
{
    reserve(other.length());
    std::memcpy(mText, other.mText, static_cast<size_t>(other.length()) + 1);
    header()->length = other.length();
}

CirString&
CirString::operator=(const CirString& other)
{
    if (this != &other) assign(other.mText, other.length());
    return *this;
}

CirString&
CirString::operator=(const char* text)
{
    // An empty or null text only truncates, so the current block and capacity are kept.
    if (text == nullptr || *text == '\0') {
        truncate(0);
        return *this;
    }
    const size_t n = std::strlen(text);
    assign(text, static_cast<int32_t>(n));
    return *this;
}

// The word belongs to the string and is released here with std::free before the block itself.
CirString::~CirString()
{
    Header* h = header();
    std::free(h->word);
    ::operator delete(static_cast<void*>(h));
}

void
CirString::reserve(int32_t L)
{
    // Returns early only when the capacity is strictly larger than L, so a request equal to the
    // capacity still moves the text to a new block.
    if (mText != nullptr && L < capacity()) return;
    if (L < 0) L = 0;
    // Adds about an eighth as slack, for example L = 10 gives 10 + (27 >> 3) = 13 characters, a
    // block of 13 + 17 = 30 bytes: 16 header bytes, 13 characters and the terminator.
    const int64_t cap = static_cast<int64_t>(L) + ((static_cast<int64_t>(L) + 17) >> 3);
    // The cap keeps capacity + 17 within int32_t, so the block size cannot overflow.
    const int32_t newCapacity = cap > INT32_MAX - 17 ? INT32_MAX - 17 : static_cast<int32_t>(cap);
    auto* block = static_cast<Header*>(::operator new(static_cast<size_t>(newCapacity) + 17));
    char* text = reinterpret_cast<char*>(block + 1);
    if (mText != nullptr) {
        Header* old = header();
        block->length = old->length;
        block->word = old->word;
        std::memcpy(text, mText, static_cast<size_t>(old->length) + 1);
        ::operator delete(static_cast<void*>(old));
    } else {
        block->length = 0;
        block->word = nullptr;
        text[0] = '\0';
    }
    block->capacity = newCapacity;
    mText = text;
}

void
CirString::assign(const char* data, int32_t n)
{
    if (n < 0) n = 0;
    reserve(n);
    if (n > 0) std::memmove(mText, data, static_cast<size_t>(n));
    mText[n] = '\0';
    header()->length = n;
}

CirString&
CirString::append(const CirString& other)
{
    // Appending to itself reads from a copy, because reserve may free the block that other's text
    // lives in.
    if (&other == this) {
        const CirString copy(other);
        return append(copy);
    }
    const int32_t n = other.length();
    if (n == 0) return *this;
    const int32_t len = length();
    reserve(len + n);
    std::memcpy(mText + len, other.mText, static_cast<size_t>(n) + 1);
    header()->length = len + n;
    return *this;
}

CirString&
CirString::append(const char* text)
{
    if (text == nullptr || *text == '\0') return *this;
    const int32_t n = static_cast<int32_t>(std::strlen(text));
    const int32_t len = length();
    // Text that lies inside this string's own characters is copied first for the same reason:
    // reserve may free it.
    if (text >= mText && text <= mText + len) {
        const CirString copy(text);
        return append(copy);
    }
    reserve(len + n);
    std::memcpy(mText + len, text, static_cast<size_t>(n) + 1);
    header()->length = len + n;
    return *this;
}

CirString&
CirString::append(char c)
{
    const int32_t len = length();
    reserve(len + 1);
    mText[len] = c;
    mText[len + 1] = '\0';
    header()->length = len + 1;
    return *this;
}

void
CirString::truncate(int32_t n)
{
    if (n < 0) n = 0;
    if (n >= length()) return;
    mText[n] = '\0';
    header()->length = n;
}

void
CirString::dropLast()
{
    if (length() > 0) truncate(length() - 1);
}

unsigned char
CirString::lastChar() const
{
    const int32_t len = length();
    return len > 0 ? static_cast<unsigned char>(mText[len - 1]) : 0;
}

CirString&
CirString::format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list measure;
    // vsnprintf consumes its va_list, so the length is measured on a copy and args stays intact
    // for the real write.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    const int32_t needed = n > 0 ? n : 0;
    reserve(needed);
    // The buffer size passed is capacity + 1, which counts the terminator's place.
    const int written = std::vsnprintf(mText, static_cast<size_t>(capacity()) + 1, fmt, args);
    va_end(args);
    // When either call reports an error, the length falls back to whatever strlen finds in the
    // buffer.
    header()->length = (n >= 0 && written >= 0) ? needed : static_cast<int32_t>(std::strlen(mText));
    return *this;
}

bool
CirString::equals(const char* text) const
{
    if (text == nullptr) return length() == 0;
    // strcmp stops at the first zero byte, so text assigned with embedded zeros compares only up
    // to that byte.
    return std::strcmp(mText, text) == 0;
}

void
CirString::toLower()
{
    const int32_t len = length();
    for (int32_t i = 0; i < len; ++i) {
        if (mText[i] >= 'A' && mText[i] <= 'Z') mText[i] = static_cast<char>(mText[i] - 'A' + 'a');
    }
}

bool
CirString::writeToFile(FILE* f) const
{
    const int32_t len = length();
    // The bytes are built by shifting, so the file's byte order does not depend on the host.
    unsigned char le[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                           static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
    if (std::fwrite(le, 1, 4, f) != 4) return false;
    return len == 0 || std::fwrite(mText, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len);
}

bool
CirString::readFromFile(FILE* f, int64_t maxLength)
{
    unsigned char le[4];
    if (std::fread(le, 1, 4, f) != 4) return false;
    const int32_t len = static_cast<int32_t>(static_cast<uint32_t>(le[0]) | (static_cast<uint32_t>(le[1]) << 8) |
                                             (static_cast<uint32_t>(le[2]) << 16) |
                                             (static_cast<uint32_t>(le[3]) << 24));
    // The length is checked before reserve, so a corrupt header never triggers a huge allocation.
    if (len < 0 || len > maxLength) return false;
    reserve(len);
    if (len > 0 && std::fread(mText, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len)) {
        // A short read leaves an empty string rather than partial text.
        mText[0] = '\0';
        header()->length = 0;
        return false;
    }
    mText[len] = '\0';
    header()->length = len;
    return true;
}

} // namespace CIRUtils
