// Backend opens and closes as the core makes them.
#include "core/basefilesystem.h"

CStdFilesystemFile* CBaseFileSystem::OpenBackendFile(const char* fullName, const char* options, int flags,
                                                     int64_t* size) {
  return FS_fopen(fullName, options, flags, size);
}

void CBaseFileSystem::CloseBackendFile(CStdFilesystemFile* file) { FS_fclose(file); }
