// The file system's in-memory file operations: registering backings and serving
// opens from them.
#include <cstring>
#include <new>

#include "core/basefilesystem.h"
#include "filesystem/memoryfilebacking.h"
#include "memory/asyncfilecache.h"
#include "memory/memoryfilehandle.h"
#include "rung1/strtools.h"

bool CBaseFileSystem::EnterMemoryFile(CMemoryFileBacking* backing, CMemoryFileBacking** existing) {
  return m_memoryFiles.Enter(backing, existing);
}

void CBaseFileSystem::RemoveMemoryFile(CMemoryFileBacking* backing) { m_memoryFiles.Remove(backing); }

// Null when memory runs out; the cache operations below accept null, and FileCacheIsComplete
// reports it as complete.
IFileCache* CBaseFileSystem::NewFileCache() { return new (std::nothrow) CAsyncFileCache(this); }

void CBaseFileSystem::QueueFilesIntoCache(IFileCache* cache, const char* const* fileNames, int count,
                                          const char*) {
  if (cache) static_cast<CAsyncFileCache*>(cache)->QueueFiles(fileNames, count);
}

// The answer comes from the shared registry, not from the given cache: a file entered by another
// cache counts, and so does one entered as missing with size -1.
bool CBaseFileSystem::FileCacheHasFile(IFileCache*, const char* fileName) {
  return m_memoryFiles.Contains(fileName);
}

bool CBaseFileSystem::FileCacheIsComplete(IFileCache* cache) {
  return !cache || static_cast<CAsyncFileCache*>(cache)->IsComplete();
}

// The cast is needed because IFileCache's destructor is protected and not virtual.
void CBaseFileSystem::FreeFileCache(IFileCache* cache) { delete static_cast<CAsyncFileCache*>(cache); }

// True means the registry settled the open, even when *handle is null for a missing file; false
// means it has no answer for this name and path ID. A null pathId is accepted like "GAME". The
// reference from Find passes to the new handle or is released here.
bool CBaseFileSystem::OpenMemoryFile(const char* fixedName, const char* options, const char* pathId,
                                     CFileHandle** handle) {
  if (!m_memoryFiles.Any() || (pathId && Q_CompareNoCase(pathId, "GAME") != 0)) return false;
  CMemoryFileBacking* backing = m_memoryFiles.Find(fixedName);
  if (!backing) return false;
  if (backing->m_size == -1) {  // known to be missing: no search path is asked
    backing->Release();
    *handle = nullptr;
    return true;
  }
  *handle = new CMemoryFileHandle(this, backing, options && strchr(options, 'b'));
  return true;
}
