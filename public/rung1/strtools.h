// String and path functions every part of the file system uses on names held in
// fixed-size, NUL-terminated byte buffers.
//
// Shared rules:
// - Sizes are buffer sizes in bytes including the terminating NUL. A function that
//   writes into a buffer never writes past it and leaves it terminated whenever the
//   size is at least 1; too-long results are cut silently. The one exception is
//   adding a separator to a full buffer (Q_AppendSlash, Q_JoinPath,
//   Q_MakeAbsolutePath), which is fatal through Error.
// - Both '/' and '\\' are separators on input. Names the module stores or hands to
//   the operating system use '\\'; packed-store names use '/'.
// - Case folding changes only the ASCII letters; bytes of 0x80 and up fold as in
//   the C locale, i.e. not at all, whatever locale the process has set.
// - A name is absolute when its second byte is ':' after any non-NUL first byte
//   ("C:", "x:"), or when it starts with '/' or '\\' (which covers POSIX names).
//
// All functions are reentrant: they touch only their arguments.
#pragma once

#include <cstdarg>

#include "rung0/platform.h"

inline bool Q_IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// ---- Strings -------------------------------------------------------------------

// Bounded copy with strncpy semantics (the rest of the buffer is padded with NULs),
// then the last byte is set to NUL. Writes nothing when destSize <= 0. A null
// source copies as "".
void Q_CopyString(char* dest, const char* src, int destSize);

// Appends at most maxCount bytes of src (all of it when maxCount < 0), and never
// more than destSize - strlen(dest) - 1. The result is always terminated.
void Q_AppendString(char* dest, const char* src, int destSize, int maxCount);

// Bounded printf. Returns the formatted length when it fitted (length < destSize);
// otherwise the output is cut, terminated in its last byte, and destSize is
// returned. Writes nothing and returns 0 when destSize <= 0.
int Q_FormatString(char* dest, int destSize, const char* fmt, ...) QFS_PRINTF(3, 4);
int Q_FormatStringV(char* dest, int destSize, const char* fmt, va_list args) QFS_PRINTF(3, 0);

// Case-insensitive order of folded unsigned bytes: -1, 0 or 1. Equal pointers give
// 0; a null string sorts before any other; a prefix sorts first.
int Q_CompareNoCase(const char* a, const char* b);
// As Q_CompareNoCase over at most count bytes; count <= 0 gives 0.
int Q_CompareNoCaseN(const char* a, const char* b, int count);
// Case-sensitive order of unsigned bytes over at most count bytes: -1, 0 or 1.
int Q_CompareN(const char* a, const char* b, int count);

// First position of pattern in text ignoring case, or null. Null text, null
// pattern and an empty pattern give null.
const char* Q_FindNoCase(const char* text, const char* pattern);
inline char* Q_FindNoCase(char* text, const char* pattern) {
  return const_cast<char*>(Q_FindNoCase(static_cast<const char*>(text), pattern));
}

// Fold in place (ASCII letters only); return str.
char* Q_ToLower(char* str);
char* Q_ToUpper(char* str);

// Converts NUL-terminated UTF-16 (host byte order; lone surrogates become U+FFFD)
// to UTF-8. Clears dest first, stores NUL in its last byte, and returns the bytes
// written including the NUL, or 0 when the text did not fit (dest then holds the
// whole characters that fitted) or destSize <= 0. The input need not be aligned.
int Q_WideToUtf8(const char16_t* wide, char* dest, int destSize);

// Clears dest, then appends each byte as two lower-case hex digits while they fit;
// the last pair is cut to what fits.
void Q_BytesToHex(const void* bytes, int byteCount, char* dest, int destSize);

// Heap copy from g_pMemAlloc (free it with g_pMemAlloc->Free); null for a null
// string or a failed allocation.
char* Q_DuplicateString(const char* str);

// ---- Paths ---------------------------------------------------------------------

// True for "X:..." (any non-NUL first byte) and for names starting with '/' or '\\'.
bool Q_IsRootedPath(const char* path);

// Replaces every '/' and '\\' by separator, in place.
void Q_NormalizeSeparators(char* path, char separator);

// Removes the first byte of each pair of adjacent separators found from position 1
// on, then moves past the pair: a leading pair (a network name) survives, and a
// run of three leaves two.
void Q_CollapseDoubleSeparators(char* path);

// Removes one trailing separator, if any.
void Q_RemoveTrailingSeparator(char* path);

// Appends '\\' unless path is empty or already ends in a separator. Fatal ("ran out
// of space") when the separator and the NUL would not fit in destSize.
void Q_AppendSlash(char* path, int destSize);

// Pointer just after the last separator standing before the last byte, or path
// itself: "a/b/c" -> "c", "a/b/" -> "b/", "abc/" -> "abc/".
const char* Q_LastComponent(const char* path);
inline char* Q_LastComponent(char* path) {
  return const_cast<char*>(Q_LastComponent(static_cast<const char*>(path)));
}

// Copies path up to and including the last separator standing before its last
// byte ("a/b/c.txt" -> "a/b/", "a/b/" -> "a/"), cut and terminated. True when at
// least one byte was copied; "" and false when there is no such separator; false
// without writing when destSize < 1.
bool Q_CopyDirectoryPart(const char* path, char* dest, int destSize);

// Ends the string at the last separator found at position 1 or later
// ("a/b/c.txt" -> "a/b", "a/b/" -> "a/b"), or empties it when there is none.
// Strings of 0 or 1 bytes stay as they are.
void Q_CutLastComponent(char* path);

// Text after the last '.' of the whole string (separators do not stop the scan:
// "dir.x/file" -> "x/file"; ".cfg" -> "cfg"), or null: for strings shorter than 2
// bytes, for a trailing '.' with no earlier one, and when a separator follows the '.'.
const char* Q_FindExtension(const char* path);
inline char* Q_FindExtension(char* path) {
  return const_cast<char*>(Q_FindExtension(static_cast<const char*>(path)));
}

// Copies Q_FindExtension(path) (cut, terminated), or "" when there is none.
void Q_CopyExtension(const char* path, char* dest, int destSize);

// Copies src without its extension: the bytes before the last '.' at position 1 or
// later that no separator follows; otherwise all of src. Cut and terminated. src
// and dest may be the same buffer.
void Q_RemoveExtension(const char* src, char* dest, int destSize);

// Appends extension (given with its dot, ".dll"; cut to fit) unless a '.' stands
// after the last separator (a '.' at position 0 does not count).
void Q_AddExtensionIfMissing(char* path, const char* extension, int destSize);

// Q_RemoveExtension in place, then Q_AddExtensionIfMissing.
void Q_ReplaceExtension(char* path, const char* extension, int destSize);

// Last component without its extension: "dir.d/file" -> "file", "/x/.hidden" -> "".
// Null or empty path gives "". Cut, terminated.
void Q_BareName(const char* path, char* dest, int destSize);

// dest = directory '\\' file with every separator as '\\' (no separator added after
// an empty directory). Fatal when the separator does not fit.
void Q_JoinPath(const char* directory, const char* file, char* dest, int destSize);

// Removes "." and ".." segments in place and writes every separator as separator.
// With collapse, runs of separators merge into one (except that a separator at
// position 0 always stays). Returns false when a ".." climbs above the first
// component or the root; the path is rewritten even then.
bool Q_ResolveDotSegments(char* path, char separator, bool collapse);

// Absolute, resolved form of path: path itself when absolute, else joined to
// startingDirectory when that is absolute, else to the current directory (and
// startingDirectory, when one is given). The result uses '\\' throughout and has
// no "." or ".." segments. Fatal when the current directory cannot be read into
// destSize bytes, when a separator does not fit, and when ".." climbs past the
// root. Writes nothing when destSize <= 0. dest must not overlap the inputs, except
// that dest may be path itself when path is absolute.
void Q_MakeAbsolutePath(char* dest, int destSize, const char* path, const char* startingDirectory);
