// Completion of reads: the dispatch every read and size job completes through,
// and the trampoline each job's request copy calls back.
//
// Buffer ownership after a callback:
//   allocated by the file system   freed (FreeAlignedReadBuffer, or the module
//                                  allocator for a request allocator's buffer)
//                                  unless AsyncFlag_KeepAllocatedBuffer
//   the caller's own               freed with the module allocator only with
//                                  AsyncFlag_FreeCallerBuffer
#include "async/asyncio.h"
#include "async/readjob.h"
#include "core/basefilesystem.h"
#include "rung0/memalloc.h"

namespace {

constexpr int kCompletionLockSpins = 100;

// Unlocks a mutex taken by hand when the scope ends.
struct CAutoUnlock {
  explicit CAutoUnlock(CThreadMutex& m) : mutex(m) {}
  ~CAutoUnlock() { mutex.Unlock(); }
  CAutoUnlock(const CAutoUnlock&) = delete;
  CAutoUnlock& operator=(const CAutoUnlock&) = delete;
  CThreadMutex& mutex;
};

}  // namespace

void DispatchAsyncCompletion(CBaseFileSystem* fs, FileAsyncRequest_t* request, void* buffer, int bytes,
                             FsJobStatus status, AsyncBufferSource source) {
  if (!request->callback) return;
  // Callbacks are short as a rule: a few tries before blocking keep workers
  // that complete at the same moment from putting each other to sleep.
  CThreadMutex& mutex = fs->AsyncIo().CompletionMutex();
  for (int tries = 0; !mutex.TryLock();) {
    if (++tries == kCompletionLockSpins) {
      mutex.Lock();
      break;
    }
    __builtin_ia32_pause();
  }
  CAutoUnlock unlock(mutex);
  if (buffer && buffer != request->data) {
    FileAsyncRequest_t delivered = *request;
    delivered.data = buffer;
    request->callback(&delivered, bytes, status);
    if (!(request->flags & AsyncFlag_KeepAllocatedBuffer)) {
      if (source == AsyncBufferSource::AlignedRead)
        fs->FreeAlignedReadBuffer(buffer);
      else
        g_pMemAlloc->Free(buffer);
    }
  } else {
    request->callback(request, bytes, status);
    if (request->flags & AsyncFlag_FreeCallerBuffer) g_pMemAlloc->Free(request->data);
  }
}

void CFileAsyncReadJob::CompletionTrampoline(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status) {
  auto* job = static_cast<CFileAsyncReadJob*>(request->context);
  const bool allocated = request->data != job->data;
  const bool survives = allocated ? (request->flags & AsyncFlag_KeepAllocatedBuffer) != 0
                                  : (request->flags & AsyncFlag_FreeCallerBuffer) == 0;
  if (status == FsJobStatus::Done && survives) {
    job->m_pResultData = request->data;
    job->m_nResultSize = bytesRead;
    job->m_bHasResult = true;
  }
  if (job->m_pfnCallerCallback) {
    FileAsyncRequest_t callers = *request;
    callers.callback = job->m_pfnCallerCallback;
    callers.context = job->m_pCallerContext;
    job->m_pfnCallerCallback(&callers, bytesRead, status);
  }
  if (job->Handler()) {
    CAsyncIo& io = job->m_fs->AsyncIo();
    if (io.FinishHandlerJob(job, status)) job->Release();  // the list's reference; may destroy the job
  }
}
