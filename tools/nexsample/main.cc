// nexsample: writes the sample smoke-and-fire cache.
//
//   nexsample DIR [FRAMES]    writes DIR/fire_0001.nex ... (10 frames by default)
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "tools/nexsample/SampleCache.h"

#include <cstdio>
#include <cstdlib>

int
main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: nexsample DIR [FRAMES]\n");
        return 2;
    }
    const int frames = argc == 3 ? std::atoi(argv[2]) : 10;
    if (frames < 1 || frames > 9999) {
        std::fprintf(stderr, "nexsample: FRAMES must be 1 to 9999\n");
        return 2;
    }
    static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager; // never destroyed
    CIRUtils::setGlobalThreadManager(manager);
    const bool ok = nexsample::writeSampleCache(argv[1], frames, nexsample::SampleOptions());
    CIRUtils::releaseGlobalThreadManager();
    if (!ok) return 1;
    std::printf("wrote %d frames to %s/fire_####.nex\n", frames, argv[1]);
    return 0;
}
