#include "core/particles/ParticleCodec.h"

#include "core/codec/Zip.h"
#include "core/particles/ParticleChannels.h"

#include <cstring>

void
toBitPlanes(const uint32_t* values, int64_t count, int words, uint32_t* planes)
{
    const int64_t W = (count + 31) / 32;
    if (W == 0 || words <= 0) return;
    std::memset(planes, 0, static_cast<size_t>(W * 32 * words) * 4);
    for (int64_t j = 0; j < count; ++j) {
        const uint32_t mask = 1u << (j % 32);
        for (int c = 0; c < words; ++c) {
            const uint32_t v = values[j * words + c];
            uint32_t* plane = planes + W * 32 * c + j / 32;
            for (int b = 0; b < 32; ++b) {
                if ((v >> b) & 1u) plane[W * b] |= mask;
            }
        }
    }
}

bool
encodeParticleChannel(int method, int channel, int32_t count, const void* data, int64_t bytes,
                      CIRUtils::ByteArray& out, const CIRUtils::ChannelEncoding& encoding)
{
    const int words = particleChannelWords(channel);
    if (count < 0 || bytes != static_cast<int64_t>(count) * words * 4) return false;
    out.setSize(0, nullptr, true);
    // Channel streams hold floats: integer channels (identifiers, flags) would come back as
    // other numbers.
    if ((method == kParticleStream || method == kParticleStreamPlanes) &&
        particleChannelType(channel) != kParticleTypeFloat) {
        return false;
    }
    switch (method) {
    case kParticleRaw:
        if (!out.setSize(bytes, nullptr, true)) return false;
        if (bytes > 0) std::memcpy(out.data, data, static_cast<size_t>(bytes));
        return true;
    case kParticleZip:
        return CIRUtils::zipDeflate(data, bytes, out);
    case kParticleStream: {
        CIRUtils::SGCompressor<1> encoder(-1, nullptr, nullptr);
        return encoder.compressChannel(static_cast<const float*>(data), bytes / 4, encoding, out);
    }
    case kParticleStreamPlanes: {
        CIRUtils::FloatArray planes;
        if (!planes.setSize(bytes / 4, nullptr, true)) return false;
        const uint32_t* in = static_cast<const uint32_t*>(data);
        uint32_t* p = reinterpret_cast<uint32_t*>(planes.data);
        for (int c = 0; c < words; ++c) {
            for (int64_t j = 0; j < count; ++j) p[j + c * static_cast<int64_t>(count)] = in[j * words + c];
        }
        CIRUtils::SGCompressor<1> encoder(-1, nullptr, nullptr);
        return encoder.compressChannel(planes.data, planes.count, encoding, out);
    }
    case kParticleZipBitPlanes: {
        const int64_t W = (static_cast<int64_t>(count) + 31) / 32;
        CIRUtils::CirArray<uint32_t, int64_t> planes;
        if (!planes.setSize(W * 32 * words, nullptr, true)) return false;
        toBitPlanes(static_cast<const uint32_t*>(data), count, words, planes.data);
        return CIRUtils::zipDeflate(planes.data, planes.count * 4, out);
    }
    default:
        return false;
    }
}
