// CJob: the run-once protocol shared by pools, the file system's request API
// and anyone who waits for a job.
#include <cstring>

#include "qstdlib/jobthread.h"

CJob::CJob(FsJobPriority priority)
    : m_status(static_cast<int32_t>(FsJobStatus::NotStarted)), m_priority(static_cast<int32_t>(priority)) {}

CJob::~CJob() = default;

const char* CJob::Describe() { return m_szDescription[0] ? m_szDescription : "Job"; }

void CJob::SetDescription(const char* text) {
  if (!text) text = "";
  size_t n = strnlen(text, sizeof(m_szDescription) - 1);
  memcpy(m_szDescription, text, n);
  m_szDescription[n] = '\0';
}

FsJobStatus CJob::DoAbort(bool /*discard*/) { return FsJobStatus::Aborted; }

void CJob::CleanupJob() {}

// Both Execute and Abort hold the job mutex for their whole work, so a run and
// an abort never overlap and whichever comes second sees the final status. The
// extra reference keeps the job alive should its work drop the last outside
// one; it is dropped after unlocking so a final release never destroys a
// locked mutex.
FsJobStatus CJob::Execute() {
  FsJobStatus status = GetStatus();
  if (IsJobFinished(status)) return status;

  m_mutex.Lock();
  AddRef();
  status = GetStatus();
  if (status == FsJobStatus::Pending || status == FsJobStatus::NotStarted) {
    m_status.store(static_cast<int32_t>(FsJobStatus::Running), std::memory_order_release);
    status = RunJob();
    m_status.store(static_cast<int32_t>(status), std::memory_order_release);
    CleanupJob();
    m_CompleteEvent.Set();
  }
  m_mutex.Unlock();
  Release();
  return status;
}

FsJobStatus CJob::Abort(bool discard) {
  FsJobStatus status = GetStatus();
  if (IsJobFinished(status)) return status;

  m_mutex.Lock();
  AddRef();
  status = GetStatus();
  if (status == FsJobStatus::Pending || status == FsJobStatus::NotStarted) {
    status = DoAbort(discard);
    m_status.store(static_cast<int32_t>(status), std::memory_order_release);
    if (discard) CleanupJob();
    m_CompleteEvent.Set();
  }
  m_mutex.Unlock();
  Release();
  return status;
}

void CJob::SetStatus(FsJobStatus status) {
  m_status.store(static_cast<int32_t>(status), std::memory_order_release);
  if (IsJobFinished(status)) m_CompleteEvent.Set();
}

bool CJob::WaitForFinish(unsigned timeoutMs) { return m_CompleteEvent.Wait(timeoutMs); }
