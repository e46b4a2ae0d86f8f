// Read and file-size jobs: each carries its own copy of the caller's request
// (its second base), whose callback and context it points at the completion
// trampoline and itself; the caller's pair is kept on the job.
#pragma once

#include <atomic>

#include "async/fileasyncjob.h"
#include "filesystem/asyncrequest.h"

class CBaseFileSystem;
class IAsyncReadHandler;
struct AsyncOpenedFile_t;

class CFileAsyncReadJob : public CFileAsyncJob, public FileAsyncRequest_t {
 public:
  // Copies the request, the file name (separators turned into '\\') and the
  // path ID, takes the request's mapped priority, and takes a reference on the
  // held file the request names.
  CFileAsyncReadJob(CBaseFileSystem* fs, const FileAsyncRequest_t& request);

  // One read job per request: their memory is recycled (async/recycledblocks.h).
  // Size jobs add no fields and share it.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size);

  const char* Describe() override { return m_pszFileName; }
  // The buffer and byte count a successful completion left with the caller, if any.
  FsJobStatus GetJobResult(void** data, int* size) override;

  FileAsyncRequest_t* Request() { return this; }
  CBaseFileSystem* FileSystem() const { return m_fs; }

  // Set when a read handler accepts the job; cleared when it completes it.
  // The handler that accepted the job stays known to its run (FinishRequest)
  // after the completion cleared it.
  void SetHandler(IAsyncReadHandler* handler, uint32_t requestHandle) {
    m_hHandlerRequest = requestHandle;
    m_pAcceptedBy.store(handler, std::memory_order_relaxed);
    m_pHandler.store(handler, std::memory_order_release);
  }
  void ClearHandler() { m_pHandler.store(nullptr, std::memory_order_release); }
  IAsyncReadHandler* Handler() const { return m_pHandler.load(std::memory_order_acquire); }

  // The callback every read job's request copy carries (see completion.cpp).
  static void CompletionTrampoline(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status);

 protected:
  ~CFileAsyncReadJob() override;
  FsJobStatus RunJob() override;
  // A read that never runs still owns a caller's buffer handed over with
  // AsyncFlag_FreeCallerBuffer: an abort with discard frees it.
  FsJobStatus DoAbort(bool discard) override;
  // The read itself: open (or take the held file's handle), read, complete.
  FsJobStatus PerformRead();

  CBaseFileSystem* m_fs;
  // The job's own copies of the name and the path ID: inside the job when they
  // fit (one allocation per read for the common short names), else on the heap.
  char* m_pszFileName;
  char* m_pszPathId;  // null when the request has none
  char m_szNameStorage[112];
  char m_szPathIdStorage[32];
  FsAsyncCallback_t m_pfnCallerCallback;
  void* m_pCallerContext;
  std::atomic<IAsyncReadHandler*> m_pHandler{nullptr};     // owns the job until it completes it
  std::atomic<IAsyncReadHandler*> m_pAcceptedBy{nullptr};  // accepted the job
  uint32_t m_hHandlerRequest = 0;
  AsyncOpenedFile_t* m_pHeldFile = nullptr;  // the entry the request names, referenced for the job's life

  // Written by the completion before the job's final status is published.
  bool m_bHasResult = false;
  void* m_pResultData = nullptr;
  int m_nResultSize = 0;
};

class CFileAsyncFileSizeJob final : public CFileAsyncReadJob {
 public:
  using CFileAsyncReadJob::CFileAsyncReadJob;

 protected:
  // Completes with the file's size as the byte count: Done when it is non-zero, else Failed.
  FsJobStatus RunJob() override;
};

// Who allocated the buffer a completion delivers, and so how it is freed.
enum class AsyncBufferSource { Caller, AlignedRead, RequestAllocator };

// Every completion of a read or size job: calls the request's callback under the
// completion mutex, then frees the buffer as the request's flags say.
void DispatchAsyncCompletion(CBaseFileSystem* fs, FileAsyncRequest_t* request, void* buffer, int bytes,
                             FsJobStatus status, AsyncBufferSource source);
