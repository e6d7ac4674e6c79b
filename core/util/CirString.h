// The owned, length-counted, zero-terminated string of the core library.
//
// The characters live in one heap block behind a 16-byte header: capacity (int32),
// length (int32) and a pointer-sized word that travels with the text and is freed with it.
// The block holds capacity + 17 bytes, so a terminator always fits after the text.
#ifndef NEX_CORE_UTIL_CIRSTRING_H
#define NEX_CORE_UTIL_CIRSTRING_H

#include <cstdint>
#include <cstdio>

namespace CIRUtils {

class CirString
{
public:
    CirString();
    CirString(const char* text);
    CirString(const CirString& other);
    CirString& operator=(const CirString& other);
    CirString& operator=(const char* text);
    ~CirString();

    const char* c_str() const { return mText; }
    int32_t length() const { return header()->length; }
    int32_t capacity() const { return header()->capacity; }
    bool empty() const { return length() == 0; }

    /// Makes room for L characters: a new block of L + ((L + 17) >> 3) characters unless
    /// the current capacity is already larger than L.
    void reserve(int32_t L);

    CirString& append(const CirString& other);
    CirString& append(const char* text);
    CirString& append(char c);

    /// Shortens to n characters (negative n: 0); never lengthens.
    void truncate(int32_t n);
    /// Drops the last character, if any.
    void dropLast();
    /// The last character as an unsigned byte, 0 for the empty string.
    unsigned char lastChar() const;

    /// printf-style formatting into this string.
    CirString& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    /// Whole-text comparison; a null text equals only the empty string.
    bool equals(const char* text) const;
    bool operator==(const CirString& other) const { return equals(other.mText); }
    bool operator!=(const CirString& other) const { return !equals(other.mText); }

    /// ASCII 'A'..'Z' to 'a'..'z' over the text.
    void toLower();

    /// Writes the length as a little-endian int32, then the characters (no terminator).
    bool writeToFile(FILE* f) const;
    /// Reads the form writeToFile writes. A length that is negative or larger than maxLength
    /// fails without allocating (pass the bytes left in the file); so does a short read.
    bool readFromFile(FILE* f, int64_t maxLength = INT32_MAX);

    /// Replaces the text with n bytes from data (zero bytes included).
    void assign(const char* data, int32_t n);

private:
    struct Header
    {
        int32_t capacity;
        int32_t length;
        void* word;
    };
    static_assert(sizeof(Header) == 16, "the block header is 16 bytes");

    Header* header() const { return reinterpret_cast<Header*>(mText - sizeof(Header)); }

    char* mText = nullptr;
};

} // namespace CIRUtils

#endif
