// The particle-group interface that hosts of the loader library program against.
//
// The order of the virtual operations is a binary contract with hosts built against this
// header: never reorder, insert or remove operations.
#ifndef NEX_CORE_API_ICIRREXPRTGROUP_H
#define NEX_CORE_API_ICIRREXPRTGROUP_H

#include <cstdint>

class ICirrexPrtGroup
{
public:
    virtual const char* getGroupName() = 0;
    /// Particle count; 0 when the group has no positions.
    virtual int32_t getParticleCount() = 0;
    /// Copies getChannelByteSize(channel) bytes of the particle's value to out; 1 on success.
    virtual int32_t getParticleValue(int32_t particle, int32_t channel, void* out) = 0;
    /// 1 when the channel has data (velocity: also when it can be sampled from the frame).
    virtual int32_t hasChannel(int32_t channel) = 0;
    virtual int32_t getChannelByteSize(int32_t channel) = 0;
    /// Index of the particle with this identifier, -1 if none.
    virtual int32_t findParticleById(int64_t id) = 0;
    virtual int32_t getChannelType(int32_t channel) = 0;
    virtual int32_t getChannelComponents(int32_t channel) = 0;
    virtual ~ICirrexPrtGroup() {}
};

#endif
