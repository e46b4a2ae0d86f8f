// Pieces of the file and directory utilities that are worth testing on their own.
#pragma once

#include <functional>

// Creates the directory chain of `target` (an on-disk path with '\\' separators):
// every prefix that ends before a '\\' which is neither the first character nor
// preceded by ':' (so "c:\a\b" never tries "c:" and "\a" never tries ""), in
// order, ignoring the results; then the whole target. Returns the last result.
int CreateDirectoryChain(const char* target, const std::function<int(const char*)>& makeDirectory);

// The text FormatFileTime writes: the C runtime's ctime text of the time in local
// time, cut to destSize and without its line break, terminated in the last byte.
// Times before 1970, which that text does not cover, read "(invalid time)".
void FormatFileTimeText(char* dest, int destSize, long fileTime);

// The fallback type name of a file: "." and the extension of the UTF-8 path (at
// most 31 bytes), as UTF-16, at most destBytes / 2 - 1 characters, terminated in
// the last whole character. Nothing is written when destBytes < 2.
void FallbackFileTypeName(const char* path, char16_t* dest, int destBytes);
