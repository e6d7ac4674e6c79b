// Small value types shared across the core.
#ifndef NEX_CORE_UTIL_GEOMETRY_H
#define NEX_CORE_UTIL_GEOMETRY_H

namespace ZUtils {

struct Vector
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

/// Minimum x, y, z, then maximum x, y, z. Empty: minima 1e20, maxima -1e20.
struct Box
{
    float min[3] = {1e20f, 1e20f, 1e20f};
    float max[3] = {-1e20f, -1e20f, -1e20f};

    void extend(float x, float y, float z)
    {
        if (x < min[0]) min[0] = x;
        if (y < min[1]) min[1] = y;
        if (z < min[2]) min[2] = z;
        if (x > max[0]) max[0] = x;
        if (y > max[1]) max[1] = y;
        if (z > max[2]) max[2] = z;
    }
    void merge(const Box& o)
    {
        for (int i = 0; i < 3; ++i) {
            if (o.min[i] < min[i]) min[i] = o.min[i];
            if (o.max[i] > max[i]) max[i] = o.max[i];
        }
    }
};

} // namespace ZUtils

#endif
