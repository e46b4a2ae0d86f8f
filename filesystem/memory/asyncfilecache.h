// CAsyncFileCache: a host's request to hold a list of files in memory. Each name
// is read whole with one asynchronous request of the file system; when a read
// completes, its bytes become a CMemoryFileBacking entered in the file system's
// in-memory registry (a file that could not be read is entered with size -1, so
// opens of it fail at once). Destroying the cache ends the reads still queued and
// unregisters its files.
//
// Locks: the item list is guarded by m_cacheLock (a leaf apart from the job
// submission made under it); completions run on pool threads and touch only
// their own item and the interlocked m_pending.
#pragma once

#include <atomic>
#include <vector>

#include "filesystem/filesystemtypes.h"
#include "qstdlib/jobthread.h"
#include "rung0/threadtools.h"

// A file cache as hosts see it: an opaque object made and freed through the file
// system's interface (slots 102-106).
class IFileCache {
 protected:
  ~IFileCache() = default;
};

class CBaseFileSystem;
class CMemoryFileBacking;
class CAsyncFileCache;
struct FileAsyncRequest_t;

struct FileCacheItem_t {
  char* fileName = nullptr;            // lower case, '\\'; after completion the backing's name
  FsAsyncControl_t job = nullptr;      // the read request
  CMemoryFileBacking* backing = nullptr;  // set by the completion (one reference)
  CAsyncFileCache* cache = nullptr;    // set when the read is started
};

class CAsyncFileCache final : public IFileCache {
 public:
  explicit CAsyncFileCache(CBaseFileSystem* owner) : m_owner(owner) {}
  CAsyncFileCache(const CAsyncFileCache&) = delete;
  CAsyncFileCache& operator=(const CAsyncFileCache&) = delete;
  // Ends every read, unregisters every file read, frees the items.
  ~CAsyncFileCache();

  void QueueFiles(const char* const* fileNames, int count);
  bool IsComplete() const { return m_pending.load(std::memory_order_acquire) == 0; }

 private:
  static void OnRead(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status);

  CBaseFileSystem* m_owner;
  std::atomic<int> m_pending{0};  // reads started and not yet completed
  CThreadFastMutex m_cacheLock;   // guards m_items
  std::vector<FileCacheItem_t*> m_items;
};
