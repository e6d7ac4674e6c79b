/*
 * Turns strings, doubles and int64 values into JSON text, each helper returning a new std::string
 * for callers to concatenate.
 */
#include "tools/nexinfo/Json.h"

#include <cmath>
#include <cstdio>

namespace nexinfo {

std::string
jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string
jsonNumber(double v)
{
    if (!std::isfinite(v)) return "null";
    if (v == 0) v = 0; // no "-0" from sums of signed zeros
    char buf[40];
    // Example: 0.1f widened to double prints as 0.100000001.
    std::snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

std::string
jsonInteger(int64_t v)
{
    return std::to_string(v);
}

std::string
jsonArray(const double* values, int count)
{
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? ", " : "") + jsonNumber(values[i]);
    return out + "]";
}

std::string
jsonArray(const std::vector<double>& values)
{
    return jsonArray(values.data(), static_cast<int>(values.size()));
}

std::string
jsonIntegers(const int64_t* values, int count)
{
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? ", " : "") + jsonInteger(values[i]);
    return out + "]";
}

} // namespace nexinfo
