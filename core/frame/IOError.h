// The result of every reader, importer and writer of frames.
#ifndef NEX_CORE_FRAME_IOERROR_H
#define NEX_CORE_FRAME_IOERROR_H

namespace CacheIO {

enum IOError : int {
    IO_OK = 0,
    IO_NO_FRAME_OBJECT = 1,   ///< header-only import entry called without a frame
    IO_PLUGIN_MISSING = 2,    ///< the Field3D reader is not available
    IO_NOT_FOUND = 3,         ///< not found, not openable or lockable, empty path, unknown extension
    IO_BROKEN = 4,            ///< nex file broken, or out of memory while reading it
    IO_VDB_ERROR = 7,         ///< a VDB file raised an error while being read
    IO_VDB_MEMORY = 8,        ///< out of memory while reading a VDB file
    IO_NO_MAPPING = 9,        ///< Field3D file read without any channel mapping
    IO_WRITE_FAILED = 10,     ///< writing failed (nex or VDB)
    IO_NO_FOOTER = 12,        ///< nex file without its footer
};

} // namespace CacheIO

#endif
