// Retiming: output frames at source positions start, start + step, start + 2 step, ... up to
// the end frame, positions between stored frames blended from their two neighbours.
#ifndef NEX_CONVERTER_RETIME_H
#define NEX_CONVERTER_RETIME_H

#include "core/load/FrameLoader.h"

#include <cstdint>

struct Retiming
{
    bool stepSet = false;
    double step = 1.0;
    int gridMethod = 0;     ///< 0 linear, 1 velocity morph, 2 precise tracing
    int particleMethod = 0; ///< 0 by identifier, 1 dissolve
};

/// Ticks per frame of the loader's time: source positions are resolved to 1/3600 of a frame,
/// so steps of 1/2, 1/3, ... 1/10, 1/12, 1/16, 1/24, 0.1, 0.01 land on exact positions.
constexpr int kTicksPerFrame = 3600;

/// "-step X": a finite number above 0.
bool parseStep(const char* text, Retiming& retiming);
/// "-blend G[,P]": G 0, 1 or 2; P 0 or 1.
bool parseBlendMethods(const char* text, Retiming& retiming);

/// Whether a retimed run can go ahead; prints why not.
bool checkRetiming(const Retiming& retiming, const char* source, bool singleFile, int start, int end);

/// Number of output frames: positions start + k step (k = 0, 1, ...) up to end.
int64_t retimedFrameCount(double step, int start, int end);

/// Which outputs of a retimed run to convert, and how.
struct PositionRun
{
    int64_t first = 0; ///< first output index
    int64_t last = 0;  ///< one past the last output index
    bool countWithinPart = false; ///< the progress counter counts first..last, not the whole run
    bool skipExisting = false;    ///< keep outputs complete and not older than their source frames
    bool silent = false;
    int32_t smoothMask = 0; ///< channels to smooth (see smoothChannels)
};

/// Converts the outputs first..last-1 with one frame loader over the source pattern; output k
/// is written for frame number start + k. Returns the number of outputs that failed.
int64_t convertPositions(const Retiming& retiming, const char* source, const char* destination, int start, int end,
                         const char* mapping, const PositionRun& run);

/// "-smooth LIST": comma-separated channel identifiers 0 to 22, as a mask.
bool parseSmoothList(const char* text, int32_t& mask);
/// Asks the loader to smooth the channels of mask in every frame it produces, with the
/// default settings but no noise.
void smoothChannels(FrameLoader& loader, int32_t mask);

#endif
