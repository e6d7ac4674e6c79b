// The few JSON forms nexinfo prints: strings, numbers (non-finite ones as null, since JSON
// has no form for them) and number arrays. Output is built as text and printed whole.
#ifndef NEX_TOOLS_NEXINFO_JSON_H
#define NEX_TOOLS_NEXINFO_JSON_H

#include <cstdint>
#include <string>
#include <vector>

namespace nexinfo {

/// s quoted, with '"', '\' and control characters escaped.
std::string jsonString(const std::string& s);
/// v with 9 significant digits (enough to tell float32 values apart); null when not finite.
std::string jsonNumber(double v);
/// The same for integers, exact.
std::string jsonInteger(int64_t v);
/// [a, b, c] of jsonNumber.
std::string jsonArray(const double* values, int count);
std::string jsonArray(const std::vector<double>& values);
/// [a, b, c] of jsonInteger.
std::string jsonIntegers(const int64_t* values, int count);

} // namespace nexinfo

#endif
