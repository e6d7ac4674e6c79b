// nexsample: writes the sample smoke-and-fire cache.
//
//   nexsample DIR [FRAMES [NX NY NZ PARTICLES]]
// writes DIR/fire_0001.nex ... (10 frames of 64 x 64 x 80 voxels and 4000 particles by
// default; smaller caches make quick test fixtures).
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "tools/nexsample/SampleCache.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

int
main(int argc, char** argv)
{
    // A name that looks like an option ("--help") is a request for the usage, not a
    // directory to fill.
    if ((argc != 2 && argc != 3 && argc != 7) || argv[1][0] == '\0' || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: nexsample DIR [FRAMES [NX NY NZ PARTICLES]]\n");
        return 2;
    }
    struct stat st;
    if (::stat(argv[1], &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "nexsample: %s exists and is not a directory\n", argv[1]);
        return 2;
    }
    const int frames = argc >= 3 ? std::atoi(argv[2]) : 10;
    if (frames < 1 || frames > 9999) {
        std::fprintf(stderr, "nexsample: FRAMES must be 1 to 9999\n");
        return 2;
    }
    nexsample::SampleOptions options;
    if (argc == 7) {
        options.nx = std::atoi(argv[3]);
        options.ny = std::atoi(argv[4]);
        options.nz = std::atoi(argv[5]);
        options.particles = std::atoi(argv[6]);
        if (options.nx < 8 || options.ny < 8 || options.nz < 8 || options.nx > 1024 || options.ny > 1024 ||
            options.nz > 1024 || options.particles < 0 || options.particles > 10000000) {
            std::fprintf(stderr, "nexsample: sizes must be 8 to 1024 voxels and 0 to 10000000 particles\n");
            return 2;
        }
    }
    static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager; // never destroyed
    CIRUtils::setGlobalThreadManager(manager);
    const bool ok = nexsample::writeSampleCache(argv[1], frames, options);
    CIRUtils::releaseGlobalThreadManager();
    if (!ok) return 1;
    std::printf("wrote %d frames to %s/fire_####.nex\n", frames, argv[1]);
    return 0;
}
