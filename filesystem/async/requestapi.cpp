// The asynchronous half of the file-system interface (slots 37-55 and 79-81):
// submitting reads, size queries, writes and appends as jobs, and the controls,
// queue operations, held files and read handlers around them.
//
// A request runs synchronously (on the calling thread, before the call returns)
// when "async_mode" is non-zero, when there is no pool, or, for a read, when it
// carries AsyncFlag_Synchronous. The console variables are read at every call.
#include <climits>

#include "async/asyncio.h"
#include "async/heldfiles.h"
#include "async/readjob.h"
#include "async/writejobs.h"
#include "core/basefilesystem.h"
#include "rung0/threadtools.h"
#include "settings/convars.h"

namespace {

// A control out receives the creation reference; without one it is dropped.
void HandOver(CJob* job, FsAsyncControl_t* control) {
  if (control)
    *control = ControlFromJob(job);
  else
    job->Release();
}

// A read handler is handed the pool and may queue jobs of its own there.
bool IsQueuedWriteJob(CJob* job) {
  auto* fileJob = dynamic_cast<CFileAsyncJob*>(job);
  return fileJob && fileJob->IsWriteJob();
}

}  // namespace

// Writes and appends: with "async_mode" set, everything queued runs first, so
// writes land in submission order.
static int SubmitWriteJob(CBaseFileSystem* fs, CJob* job, FsAsyncControl_t* control) {
  IThreadPool* pool = fs->AsyncIo().Pool();
  if (async_mode.GetInt() != 0 || !pool)
    job->Execute();
  else
    pool->AddJob(job);
  HandOver(job, control);
  return static_cast<int>(FsJobStatus::Done);
}

static void CompleteQueuedFirst(CBaseFileSystem* fs) {
  if (async_mode.GetInt() != 0) fs->AsyncCompleteAll(INT_MIN);
}

int CBaseFileSystem::AsyncWriteData(const char* fileName, const void* data, int bytes, bool freeMemory, bool append,
                                    FsAsyncControl_t* control) {
  CompleteQueuedFirst(this);
  return SubmitWriteJob(this, new CFileAsyncWriteJob(this, fileName, data, bytes, freeMemory, append), control);
}

int CBaseFileSystem::AsyncWriteBuffer(const char* fileName, CGrowableBuffer* buffer, int bytes, bool freeMemory,
                                      bool append, FsAsyncControl_t* control) {
  CompleteQueuedFirst(this);
  return SubmitWriteJob(this, new CFileAsyncWriteFileJob(this, fileName, buffer, bytes, freeMemory, append),
                        control);
}

int CBaseFileSystem::AsyncAppendData(const char* fileName, const void* data, int bytes, bool freeMemory,
                                     FsAsyncControl_t* control) {
  return AsyncWriteData(fileName, data, bytes, freeMemory, true, control);
}

int CBaseFileSystem::AsyncAppendFromFile(const char* destination, const char* source, FsAsyncControl_t* control) {
  CompleteQueuedFirst(this);
  return SubmitWriteJob(this, new CFileAsyncAppendFileJob(this, destination, source), control);
}

int CBaseFileSystem::AsyncQueueReads(const FileAsyncRequest_t* requests, int count, FsAsyncControl_t* controls) {
  const bool syncMode = async_mode.GetInt() != 0;
  if (syncMode && count > 0) AsyncCompleteAll(INT_MIN);
  IThreadPool* pool = m_async.Pool();
  for (int i = 0; i < count; ++i) {
    const FileAsyncRequest_t& request = requests[i];
    const bool synchronous = syncMode || (request.flags & AsyncFlag_Synchronous) || !pool;
    CFileAsyncReadJob* job = request.bytes < 0 ? new CFileAsyncFileSizeJob(this, request)
                                               : new CFileAsyncReadJob(this, request);
    // With handlers, the submission holds a reference of its own: a handler may
    // complete and drop the job on its own thread at any moment after accepting it.
    const bool offered = m_async.HasHandlers();
    if (offered) job->AddRef();
    const auto offer = offered ? m_async.OfferToHandlers(job, synchronous) : CAsyncIo::OfferResult::Declined;
    if (offer == CAsyncIo::OfferResult::Accepted) {
      if (controls) {
        job->AddRef();
        controls[i] = ControlFromJob(job);
      }
      if (synchronous) job->Execute();
    } else {
      if (offer == CAsyncIo::OfferResult::Declined) {
        if (synchronous)
          job->Execute();
        else
          pool->AddJob(job);
      }
      HandOver(job, controls ? &controls[i] : nullptr);
    }
    if (offered) job->Release();
  }
  return static_cast<int>(FsJobStatus::Done);
}

int CBaseFileSystem::AsyncQueueReadsTagged(const FileAsyncRequest_t* requests, int count, const char*, int,
                                           FsAsyncControl_t* controls) {
  return AsyncQueueReads(requests, count, controls);
}

// --- Controls ---

int CBaseFileSystem::AsyncComplete(FsAsyncControl_t control, bool wait) {
  if (!wait) {
    AsyncChangePriority(control, INT_MAX);
    return static_cast<int>(FsJobStatus::Done);
  }
  if (!control) return static_cast<int>(FsJobStatus::Invalid);
  return static_cast<int>(JobFromControl(control)->Execute());
}

int CBaseFileSystem::AsyncQueryResult(FsAsyncControl_t control, void** data, int* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  if (!control) return static_cast<int>(FsJobStatus::Invalid);
  CJob* job = JobFromControl(control);
  if (!job->IsFinished()) return static_cast<int>(FsJobStatus::Pending);
  return static_cast<int>(static_cast<CFileAsyncJob*>(job)->GetJobResult(data, size));
}

int CBaseFileSystem::AsyncCancel(FsAsyncControl_t control) {
  if (!control) return static_cast<int>(FsJobStatus::Invalid);
  return static_cast<int>(JobFromControl(control)->Abort(true));
}

int CBaseFileSystem::AsyncQueryStatus(FsAsyncControl_t control) {
  if (!control) return static_cast<int>(FsJobStatus::Invalid);
  return static_cast<int>(JobFromControl(control)->GetStatus());
}

int CBaseFileSystem::AsyncChangePriority(FsAsyncControl_t control, int priority) {
  IThreadPool* pool = m_async.Pool();
  if (!pool) return static_cast<int>(FsJobStatus::Done);
  if (!control) return static_cast<int>(FsJobStatus::Invalid);
  CJob* job = JobFromControl(control);
  const FsJobPriority mapped = MapAsyncPriority(priority);
  if (mapped != job->GetPriority()) pool->ChangePriority(job, mapped);
  return static_cast<int>(FsJobStatus::Done);
}

void CBaseFileSystem::AsyncRetainControl(FsAsyncControl_t control) {
  if (control) JobFromControl(control)->AddRef();
}

void CBaseFileSystem::AsyncReleaseControl(FsAsyncControl_t control) {
  if (control) JobFromControl(control)->Release();
}

// --- Queue operations ---

void CBaseFileSystem::AsyncCompleteAll(int lowestPriority) {
  IThreadPool* pool = m_async.Pool();
  if (!pool) return;
  CAutoLock finish(CAsyncIo::FinishMutex());
  pool->ExecuteToPriority(MapAsyncPriority(lowestPriority), nullptr);
}

void CBaseFileSystem::AsyncCompleteAllWrites() {
  IThreadPool* pool = m_async.Pool();
  if (!pool || g_nLiveAsyncWriteJobs.load(std::memory_order_relaxed) == 0) return;
  CAutoLock finish(CAsyncIo::FinishMutex());
  pool->ExecuteToPriority(FsJobPriority::Low, &IsQueuedWriteJob);
}

// Handler-owned reads end only when their handlers complete them: the loop
// waits for that.
int CBaseFileSystem::AsyncCancelAll() {
  if (IThreadPool* pool = m_async.Pool()) pool->AbortAll();
  while (CFileAsyncReadJob* job = m_async.FirstHandlerJob(nullptr)) {
    AsyncCancel(ControlFromJob(job));
    job->Release();
    ThreadSleep(1);
  }
  return static_cast<int>(FsJobStatus::Done);
}

bool CBaseFileSystem::AsyncSuspendQueue() {
  if (IThreadPool* pool = m_async.Pool()) pool->SuspendExecution();
  return true;
}

bool CBaseFileSystem::AsyncResumeQueue() {
  if (IThreadPool* pool = m_async.Pool()) pool->ResumeExecution();
  return true;
}

// --- Read handlers ---

void CBaseFileSystem::AsyncAddReadHandler(IAsyncReadHandler* handler) { m_async.AddHandler(handler); }

// The handler is taken off the list first, so it is offered nothing more, then
// its accepted reads are waited out.
void CBaseFileSystem::AsyncRemoveReadHandler(IAsyncReadHandler* handler) {
  m_async.RemoveHandler(handler);
  while (CFileAsyncReadJob* job = m_async.FirstHandlerJob(handler)) {
    AsyncCancel(ControlFromJob(job));
    job->Release();
    ThreadSleep(1);
  }
}

// --- Held files ---

int CBaseFileSystem::AsyncBeginRead(const char* fileName, FsHeldFileHandle_t* held) {
  FsHeldFileHandle_t handle = FS_INVALID_HELD_FILE;
  if (async_allow_held_files.GetInt() != 0) handle = HeldFiles().Begin(fileName);
  if (held) *held = handle;
  return static_cast<int>(FsJobStatus::Done);
}

int CBaseFileSystem::AsyncEndRead(FsHeldFileHandle_t held) {
  if (held != FS_INVALID_HELD_FILE) HeldFiles().Release(held);
  return static_cast<int>(FsJobStatus::Done);
}
