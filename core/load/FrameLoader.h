// Turning a request for the frame of a name pattern at a time into a registered frame, and
// saving frames.
//
// A FrameLoader remembers the frame it produced last (so a repeated request costs nothing)
// and the last failed request (so it is not tried again). Frames are shared through the
// registry when the same unchanged file is asked for with the same channel mapping.
#ifndef NEX_CORE_LOAD_FRAMELOADER_H
#define NEX_CORE_LOAD_FRAMELOADER_H

#include "core/frame/CirrexFrameData.h"
#include "core/frame/IOError.h"
#include "core/util/CirString.h"

#include <climits>
#include <cstdint>

namespace CacheIO {

/// Readers of foreign formats ("vdb", "f3d"), installed by the programs that have them so
/// that the core needs no foreign library. headerOnly reads only resolution, transform and
/// the channel bits; importOption is a voxel budget (-1: none).
using ForeignImporter = int (*)(const char* path, CirrexFrameData& frame, const char* mapping, bool headerOnly,
                                int64_t importOption);
/// Writers of foreign formats ("vdb"): writes frame to path (its directory exists).
using ForeignExporter = int (*)(const char* path, CirrexFrameData& frame, uint32_t tagWord);

/// Installs (or, with null, removes) the reader or writer of an extension ("vdb", "f3d").
void setForeignImporter(const char* extension, ForeignImporter importer);
void setForeignExporter(const char* extension, ForeignExporter exporter);
/// True when a reader (writer) of the extension is installed.
bool hasForeignImporter(const char* extension);
bool hasForeignExporter(const char* extension);
/// Installs the bound VDB plug-in's "ExportFrame" as the writer of ".vdb" destinations, for
/// programs without VDB code of their own: they then write what the converter writes. False
/// (nothing installed) when the plug-in is not ready or offers no writer.
bool installPluginExporter();

} // namespace CacheIO

/// Codes of LoadResult.
enum LoadCode : int32_t {
    kLoadFailed = 0,      ///< any other failure
    kLoadNothingToDo = 1, ///< the held frame answers the request, or it repeats the last failure
    kLoadProduced = 6,    ///< a frame was read, shared or made
    kLoadNoFooter = 7,    ///< the file has no footer
};

struct LoadResult
{
    int32_t code = kLoadFailed;
    CIRUtils::CirString message;
};

/// Kinds of request.
enum LoadKind : int {
    kLoadFullData = 0,
    kLoadHeaderOnly = 3,
};

/// The per-caller context of loadFrame. Frame pointers hold one registry reference each.
struct FrameLoader
{
    FrameLoader();
    ~FrameLoader();
    FrameLoader(const FrameLoader&) = delete;
    FrameLoader& operator=(const FrameLoader&) = delete;

    float blendWeight = -1.0f; ///< weight of a fixed blend; negative: off
    int32_t blendFrame = INT_MIN;
    int32_t currentTime = INT_MIN;
    CIRUtils::CirString currentPattern;
    int32_t smoothMask = 0;
    float smoothParams[3][32];
    CirrexFrameData* frameA = nullptr;
    CirrexFrameData* frameB = nullptr;
    /// Per-channel working buffers of blending (malloc), freed after every plain load.
    float* scratch[32] = {};
    /// Non-zero while the scratch buffers were computed for frameA and frameB.
    int32_t scratchValid = 0;
    CirrexFrameData* frame = nullptr;
    CirrexFrameData* resultFrame = nullptr;
    int32_t failCode = 0;
    int32_t failedTime = INT_MIN;
    CIRUtils::CirString failedPattern;
    CIRUtils::CirString failedMapping;
};

/// A request between two stored frames (or a fixed blend), handed to the installed
/// frame-processing entry.
struct BlendRequest
{
    int32_t frameA;      ///< earlier frame number
    int32_t frameB;      ///< later frame number
    float weight;        ///< weight of frameB, 0 < weight < 1 for interpolation
    int mode;            ///< blend mode: grid method in the low 8 bits, particle method above
    int option;          ///< blend option of a fixed blend, 0 for interpolation
    const char* pattern;
    const char* mapping;
    bool exactFrame;
    bool noRetry;
};

/// Serves a request between frames: loads both frames into the loader's frameA and frameB
/// and leaves the result in its frame.
using BlendedLoader = LoadResult (*)(FrameLoader& loader, const BlendRequest& request);
/// Smooths the channels of the loader's smoothMask in the loader's frame.
using FrameSmoother = void (*)(FrameLoader& loader);

/// Blending and smoothing live in the frame-processing library, which the loader library
/// does not contain: programs that link it install its entries here (null removes them).
/// Without them a request between frames fails with "frame interpolation is not available"
/// and nothing is smoothed.
void setFrameProcessing(BlendedLoader blended, FrameSmoother smoother);

/// Produces the frame for time (in ticks; the frame position is time / ticksPerFrame) of
/// pattern. With an empty pattern a frame of emptySize voxels (voxelSize each) is made in
/// memory. kind 3 asks for a header-only frame.
LoadResult loadFrame(FrameLoader& loader, int32_t time, const char* pattern, int blendMask, int ticksPerFrame,
                     const float emptySize[3], float voxelSize, bool noRetry, bool keepAxes, bool exactFrame,
                     int blendOption, int kind, const char* mapping);

/// Finds the file of frameNumber for pattern and puts a registered frame for it into slot:
/// a shared one when the registry holds one for the same unchanged file and mapping, else a
/// fresh read. Returns an IOError.
int loadFrameFile(CirrexFrameData*& slot, int32_t frameNumber, const char* pattern, const char* mapping,
                  int64_t importOption, bool exactFrame, bool noRetry, bool releaseOld, bool isPrivate,
                  bool headerOnly);

/// Reads path into frame by its extension. Returns an IOError.
int readFrameFile(CirrexFrameData& frame, const char* path, const char* mapping, double frameTime,
                  int64_t importOption, bool noRetry, bool headerOnly);

/// Replaces slot with a registered empty frame of size voxels (rounded) of voxelSize, or of
/// the unit cube. False when voxelSize < 0.001 or the size has no voxels.
bool makeEmptyFrame(CirrexFrameData*& slot, const float size[3], float voxelSize, bool unitCube);

/// Drops the loader's frame and remembers the failed request (codes 2 and 3 are not
/// remembered: they are tried again next time).
void recordFailure(FrameLoader& loader, int code, int32_t time, const char* pattern, const char* mapping);

/// Frees the loader's scratch buffers and clears their validity.
void freeScratch(FrameLoader& loader);

/// Drops every frame the loader holds and clears it.
void releaseLoader(FrameLoader& loader);

/// Writes frame to pattern expanded with its frame number: VDB by the installed writer,
/// anything else as nex with up to six attempts. Returns an IOError.
int saveFrame(CirrexFrameData& frame, const char* pattern, uint32_t tagWord);

#endif
