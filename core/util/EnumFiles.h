// The file enumerator: finds the file that holds a frame (or the nearest one) among the
// files of a frame-file pattern, and is the base of enumerators that visit every file of
// a pattern.
#ifndef NEX_CORE_UTIL_ENUMFILES_H
#define NEX_CORE_UTIL_ENUMFILES_H

#include "core/util/CirString.h"

#include <cstdint>

namespace CirrexEnum {

/// Walks the files of a pattern and offers each to onFile, which decides what to keep.
/// The base class keeps the file of wantedFrame (exactOnly) or the nearest frame; among
/// files equally near the first one listed (byte order of the names) wins.
class EnumFiles
{
public:
    /// wantedFrame INT_MIN, exactOnly 1.
    EnumFiles();
    EnumFiles(int32_t wantedFrame, int32_t exactOnly);
    virtual ~EnumFiles();

    /// Called once at the start of find; does nothing here.
    virtual void onStart(const char* pattern, int mode);

    /// Offers the file path holding frame (NO_FRAME for a pattern without placeholder).
    /// The base class ignores NO_FRAME; otherwise it keeps frame and path in foundFrame and
    /// foundPath when frame is the wanted one (exactOnly) or strictly nearer to it than the
    /// file kept so far, and never takes foundFrame again while a file is kept.
    /// Returns frame.
    virtual int onFile(int frame, const char* path);

    /// Lists the files of pattern and offers them to onFile.
    /// mode 2: only the file named by the pattern for wantedFrame; mode 0: every file the
    /// wildcard form of the pattern lists; any other mode: those of them whose name the
    /// pattern reproduces exactly. nex patterns also accept numbers written with another
    /// number of digits than the placeholder's.
    /// False for a null pattern and when nothing was listed (a pattern without placeholder
    /// that names no file; an empty listing outside mode 2); true otherwise, even when no
    /// file was kept: whether a file was found is foundPath being non-empty.
    bool find(const char* pattern, int mode);

    CIRUtils::CirString foundPath; ///< the kept file, "" when none
    int32_t foundFrame;            ///< its frame, INT_MIN before any is kept
    int32_t wantedFrame;
    int32_t exactOnly;             ///< nonzero: keep only wantedFrame
};

} // namespace CirrexEnum

#endif
