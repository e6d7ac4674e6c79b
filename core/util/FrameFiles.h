// Frame-numbered file names: placeholder expansion, the small path functions built on the
// same rules, directory listing by wildcard and directory creation.
//
// A placeholder stands for the frame number and is recognised only in the file-name part
// (after the last "\" or "/"):
//   - a run of k "#"                              width k, zero-filled;
//   - "<frame" [ "0" ] [ digits ] ">"              width = digits, zeros with "0", else spaces;
//   - "%" [ "0" ] [ digits ] one of d i u D I U    the same, "u"/"U" printing unsigned.
// Widths are capped at 12. "%%" is copied as both characters; a "%" that starts no
// placeholder and an unclosed "<frame" are copied as text.
#ifndef NEX_CORE_UTIL_FRAMEFILES_H
#define NEX_CORE_UTIL_FRAMEFILES_H

#include "core/util/CirArray.h"
#include "core/util/CirString.h"

#include <cstdint>

namespace CIRUtils {

/// The frame number that means "no frame number": placeholders take a replacement text.
constexpr int32_t NO_FRAME = 0x7FFFFFFF;

/// Largest placeholder width.
constexpr int kMaxFrameWidth = 12;

/// Longest replacement text used for NO_FRAME; longer texts are cut.
constexpr int kMaxFrameReplacement = 15;

/// The pattern with every placeholder of its file-name part replaced by frame (or, for
/// NO_FRAME, by replacement, null meaning ""). INT_MIN expands to an empty number. A null
/// pattern gives "".
CirString expandFramePattern(const char* pattern, int32_t frame, const char* replacement);

/// value written with at least width characters (width taken in 0..12): with zeroPad the
/// sign, then zeros, then the digits ("-003"); otherwise spaces, then the sign and the
/// digits (" -3"). INT_MIN gives "".
CirString formatFrameNumber(int32_t value, int width, bool zeroPad);

/// True when pattern holds a "#" or a complete placeholder of another kind anywhere
/// (directory part included). False for null.
bool hasFramePattern(const char* pattern);

/// The text after the last "." anywhere in path, ASCII-lower-cased; "" without a ".".
CirString fileExtension(const char* path);

/// The directory part of path: everything up to and including the last "\" or "/" (""
/// when there is none). nameOut, when not null, receives the rest. With stripSeparators
/// the trailing "\" and "/" are removed from the returned directory part.
CirString splitPath(const char* path, CirString* nameOut, bool stripSeparators);

/// The number written just before the extension ("a/b_-12.nex" gives -12), with at most
/// one "-" directly before the digits taken as its sign; NO_FRAME when there is none or it
/// does not fit 32 bits.
int32_t frameNumberFromName(const char* path);

/// The frame number that makes fileName fit wildcardName, an expansion with "*" for each
/// placeholder: both are walked backwards from their last "." and each "*" must face a run
/// of digits, all giving the same number. NO_FRAME when they do not fit or no "*" is met.
int32_t matchFrameNumber(const char* fileName, const char* wildcardName);

/// The entries of the directory of wildcardPath whose names match its file-name part ("*"
/// and "?", case-sensitive), each prefixed with the directory part of wildcardPath, sorted
/// by name in byte order. Empty when the directory cannot be read.
CirArray<CirString> listFiles(const char* wildcardPath);

/// Creates every missing directory named by path up to its last separator ("\" counts as
/// "/"); the text after the last separator is not created, so pass a directory with its
/// trailing separator. False when a component is not a valid name, the path is longer than
/// the file system accepts, or the directory does not exist at the end.
bool makeDirectories(const char* path);

/// Last modification time of a file in seconds, 0 when it cannot be queried.
int64_t fileModificationTime(const char* path);

} // namespace CIRUtils

#endif
