// The floor of a conversion to VDB: OpenVDB writing grids that are already in memory.
//
//   vdb_write_alone FILE.vdb ...
//
// Reads every file whole, then writes its grids and metadata again with OpenVDB alone, as
// our writer does (same grids, same compression and half-float settings), and prints per
// file one line: "write SECONDS BYTES_IN_MEMORY PATH", where BYTES_IN_MEMORY is the memory
// that the file's grids take (OpenVDB's own count).
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>

int
main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vdb_write_alone FILE.vdb ...\n");
        return 2;
    }
    installVdbFormats();
    const std::string scratch = "/tmp/vdb_write_alone." + std::to_string(::getpid()) + ".vdb";
    int status = 0;
    for (int a = 1; a < argc; ++a) {
        try {
            openvdb::io::File in(argv[a]);
            in.open(/*delayLoad=*/false);
            openvdb::GridPtrVecPtr grids = in.getGrids();
            openvdb::MetaMap::Ptr meta = in.getMetadata();
            in.close();
            openvdb::Index64 bytes = 0;
            for (const auto& grid : *grids) bytes += grid->memUsage();
            const auto t0 = std::chrono::steady_clock::now();
            openvdb::io::File out(scratch);
            out.write(*grids, *meta);
            out.close();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("write %.4f %llu %s\n", seconds, static_cast<unsigned long long>(bytes), argv[a]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vdb_write_alone: %s: %s\n", argv[a], e.what());
            status = 1;
        }
    }
    ::unlink(scratch.c_str());
    return status;
}
