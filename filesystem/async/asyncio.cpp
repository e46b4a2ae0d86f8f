#include "async/asyncio.h"

#include <algorithm>

#include "async/heldfiles.h"
#include "async/readjob.h"
#include "core/basefilesystem.h"
#include "rung0/commandline.h"
#include "rung0/dbg.h"
#include "settings/convars.h"

namespace {

void SuspendHook() {
  if (g_pFullFileSystem) g_pFullFileSystem->AsyncSuspendQueue();
}
void ResumeHook() {
  if (g_pFullFileSystem) g_pFullFileSystem->AsyncResumeQueue();
}

}  // namespace

CAsyncIo::~CAsyncIo() {
  if (IThreadPool* pool = m_pool.exchange(nullptr)) pool->Release();
}

CThreadMutex& CAsyncIo::FinishMutex() {
  static CThreadMutex mutex;
  return mutex;
}

void CAsyncIo::StartUp() {
  g_pfnAsyncSuspendHook = &SuspendHook;
  g_pfnAsyncResumeHook = &ResumeHook;
  if (Pool()) return;
  if (CommandLine_Rung0()->FindParm("-noasync")) {
    Msg("Async I/O disabled from command line\n");
    return;
  }
  // The runtime has no record-and-playback service, so nothing else disables the pool.
  IThreadPool* pool = CreateThreadPool();
  ThreadPoolStartParams_t params;
  params.nThreads = 1;
  params.nThreadsMax = 4;
  params.iThreadPriority = 2;
  params.nStackSize = -1;
  params.nReserved = 0;
  params.fFlags = TPF_IO_THREADS;
  if (!pool->Start(params)) {
    pool->Release();
    return;
  }
  m_pool.store(pool, std::memory_order_release);
}

void CAsyncIo::Terminate() {
  if (Pool()) {
    m_fs->AsyncCancelAll();
    IThreadPool* pool = m_pool.exchange(nullptr, std::memory_order_acq_rel);
    pool->Stop(-1);
    pool->Release();  // aborts whatever was queued after the cancel
  }
  HeldFiles().CloseFilesOf(m_fs);
  if (g_pfnAsyncSuspendHook == &SuspendHook) g_pfnAsyncSuspendHook = nullptr;
  if (g_pfnAsyncResumeHook == &ResumeHook) g_pfnAsyncResumeHook = nullptr;
}

void CAsyncIo::AddHandler(IAsyncReadHandler* handler) {
  CAutoLock lock(m_handlerLock);
  m_handlers.push_back(handler);
  m_nHandlers.store(static_cast<int>(m_handlers.size()), std::memory_order_release);
}

void CAsyncIo::RemoveHandler(IAsyncReadHandler* handler) {
  CAutoLock lock(m_handlerLock);
  m_handlers.erase(std::remove(m_handlers.begin(), m_handlers.end(), handler), m_handlers.end());
  m_nHandlers.store(static_cast<int>(m_handlers.size()), std::memory_order_release);
}

// The handler-list lock is held through the offers, so a handler being removed
// receives no offer after its removal returns. The job names its handler (and,
// when asynchronous, is Running) before the offer, because a handler may
// complete it at once, even inside OfferRequest.
CAsyncIo::OfferResult CAsyncIo::OfferToHandlers(CFileAsyncReadJob* job, bool synchronous) {
  CAutoLock lock(m_handlerLock);
  for (IAsyncReadHandler* handler : m_handlers) {
    job->SetHandler(handler, 0);
    if (!synchronous) job->SetStatus(FsJobStatus::Running);
    uint32_t requestHandle = 0;
    if (handler->OfferRequest(job->Request(), &requestHandle, Pool()) != 0) {
      job->SetHandler(nullptr, 0);
      if (!synchronous) job->SetStatus(FsJobStatus::NotStarted);
      continue;
    }
    CAutoFastLock jobs(m_handlerJobLock);
    if (!job->Handler()) return OfferResult::AlreadyCompleted;
    job->SetHandler(handler, requestHandle);
    m_handlerJobs.push_back(job);
    return OfferResult::Accepted;
  }
  return OfferResult::Declined;
}

bool CAsyncIo::FinishHandlerJob(CFileAsyncReadJob* job, FsJobStatus status) {
  CAutoFastLock lock(m_handlerJobLock);
  job->ClearHandler();
  job->SetStatus(status);
  auto it = std::find(m_handlerJobs.begin(), m_handlerJobs.end(), job);
  if (it == m_handlerJobs.end()) return false;
  m_handlerJobs.erase(it);
  return true;
}

CFileAsyncReadJob* CAsyncIo::FirstHandlerJob(IAsyncReadHandler* handler) {
  CAutoFastLock lock(m_handlerJobLock);
  for (CFileAsyncReadJob* job : m_handlerJobs) {
    if (handler && job->Handler() != handler) continue;
    job->AddRef();
    return job;
  }
  return nullptr;
}
