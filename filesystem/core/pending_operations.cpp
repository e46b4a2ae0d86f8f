// Operations whose subsystems are not built yet. Each answers neutrally (failure,
// nothing found, no work done) so that nothing here claims to work; an operation
// moves out of this file when its subsystem lands.
#include "core/basefilesystem.h"

// Opening, reading and resolving files.
bool CBaseFileSystem::GetIoAlignment(FsFileHandle_t, unsigned* offsetAlign, unsigned* sizeAlign,
                                     unsigned* bufferAlign) {
  if (offsetAlign) *offsetAlign = 1;
  if (sizeAlign) *sizeAlign = 1;
  if (bufferAlign) *bufferAlign = 1;
  return false;
}
void* CBaseFileSystem::AllocAlignedReadBuffer(FsFileHandle_t, int, int) { return nullptr; }
void CBaseFileSystem::FreeAlignedReadBuffer(void*) {}


// Key values.
FsFileNameHandle_t CBaseFileSystem::SetPreparsedCacheFile(int, const char*) { return 0; }
bool CBaseFileSystem::FillKeyValues(KeyValues*, int, const char*, const char*) { return false; }
KeyValues* CBaseFileSystem::LoadKeyValuesTree(int, const char*, const char*) { return nullptr; }
bool CBaseFileSystem::ReadFirstKeyName(int, const char*, const char*, char* dest, int destSize) {
  if (dest && destSize > 0) dest[0] = '\0';
  return false;
}

// In-memory files and file caches.
IFileCache* CBaseFileSystem::NewFileCache() { return nullptr; }
void CBaseFileSystem::QueueFilesIntoCache(IFileCache*, const char* const*, int, const char*) {}
bool CBaseFileSystem::FileCacheHasFile(IFileCache*, const char*) { return false; }
bool CBaseFileSystem::FileCacheIsComplete(IFileCache*) { return true; }
void CBaseFileSystem::FreeFileCache(IFileCache*) {}
bool CBaseFileSystem::EnterMemoryFile(CMemoryFileBacking*, CMemoryFileBacking** existing) {
  if (existing) *existing = nullptr;
  return false;
}
void CBaseFileSystem::RemoveMemoryFile(CMemoryFileBacking*) {}
