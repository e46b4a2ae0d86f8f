/*
 * Answers interface lookups by version text and gives a fixed reply to idle-progress queries.
 */
#include "stdio/filesystem_stdio.h"

#include <cstring>

void* CFileSystem_Stdio::LookupInterface(const char* versionName) {
  // Exact comparison over the whole version texts, terminators included.
  if (!versionName) return nullptr;
  // Casting first makes the void* hold the address of the base asked for.
  if (strcmp(versionName, FILESYSTEM_INTERFACE_VERSION) == 0)
    return static_cast<IFileSystem*>(this);
  if (strcmp(versionName, BASEFILESYSTEM_INTERFACE_VERSION) == 0) return static_cast<IBaseFileSystem*>(this);
  return nullptr;
}

bool CFileSystem_Stdio::GetIdleProgress(const void*, float* progress, bool* done) {
  *progress = 0.0f;
  *done = true;
  return true;
}
