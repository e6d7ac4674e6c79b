// libFuzzer target: decoding of channel streams. The input layout and the properties checked
// are described in DecompressProperties.h; a broken property aborts with its fault number.
#include "fuzz/decompress/DecompressProperties.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const nexfuzz::DecompressFault fault = nexfuzz::checkDecompressInput(data, size);
    if (fault != nexfuzz::DECOMPRESS_OK) {
        std::fprintf(stderr, "decompress property %d broken\n", static_cast<int>(fault));
        std::abort();
    }
    return 0;
}
