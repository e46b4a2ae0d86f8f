// The directory index behind posixnames.h (internal to the platform layer).
#pragma once

#include <cstddef>

#include "platform/posixnames.h"

enum class NameLookup {
  Found,      // path: the entry's real spelling
  Missing,    // no such entry; path: the real existing prefix, then the rest as given
  NotDir,     // a component before the last is not a directory; path as for Missing
  Unindexed,  // the index cannot answer from path[indexedLen] on; ask the OS
  Error,      // error: errno value (ENAMETOOLONG, ELOOP, ENOENT for an empty name)
};

struct NameResolution {
  NameLookup result = NameLookup::Error;
  // Answered from the index without reading pending change notices. Only exact
  // spellings are answered so; a failing call on the path must resolve again.
  bool unverified = false;
  bool relative = false;  // the name stayed relative (no current directory known)
  // Found: the index knows the entry as a regular file (listed or reported so; not
  // a directory, link or entry of unknown kind).
  bool regularFile = false;
  size_t indexedLen = 0;  // Unindexed: path[0, indexedLen) is already real
  int error = 0;
  char path[PLATFORM_MAX_REAL_PATH];
};

// allowUnverified: an exact spelling may be answered from the index as it stands.
// nameLength: strlen(name).
void ResolveName(const char* name, size_t nameLength, bool allowUnverified, NameResolution& r);
// For a name (nameLength: strlen(name)) that ResolveName with allowUnverified
// would answer from a memo at once, as an exact spelling the index holds: true,
// with its real path (the name with '/') in out (outSize bytes) and whether the
// index knows it as a regular file. Answered unverified: a call on the path that
// fails as missing must resolve again, fresh. False for any other name, with
// nothing of the thread's lookup state taken (ResolveName then answers it as
// always). In a small frame, without a NameResolution.
bool ResolveNameFromMemo(const char* name, size_t nameLength, char* out, size_t outSize, bool* regularFile);
// After a successful open of the path ResolveNameFromMemo answered (on the same
// thread, with no lookup between) without the regular-file flag: tells from the
// descriptor whether it is a regular file (true), and if so records a file the
// index knew only from a change notice as one, so that later answers carry the
// flag. False, with no system call, when the answer was not such a file.
bool PlatformSettleOpenedName(int fd);
// Finishes an Unindexed resolution by asking the OS for each remaining component;
// r becomes Found, Missing, NotDir or Error.
void ResolveNameByOs(NameResolution& r);
