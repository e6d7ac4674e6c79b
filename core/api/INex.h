// The frame interface that hosts of the loader library program against.
//
// The order of the virtual operations is a binary contract with hosts built against this
// header: never reorder, insert or remove operations.
#ifndef NEX_CORE_API_INEX_H
#define NEX_CORE_API_INEX_H

#include <cstdint>

class ICirrexPrtGroup;

class INex
{
public:
    /// nx*ny*nz voxels of the channel (x fastest, then y, then z); null when the identifier
    /// is outside 0 to 31 or the channel is absent. The first call may decode the channel.
    virtual const float* getChannelData(int32_t channel) = 0;
    /// 1 when the channel can be obtained (derived channels included), else 0.
    virtual int32_t hasChannel(int32_t channel) = 0;
    /// Writes nx, ny, nz; returns nz.
    virtual int32_t getResolution(int32_t out[3]) = 0;
    /// The world-to-voxel transform: the voxel-space images of the world x, y and z axes,
    /// then the voxel-space position of the world origin.
    virtual void getTransform(float out[12]) = 0;
    /// Number of particle groups that hold positions.
    virtual int32_t getParticleGroupsCount() = 0;
    /// The index-th group holding positions; null when out of range.
    virtual ICirrexPrtGroup* getParticleGroup(int32_t index) = 0;
    /// The first group with exactly this name; null if none.
    virtual ICirrexPrtGroup* getParticleGroupByName(const char* name) = 0;
    virtual ~INex() {}
};

#endif
