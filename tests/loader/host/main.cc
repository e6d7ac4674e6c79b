// A host of libnexloader.so built in its own project against the installed package only:
//   nexhost PLUGIN_DIR [-group NAME]... FILE...
// initialises the library with its own thread manager, opens every file twice (the second
// open must give the same frame), prints the dump of each frame, releases them and shuts
// the library down. Exit status 0 when every file opened.
#include <nexloader/nexloader.h>

#include "FrameDump.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int
main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: nexhost PLUGIN_DIR [-group NAME]... FILE...\n");
        return 2;
    }
    std::vector<std::string> names;
    std::vector<const char*> files;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-group") == 0 && i + 1 < argc) {
            names.push_back(argv[++i]);
        } else {
            files.push_back(argv[i]);
        }
    }
    std::printf("version %x\n", CirrexSDKGetVersionNumber());
    ZUtils::ThreadManager* manager = createDefaultThreadManager();
    const int plugins = initalizeNexaLoader(argv[1], "_cir", 0, manager);
    std::fprintf(stderr, "plug-ins %d\n", plugins);
    int status = 0;
    for (const char* file : files) {
        INex* frame = newINex(file);
        if (frame == nullptr) {
            std::printf("file %s cannot be opened\n", file);
            status = 1;
            continue;
        }
        INex* again = newINex(file);
        std::printf("file %s shared %s\n", file, again == frame ? "yes" : "no");
        std::fputs(framedump::dumpFrame(*frame, names).c_str(), stdout);
        deleteINex(again);
        deleteINex(frame);
    }
    finalizeNexaLoader();
    destroyDefaultThreadManager(manager);
    return status;
}
