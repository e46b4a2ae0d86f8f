// Directory enumeration with Windows find semantics over POSIX directory reads.
//
// A find lists one directory: the pattern's last component is the wildcard, the
// part before it names the directory (resolved like every other name, see
// posixnames.h). Matching follows the Windows rules: letters compare without case,
// '*' matches any run of characters, '?' one character, and the DOS forms of both
// near dots ("*.*" matches names without a dot too, "*." only names without one,
// "a??" also matches "a" and "ab"). "." and ".." are reported like other entries.
#pragma once

#include <cstdint>

#include "filesystem/filesystemtypes.h"

// A find fills the record FsFindData_t (it stands for WIN32_FIND_DATAA):
// dwFileAttributes is FS_FILE_ATTRIBUTE_DIRECTORY (0x10) for directories (a link
// to one included) and PLATFORM_FILE_ATTRIBUTE_NORMAL (0x80) otherwise; cFileName
// is the bare entry name.
constexpr uint32_t PLATFORM_FILE_ATTRIBUTE_NORMAL = 0x80;

// Starts a find; fills *data with the first match and returns its handle, or
// FS_INVALID_FIND_HANDLE (-1) when the directory cannot be read or nothing matches
// (then no find stays open). Handles are small non-negative integers; any thread
// may start finds, one thread drives a given find.
int PlatformFindFirstFile(const char* pattern, FsFindData_t* data);
// Next match into *data; false at the end or for an invalid handle.
bool PlatformFindNextFile(int handle, FsFindData_t* data);
// Ends a find; false for a handle that is not open.
bool PlatformFindClose(int handle);

// The matcher the find uses: does `name` match the Windows wildcard `pattern`?
bool PlatformWildcardMatch(const char* pattern, const char* name);
