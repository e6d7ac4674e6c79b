/*
 * Rebuilds a frame's liquid surface, colour and viscosity channels from one particle group.
 * rebuildLiquidChannels copies the particle positions into a BasePrtHolder and bins every particle
 * into a linked list per half cell: one VoxelFLIP each, with the links kept in one shared next
 * array. From the lists of the surrounding half cells it estimates the surface for every voxel and
 * writes it through storeVoxel. For each particle channel whose slots are loaded, it copies the
 * channel, splats it into a dense interleaved work array with a flag per voxel, and copies that
 * array into the slots. Each stage runs as a CirParallel job and finishes before the next starts,
 * since every later stage reads the lists the first one built.
 */
#include "core/blend/ParticlesToGrid.h"

#include "core/frame/PGroup.h"
#include "core/threads/CirParallel.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace ParticlesToGrid {

/// One half cell: the head of its particle list, the list's length and a spin lock.
struct VoxelFLIP
{
    // -1 marks an empty list; otherwise this is the highest particle index in the half cell, and
    // the rest of the list is followed through the shared next array.
    int32_t head = -1;
    int32_t count = 0;
    // 0 means free and 1 means held; the binning job takes it with exchange(1) and acquire, and
    // releases it with exchange(0) and release.
    std::atomic<int32_t> lock{0};
};

/// Copies of the decoded particle channels the rebuild reads (only 0, 4 and 17 are filled).
class BasePrtHolder
{
public:
    virtual ~BasePrtHolder() = default;
    // Positions are three floats per particle in channel 0, so particle i starts at float 3 i.
    virtual const float* getPosition(int64_t particle) const { return channels[0].data + 3 * particle; }
    virtual const float* getVelocity(int64_t particle) const { return channels[1].data + 3 * particle; }

    // Indexed by particle channel number, so each copied channel sits at its own number.
    CIRUtils::FloatArray channels[32];
};

} // namespace ParticlesToGrid

using ParticlesToGrid::BasePrtHolder;
using ParticlesToGrid::VoxelFLIP;

void
storeVoxel(ChannelSlot& slot, int64_t i, float value)
{
    // i is the linear index x + Nx (y + Ny z) and must lie within the dense array. A sparse store
    // without a grid drops the value.
    ChannelStore* store = slot.store;
    if (store == nullptr) return;
    if (store->sparse) {
        if (store->sparseGrid != nullptr) store->sparseGrid->set(i, value);
    } else {
        store->values.data[i] = value;
    }
}

namespace {

/// The half cell of a position along one axis, or -1 outside [0, h) (NaN included).
inline int64_t
halfCellOf(float p, int64_t h)
{
    // Positions are in voxel units and a half cell spans two voxels, so p = 5.3 gives floor(2.65)
    // = 2. Comparisons with NaN are false, so NaN gives -1, as do negative positions and positions
    // at or past 2h.
    const double c = std::floor(static_cast<double>(p) * 0.5);
    return (c >= 0.0 && c < static_cast<double>(h)) ? static_cast<int64_t>(c) : -1;
}

/// Bins particles into the half cells' lists, over ranges of particles.
class ParticlesToHalfGridMT : public CIRUtils::CirParallel
{
public:
    ParticlesToHalfGridMT(const BasePrtHolder* holder, VoxelFLIP* cells, const int64_t H[3],
                          const std::atomic<int32_t>* abort, int32_t* next)
        : CIRUtils::CirParallel(nullptr), mHolder(holder), mCells(cells), mHx(H[0]), mHy(H[1]), mHz(H[2]),
          mAbort(abort), mNext(next)
    {
    }
    ~ParticlesToHalfGridMT() override = default;
    const char* getName() override { return "ParticlesToHalfGridMT"; }

    // Runs over the job's particle range. Particles outside the grid are skipped, so they appear
    // in no list and keep their next entry of -1.
    void process(CIRUtils::Job& job) override
    {
        for (int64_t i = job.start; i < job.end; ++i) {
            if (mAbort->load(std::memory_order_relaxed) != 0) return;
            const float* p = mHolder->getPosition(i);
            const int64_t cx = halfCellOf(p[0], mHx), cy = halfCellOf(p[1], mHy), cz = halfCellOf(p[2], mHz);
            if (cx < 0 || cy < 0 || cz < 0) continue;
            VoxelFLIP& cell = mCells[cx + mHx * (cy + mHy * cz)];
            // Lists are short: spin, and give the processor away only when the holder seems
            // to have been preempted.
            for (int spins = 0; cell.lock.exchange(1, std::memory_order_acquire) != 0; ++spins) {
                if (spins >= 64) std::this_thread::yield();
            }
            // Indices are stored as int32_t, so the particle count must fit that type.
            const int32_t me = static_cast<int32_t>(i);
            int32_t prev = -1, e = cell.head;
            // Walks past every entry larger than this particle, which keeps the list in descending
            // order whatever order the threads insert in. Inserting 6 into 9, 4, 1 stops with prev
            // = 9 and e = 4, giving 9, 6, 4, 1.
            while (e != -1 && e > me) {
                prev = e;
                e = mNext[e];
            }
            mNext[me] = e;
            if (prev == -1) {
                cell.head = me;
            } else {
                mNext[prev] = me;
            }
            // The count is read by the surface job's fullness test and the splat's empty check,
            // and only after this job has finished.
            ++cell.count;
            // The release lets the next holder of the lock see head, count and links as they were
            // left.
            cell.lock.exchange(0, std::memory_order_release);
        }
    }

private:
    const BasePrtHolder* mHolder;
    VoxelFLIP* mCells;
    int64_t mHx, mHy, mHz;
    const std::atomic<int32_t>* mAbort;
    int32_t* mNext;
};

// A particle's offset from a sub-voxel's low corner in half-cell units, where 0.5 is one voxel.
struct Offset
{
    float x, y, z;
};

/// The liquid surface: a value for each of the eight voxels of every half cell.
class ParticlesAndHalfGridToFullGridMT : public CIRUtils::CirParallel
{
public:
    ParticlesAndHalfGridToFullGridMT(const BasePrtHolder* holder, const VoxelFLIP* cells, const int64_t H[3],
                                     const std::atomic<int32_t>* abort, const int32_t N[3], ChannelSlot* target,
                                     const int32_t* next)
        : CIRUtils::CirParallel(nullptr), mHolder(holder), mCells(cells), mHx(H[0]), mHy(H[1]), mHz(H[2]),
          mAbort(abort), mNx(N[0]), mNy(N[1]), mNz(N[2]), mTarget(target), mNext(next)
    {
    }
    ~ParticlesAndHalfGridToFullGridMT() override = default;
    const char* getName() override { return "ParticlesAndHalfGridToFullGridMT"; }

    // Each thread takes every numThreads-th half cell starting at its own index and ignores the
    // job's range. The eight offset lists belong to the thread and are only cleared between cells,
    // so their capacity is reused.
    void process(CIRUtils::Job& job) override
    {
        std::vector<Offset> lists[8];
        for (auto& l : lists) l.reserve(200);
        const int64_t cells = mHx * mHy * mHz;
        for (int64_t e = job.index; e < cells; e += numThreads) {
            if (mAbort->load(std::memory_order_relaxed) != 0) return;
            // Inverts e = cx + Hx (cy + Hy cz), the layout the binning used.
            const int64_t cx = e % mHx, cy = (e / mHx) % mHy, cz = e / (mHx * mHy);
            float values[8];
            estimateCell(cx, cy, cz, lists, values);
            writeCell(cx, cy, cz, values);
        }
    }

private:
    void estimateCell(int64_t cx, int64_t cy, int64_t cz, std::vector<Offset> (&lists)[8], float values[8]) const
    {
        // The clamped 3 x 3 x 3 neighbourhood: full when every cell holds at least 6
        // particles, empty without any particle.
        const int64_t x0 = cx > 0 ? cx - 1 : 0, x1 = cx + 2 < mHx ? cx + 2 : mHx;
        const int64_t y0 = cy > 0 ? cy - 1 : 0, y1 = cy + 2 < mHy ? cy + 2 : mHy;
        const int64_t z0 = cz > 0 ? cz - 1 : 0, z1 = cz + 2 < mHz ? cz + 2 : mHz;
        int64_t total = 0, full = 0;
        for (int64_t z = z0; z < z1; ++z) {
            for (int64_t y = y0; y < y1; ++y) {
                for (int64_t x = x0; x < x1; ++x) {
                    const int32_t n = mCells[x + mHx * (y + mHy * z)].count;
                    total += n;
                    full += n >= 6 ? 1 : 0;
                }
            }
        }
        // A corner cell's box has 2 x 2 x 2 = 8 cells and an interior cell's box has 27. Full is
        // tested first, so a full box gives 1 to all eight voxels and an empty one gives 0.
        const int64_t boxCells = (x1 - x0) * (y1 - y0) * (z1 - z0);
        if (full == boxCells || total < 1) {
            const float v = full == boxCells ? 1.0f : 0.0f;
            for (int b = 0; b < 8; ++b) values[b] = v;
            return;
        }

        // Gather, per sub-voxel, the offsets of the particles within one half cell of its
        // low corner. At the border of the grid the outermost layer of cells is repeated
        // once more outside it.
        for (auto& l : lists) l.clear();
        float sx[8] = {}, sy[8] = {}, sz[8] = {};
        // Interior cells have all 26 neighbours in range and skip the clamping.
        const bool border = cx == 0 || cy == 0 || cz == 0 || cx == mHx - 1 || cy == mHy - 1 || cz == mHz - 1;
        for (int64_t xx = cx - 1; xx <= cx + 1; ++xx) {
            for (int64_t yy = cy - 1; yy <= cy + 1; ++yy) {
                for (int64_t zz = cz - 1; zz <= cz + 1; ++zz) {
                    int64_t c[3] = {xx, yy, zz};
                    float shift[3] = {0.0f, 0.0f, 0.0f};
                    if (border) {
                        const int64_t h[3] = {mHx, mHy, mHz};
                        for (int a = 0; a < 3; ++a) {
                            if (c[a] < 0) {
                                c[a] = 0;
                                // A clamped neighbour's particles are shifted one half cell past
                                // the edge, so cell 0 also stands in, as a translated copy, for
                                // cell -1.
                                shift[a] = -1.0f;
                            } else if (c[a] >= h[a]) {
                                c[a] = h[a] - 1;
                                shift[a] = 1.0f;
                            }
                        }
                    }
                    const VoxelFLIP& cell = mCells[c[0] + mHx * (c[1] + mHy * c[2])];
                    for (int32_t i = cell.head; i != -1; i = mNext[i]) {
                        const float* p = mHolder->getPosition(i);
                        // q is the particle in half-cell units relative to this cell's low corner.
                        // Sub-voxel b starts 0.5 further for each set bit (bit 0 x, bit 1 y, bit 2
                        // z), which is one voxel.
                        const float qx = p[0] * 0.5f - static_cast<float>(cx) + shift[0];
                        const float qy = p[1] * 0.5f - static_cast<float>(cy) + shift[1];
                        const float qz = p[2] * 0.5f - static_cast<float>(cz) + shift[2];
                        for (int b = 0; b < 8; ++b) {
                            const Offset d = {qx - 0.5f * static_cast<float>(b & 1),
                                              qy - 0.5f * static_cast<float>((b >> 1) & 1),
                                              qz - 0.5f * static_cast<float>((b >> 2) & 1)};
                            // Keeps particles within one half cell, or two voxels, of the
                            // sub-voxel's corner, so one particle may enter several of the eight
                            // lists.
                            if (d.x * d.x + d.y * d.y + d.z * d.z <= 1.0f) {
                                lists[b].push_back(d);
                                // The negated offsets add up to the direction g that estimate
                                // reads.
                                sx[b] -= d.x;
                                sy[b] -= d.y;
                                sz[b] -= d.z;
                            }
                        }
                    }
                }
            }
        }
        for (int b = 0; b < 8; ++b) values[b] = estimate(lists[b], sx[b], sy[b], sz[b]);
    }

    /// The surface value of one sub-voxel from the offsets of its particles and the negated
    /// sum g of those offsets (pointing away from the particles).
    static float estimate(const std::vector<Offset>& list, float gx, float gy, float gz)
    {
        const size_t m = list.size();
        if (m == 0) return 0.0f;
        // With one particle the value is 1 minus its distance: a distance of 0.4 gives 0.6, and a
        // distance of 1 gives 0.
        if (m == 1) {
            const Offset& d = list[0];
            const float v = 1.0f - std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            return v > 0.0f ? v : 0.0f;
        }
        const float len = std::sqrt(gx * gx + gy * gy + gz * gz);
        const float largest = std::fmax(std::fabs(gx), std::fmax(std::fabs(gy), std::fabs(gz)));
        // len is never below largest, so this holds only when g is zero or its squared length
        // underflows to zero. u would then be undefined, and the voxel counts as inside.
        if (len * 1e18f <= largest) return 1.0f; // particles all around: no direction
        const float ux = gx / len, uy = gy / len, uz = gz / len;
        // Where along u the particles' surface lies: a weighted mean of their distances,
        // particles near the current estimate counting most.
        float s = 0.0f;
        // r is d·u - s, so the step moves s to 0.5 plus the weighted mean of d·u, and the loop
        // stops after 10 steps or a step under 0.01. The 0.0625 caps a weight at 16. With two
        // particles at d·u = -0.3, s goes from 0 to 0.2, the next step is 0, and the value is 0.7.
        for (int iteration = 0; iteration < 10; ++iteration) {
            float A = 0.0f, W = 0.0f;
            for (const Offset& d : list) {
                const float r = (d.x - s * ux) * ux + (d.y - s * uy) * uy + (d.z - s * uz) * uz;
                const float w = 1.0f / (r * r + 0.0625f);
                A += w * (r + 0.5f);
                W += w;
            }
            const float delta = A / W;
            s += delta;
            if (std::fabs(delta) < 0.01f) break;
        }
        // s + 0.5 is capped at 1 but not floored, so it stays negative unless the loop below finds
        // a particle in the voxel.
        float value = std::fmin(s + 0.5f, 1.0f);
        for (const Offset& d : list) {
            // Offsets in [0, 0.5) on every axis put the particle inside the sub-voxel itself.
            if (d.x >= 0.0f && d.x < 0.5f && d.y >= 0.0f && d.y < 0.5f && d.z >= 0.0f && d.z < 0.5f) {
                value = std::fmax(value, 0.0f); // a particle inside the voxel itself
                break;
            }
        }
        return value;
    }

    void writeCell(int64_t cx, int64_t cy, int64_t cz, const float values[8])
    {
        for (int b = 0; b < 8; ++b) {
            // Sub-voxel b of cell c is voxel 2c + bit. With N = 5, H = 3 and cell 2 covers voxels
            // 4 and 5, of which 5 is outside and skipped.
            const int64_t x = 2 * cx + (b & 1), y = 2 * cy + ((b >> 1) & 1), z = 2 * cz + ((b >> 2) & 1);
            if (x >= mNx || y >= mNy || z >= mNz) continue;
            storeVoxel(*mTarget, x + mNx * (y + mNy * z), values[b]);
        }
    }

    const BasePrtHolder* mHolder;
    const VoxelFLIP* mCells;
    int64_t mHx, mHy, mHz;
    const std::atomic<int32_t>* mAbort;
    int64_t mNx, mNy, mNz;
    ChannelSlot* mTarget;
    const int32_t* mNext;
};

/// Splat of a particle channel (3 components in mode 0: colour from particle channel 4;
/// 1 component in mode 1: viscosity from particle channel 17) into a voxel array: the mean
/// of each voxel's particles, a box average over the voxel and its lower neighbours, then
/// two spreads into the face neighbours. Every read of neighbours is separated from every
/// write by a barrier, and each job writes only its own voxels.
class ParticleChannelToGridMT : public CIRUtils::CirParallel
{
public:
    /// Aborts come through barrier() only: the abort word is not read here.
    ParticleChannelToGridMT(const int64_t* H, const int64_t* N, const BasePrtHolder* holder, const VoxelFLIP* cells,
                            const int32_t* next, int32_t mode, uint8_t* flags, float* output)
        : CIRUtils::CirParallel(nullptr), mH(H), mN(N), mHolder(holder), mCells(cells), mNext(next), mMode(mode),
          mFlags(flags), mOutput(output)
    {
    }
    ~ParticleChannelToGridMT() override = default;
    const char* getName() override { return "ParticleChannelToGridMT"; }

    void process(CIRUtils::Job& job) override
    {
        if (mMode == 0) {
            // Mode 0 reads three floats per particle from the colour channel; any other mode reads
            // one float from channel 17.
            run<3>(job, mHolder->channels[kParticleColor].data);
        } else {
            run<1>(job, mHolder->channels[17].data);
        }
    }

private:
    template <int C>
    void run(CIRUtils::Job& job, const float* values)
    {
        const int64_t nx = mN[0], ny = mN[1], nz = mN[2], nxy = nx * ny;
        bin<C>(job, values);
        if (barrier()) return;

        // The box and spread stages use the job's voxel range from splitRange, while bin strides
        // over half cells by job index. Results go to temp and bits first and are published only
        // after a barrier, because the neighbours read may belong to other jobs.
        const int64_t begin = job.start, n = job.end - job.start;
        std::vector<float> temp(static_cast<size_t>(n > 0 ? n : 0) * C, 0.0f);
        std::vector<uint8_t> bits(static_cast<size_t>(n > 0 ? n : 0), 0);

        // Box average over the voxel and its lower neighbours (at the low border the same
        // voxel counts again).
        for (int64_t k = 0; k < n; ++k) {
            const int64_t i = begin + k;
            const int64_t x = i % nx, y = (i / nx) % ny, z = i / nxy;
            float sum[C] = {};
            int count = 0;
            for (int b = 0; b < 8; ++b) {
                // Each set bit of b steps down one voxel along x, y or z, except at the low border
                // where the step is dropped. At y = 0 the offsets with bit 1 fall back onto the
                // same voxels, so each of those counts twice.
                const int64_t j = i - ((b & 1) && x > 0 ? 1 : 0) - ((b & 2) && y > 0 ? nx : 0) -
                                  ((b & 4) && z > 0 ? nxy : 0);
                if (!mFlags[j]) continue;
                for (int c = 0; c < C; ++c) sum[c] += mOutput[C * j + c];
                ++count;
            }
            if (count > 0) {
                for (int c = 0; c < C; ++c) temp[C * k + c] = sum[c] / static_cast<float>(count);
                bits[k] = 1;
            }
        }
        if (barrier()) return;
        publish<C>(begin, n, temp, bits);
        if (barrier()) return;

        // Two spreads: an unreached voxel takes the mean of its reached face neighbours.
        for (int spread = 0; spread < 2; ++spread) {
            for (int64_t k = 0; k < n; ++k) {
                const int64_t i = begin + k;
                // Reached voxels keep their value. temp is refilled for all n voxels because
                // publish copies the whole range back.
                if (mFlags[i]) {
                    for (int c = 0; c < C; ++c) temp[C * k + c] = mOutput[C * i + c];
                    continue;
                }
                const int64_t x = i % nx, y = (i / nx) % ny, z = i / nxy;
                const int64_t neighbour[6] = {x > 0 ? i - 1 : -1,      x < nx - 1 ? i + 1 : -1,
                                              y > 0 ? i - nx : -1,     y < ny - 1 ? i + nx : -1,
                                              z > 0 ? i - nxy : -1,    z < nz - 1 ? i + nxy : -1};
                float sum[C] = {};
                int count = 0;
                for (int64_t j : neighbour) {
                    if (j < 0 || !mFlags[j]) continue;
                    for (int c = 0; c < C; ++c) sum[c] += mOutput[C * j + c];
                    ++count;
                }
                // A voxel with no reached neighbour gets 0 and stays unflagged, so after two
                // spreads values reach at most two voxels past the box-averaged ones.
                for (int c = 0; c < C; ++c) temp[C * k + c] = count > 0 ? sum[c] / static_cast<float>(count) : 0.0f;
                bits[k] = count > 0 ? 1 : 0;
            }
            if (barrier()) return;
            publish<C>(begin, n, temp, bits);
            if (barrier()) return;
        }
    }

    /// The mean of the particles of each voxel of the job's half cells.
    template <int C>
    void bin(CIRUtils::Job& job, const float* values)
    {
        const int64_t hx = mH[0], hy = mH[1], hz = mH[2];
        const int64_t nx = mN[0], ny = mN[1], nz = mN[2];
        // Each half cell owns its up to eight voxels, so striding half cells across threads writes
        // disjoint voxels without locks. Sums are added onto mOutput, so the array must start at
        // zero.
        for (int64_t e = job.index; e < hx * hy * hz; e += numThreads) {
            if (mCells[e].count == 0) continue;
            const int64_t X = 2 * (e % hx), Y = 2 * ((e / hx) % hy), Z = 2 * (e / (hx * hy));
            if (X >= nx || Y >= ny || Z >= nz) continue;
            int counts[8] = {};
            for (int32_t i = mCells[e].head; i != -1; i = mNext[i]) {
                const float* p = mHolder->getPosition(i);
                // A particle more than one voxel past the half cell's low corner goes to the upper
                // voxel. When that voxel lies past the grid, which happens with an odd resolution,
                // the particle stays in the lower one.
                const int bx = (p[0] - static_cast<float>(X) > 1.0f && X < nx - 1) ? 1 : 0;
                const int by = (p[1] - static_cast<float>(Y) > 1.0f && Y < ny - 1) ? 1 : 0;
                const int bz = (p[2] - static_cast<float>(Z) > 1.0f && Z < nz - 1) ? 1 : 0;
                const int64_t v = (X + bx) + nx * ((Y + by) + ny * (Z + bz));
                // Particle values are interleaved, with C floats per particle.
                const float* value = values + static_cast<int64_t>(C) * i;
                for (int c = 0; c < C; ++c) mOutput[C * v + c] += value[c];
                mFlags[v] = 1;
                ++counts[bx | by << 1 | bz << 2];
            }
            // Divides each voxel's sum by its particle count: the reciprocal for three components
            // and direct division for one both give the mean.
            for (int b = 0; b < 8; ++b) {
                if (counts[b] == 0) continue;
                const int64_t v = (X + (b & 1)) + nx * ((Y + ((b >> 1) & 1)) + ny * (Z + ((b >> 2) & 1)));
                if (C == 3) {
                    const float k = 1.0f / static_cast<float>(counts[b]);
                    for (int c = 0; c < C; ++c) mOutput[C * v + c] *= k;
                } else {
                    for (int c = 0; c < C; ++c) mOutput[C * v + c] /= static_cast<float>(counts[b]);
                }
            }
        }
    }

    template <int C>
    void publish(int64_t begin, int64_t n, const std::vector<float>& temp, const std::vector<uint8_t>& bits)
    {
        // Copies the whole range, reached or not, and only ever sets flags, so a voxel once
        // reached stays reached.
        std::memcpy(mOutput + C * begin, temp.data(), static_cast<size_t>(n) * C * sizeof(float));
        for (int64_t k = 0; k < n; ++k) {
            if (bits[k]) mFlags[begin + k] = 1;
        }
    }

    const int64_t* mH;
    const int64_t* mN;
    const BasePrtHolder* mHolder;
    const VoxelFLIP* mCells;
    const int32_t* mNext;
    int32_t mMode;
    uint8_t* mFlags;
    float* mOutput;
};

/// Writes a vector array into three slots (or a float array into one), over voxel ranges.
class GridToCacheChannelMT : public CIRUtils::CirParallel
{
public:
    GridToCacheChannelMT(const char* name, const std::atomic<int32_t>* abort, ChannelSlot* const* targets,
                         int components, const float* source)
        : CIRUtils::CirParallel(nullptr), mName(name), mAbort(abort), mComponents(components), mSource(source)
    {
        // Only the first components entries are filled; the rest stay null.
        for (int c = 0; c < components; ++c) mTargets[c] = targets[c];
    }
    ~GridToCacheChannelMT() override = default;
    const char* getName() override { return mName; }

    void process(CIRUtils::Job& job) override
    {
        for (int64_t i = job.start; i < job.end; ++i) {
            if (mAbort->load(std::memory_order_relaxed) != 0) return;
            // The source is interleaved: component c of voxel i sits at components i + c.
            for (int c = 0; c < mComponents; ++c) storeVoxel(*mTargets[c], i, mSource[mComponents * i + c]);
        }
    }

private:
    const char* mName;
    const std::atomic<int32_t>* mAbort;
    ChannelSlot* mTargets[3] = {};
    int mComponents;
    const float* mSource;
};

/// Copies count x components floats of a decoded particle channel into a holder array;
/// false when the channel cannot be decoded, holds too few values, or memory runs out.
bool
copyParticleChannel(CirrexFrameData::PGroup& group, int channel, int64_t count, CIRUtils::FloatArray& out)
{
    // floats is count times the channel's words per particle, and the byte check below takes each
    // word as 4 bytes.
    const int64_t floats = count * particleChannelWords(channel);
    // Decodes the channel into group.channels[channel].data before it is read.
    if (group.getParticleData(0, channel, true) == nullptr) return false;
    const CIRUtils::ByteArray& data = group.channels[channel].data;
    if (data.count < floats * 4 || !out.setSize(floats, nullptr, true)) return false;
    std::memcpy(out.data, data.data, static_cast<size_t>(floats) * 4);
    return true;
}

// Builds a job from args, runs it on all threads (-1) over total items, and returns once every job
// is done.
template <class Job, class... Args>
void
runOver(int64_t total, Args&&... args)
{
    Job job(std::forward<Args>(args)...);
    job.initThreads(-1);
    job.splitRange(total);
    job.runJobs(0);
}

} // namespace

void
rebuildLiquidChannels(CirrexFrameData& frame, CirrexFrameData::PGroup& group, uint32_t& produced)
{
    const int64_t n = group.getParticleCount();
    if (n <= 0) return;
    const int32_t* res = frame.resolution;
    if (res[0] <= 0 || res[1] <= 0 || res[2] <= 0) return;
    const int64_t N[3] = {res[0], res[1], res[2]};
    // Half-cell counts round up: N = (5, 4, 1) gives H = (3, 2, 1).
    const int64_t H[3] = {(N[0] + 1) / 2, (N[1] + 1) / 2, (N[2] + 1) / 2};
    const int64_t cellCount = H[0] * H[1] * H[2];
    const int64_t voxels = N[0] * N[1] * N[2];
    ChannelSlot& surface = frame.channelSlots[kChannelTemperature];
    // The surface slot must be writable before anything is allocated.
    if (!surface.loaded || surface.store == nullptr) return;

    std::atomic<int32_t> abort{0};
    // The allocations use nothrow, and any failure returns with no channel rebuilt.
    std::unique_ptr<VoxelFLIP[]> cells(new (std::nothrow) VoxelFLIP[static_cast<size_t>(cellCount)]);
    std::unique_ptr<int32_t[]> next(new (std::nothrow) int32_t[static_cast<size_t>(n)]);
    std::unique_ptr<BasePrtHolder> holder(new (std::nothrow) BasePrtHolder);
    if (!cells || !next || !holder) return;
    // Bytes of 0xFF make every link -1, the end of a list.
    std::memset(next.get(), 0xFF, static_cast<size_t>(n) * sizeof(int32_t));
    // Without positions there is nothing to rebuild from: the grid methods keep channel 1.
    if (!copyParticleChannel(group, kParticlePosition, n, holder->channels[kParticlePosition])) return;

    if (abort.load() == 0) runOver<ParticlesToHalfGridMT>(n, holder.get(), cells.get(), H, &abort, next.get());
    {
        // Runs after binning has finished, so it reads the lists without locks.
        ParticlesAndHalfGridToFullGridMT job(holder.get(), cells.get(), H, &abort, res, &surface, next.get());
        job.initThreads(-1);
        job.splitRange(cellCount);
        job.runJobs(0);
    }

    // Colour, then viscosity: splat, then write into the frame's slots.
    struct Splat
    {
        int mode;
        int particleChannel;
        int components;
        int firstSlot;
        const char* writer;
    };
    const Splat splats[2] = {{0, kParticleColor, 3, kChannelColorR, "VectorGridToCacheChannelMT"},
                             {1, 17, 1, 22, "FloatGridToCacheChannelMT"}};
    for (const Splat& s : splats) {
        ChannelSlot* targets[3] = {};
        bool loaded = true;
        for (int c = 0; c < s.components; ++c) {
            targets[c] = &frame.channelSlots[s.firstSlot + c];
            loaded = loaded && targets[c]->loaded && targets[c]->store != nullptr;
        }
        // A splat is skipped unless all its slots are loaded and the group has the channel. Its
        // slots and produced bits are then left untouched.
        if (!loaded || !group.hasChannel(s.particleChannel)) continue;
        CIRUtils::FloatArray& values = holder->channels[s.particleChannel];
        CIRUtils::FloatArray output;
        CIRUtils::CirArray<uint8_t, int64_t, 1> flags;
        if (!copyParticleChannel(group, s.particleChannel, n, values) ||
            !output.setSize(voxels * s.components, nullptr, true) || !flags.setSize(voxels, nullptr, true)) {
            continue;
        }
        // Both jobs split over the voxels, and the splat's barriers keep its stages in step.
        runOver<ParticleChannelToGridMT>(voxels, H, N, holder.get(), cells.get(), next.get(), s.mode, flags.data,
                                         output.data);
        runOver<GridToCacheChannelMT>(voxels, s.writer, &abort, targets, s.components, output.data);
        // The bits are set only after the writer has run.
        for (int c = 0; c < s.components; ++c) produced |= 1u << (s.firstSlot + c);
        // Frees the copied values; the positions stay in the holder for the next splat.
        values.release();
    }
    // The surface bit is set whenever the positions were copied.
    produced |= 1u << kChannelTemperature;
}
