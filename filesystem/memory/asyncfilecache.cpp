/*
 * Turns a list of names into in-memory files: QueueFiles makes an item for each name and submits a
 * read, OnRead wraps the bytes in a backing and enters it in the owner's registry, and the
 * destructor undoes both. The item is the request's context, so it must outlive its read.
 * m_pending rises before submission and falls once for a finished or refused read, which is what
 * IsComplete watches.
 */
#include "memory/asyncfilecache.h"

#include <cstring>

#include "core/basefilesystem.h"
#include "filesystem/asyncrequest.h"
#include "filesystem/memoryfilebacking.h"
#include "rung0/memalloc.h"
#include "rung1/strtools.h"

namespace {

// A copy of name with '\\' separators, lower-cased (the registry's form).
char* RegistryName(const char* name) {
  char* copy = Q_DuplicateString(name ? name : "");
  if (copy) {
    Q_NormalizeSeparators(copy, '\\');
    Q_ToLower(copy);
  }
  return copy;
}

}  // namespace

void CAsyncFileCache::QueueFiles(const char* const* fileNames, int count) {
  if (!fileNames || count <= 0) return;
  std::vector<FileCacheItem_t*> added;
  added.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto* item = new FileCacheItem_t;
    item->fileName = RegistryName(fileNames[i]);
    added.push_back(item);
  }
  CAutoLockT<CThreadFastMutex> lock(m_cacheLock);
  m_items.insert(m_items.end(), added.begin(), added.end());
  // The whole batch is counted before its first submission, so a read that completes at once
  // cannot bring the count to zero while others still wait.
  m_pending.fetch_add(count, std::memory_order_acq_rel);
  for (FileCacheItem_t* item : m_items) {
    // A set cache marks an item whose read was already started, so names from earlier calls are
    // not read again.
    if (item->cache) continue;
    item->cache = this;
    FileAsyncRequest_t request;
    request.fileName = item->fileName;
    request.offset = 0;
    request.bytes = 0;  // the whole file
    request.pathId = "GAME";
    request.flags = AsyncFlag_KeepAllocatedBuffer;
    request.callback = &CAsyncFileCache::OnRead;
    request.context = item;
    if (m_owner->AsyncQueueReads(&request, 1, &item->job) != static_cast<int>(FsJobStatus::Done))
      m_pending.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void CAsyncFileCache::OnRead(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status) {
  auto* item = static_cast<FileCacheItem_t*>(request->context);
  CAsyncFileCache* cache = item->cache;
  CBaseFileSystem* fs = cache->m_owner;
  const bool ok = status == FsJobStatus::Done;
  auto* backing = new CMemoryFileBacking(fs, item->fileName, CMemoryFileBacking::AdoptName{});
  // A successful read of no bytes is an empty file of size 0; a failed read keeps -1, and a read
  // with bytes gets its count below.
  backing->m_size = ok && bytesRead == 0 ? 0 : -1;
  if (request->data) {
    if (!ok || bytesRead < 1) {
      fs->FreeAlignedReadBuffer(request->data);
    } else {
      backing->m_data = request->data;
      backing->m_size = bytesRead;
    }
  }
  CMemoryFileBacking* registered = nullptr;
  if (!fs->EnterMemoryFile(backing, &registered)) {
    // Another backing has the name (another cache read it first): share it.
    backing->Release();  // frees the name the item handed over
    backing = registered;
  }
  // The name now belongs to the backing, so the destructor frees it only for items without one.
  item->fileName = backing ? backing->m_fileName : nullptr;
  item->backing = backing;
  cache->m_pending.fetch_sub(1, std::memory_order_acq_rel);
}

CAsyncFileCache::~CAsyncFileCache() {
  CAutoLockT<CThreadFastMutex> lock(m_cacheLock);
  for (FileCacheItem_t* item : m_items) {
    if (item->job) {
      // Abort waits for a read in progress, so no completion touches the item
      // after this.
      m_owner->AsyncCancel(item->job);
      m_owner->AsyncReleaseControl(item->job);
      item->job = nullptr;
    }
    if (item->backing) {
      m_owner->RemoveMemoryFile(item->backing);
      item->backing->Release();
    } else {
      g_pMemAlloc->Free(item->fileName);
    }
    delete item;
  }
  m_items.clear();
}
