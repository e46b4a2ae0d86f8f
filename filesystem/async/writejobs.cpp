/*
 * Carries out file writes and appends as low-priority jobs. A job copies the file names it is
 * given, and its RunJob hands them to one of two blocking routines, which open, transfer and close
 * within the one call. The payload is not copied: the job keeps the caller's pointer, so that
 * memory must stay valid and unchanged until the run is over. Payload ownership is settled in
 * CleanupJob, while the destructors free the names and lower the live-job count.
 */
#include "async/writejobs.h"

#include <algorithm>

#include "core/basefilesystem.h"
#include "rung0/memalloc.h"
#include "rung1/growablebuffer.h"

namespace {
constexpr int kAppendCopyBytes = 128 * 1024;
}

FsJobStatus AsyncWriteRoutine(CBaseFileSystem* fs, const char* name, const void* data, int bytes, bool freeData,
                              bool append) {
  FsFileHandle_t file = fs->Open(name, append ? "ab+" : "wb", 0, nullptr, nullptr);
  if (!file) return FsJobStatus::Failed;
  // Nothing after Write is checked, so the handle is made unbuffered first: a shortfall then shows
  // in Write's count.
  fs->SetBufferSize(file, 0);
  const int written = fs->Write(data, bytes, file);
  fs->Close(file);
  if (freeData) g_pMemAlloc->Free(const_cast<void*>(data));
  if (fs->GetWarningThreshold() >= FILESYSTEM_WARNING_REPORTALLACCESSES_ASYNC)
    fs->Diagnostics().ReportFileOperation("asyncwrite", name, "");
  // Bytes the file did not take are a failure, not a finished write.
  return written == std::max(bytes, 0) ? FsJobStatus::Done : FsJobStatus::Failed;
}

FsJobStatus AsyncAppendRoutine(CBaseFileSystem* fs, const char* destination, const char* source) {
  // Stays Invalid until both files are open; an empty source then skips the loop and gives Done.
  FsJobStatus result = FsJobStatus::Invalid;
  if (FsFileHandle_t dest = fs->Open(destination, "ab+", 0, nullptr, nullptr)) {
    fs->SetBufferSize(dest, 0);
    if (FsFileHandle_t src = fs->Open(source, "rb", 0, nullptr, nullptr)) {
      fs->SetBufferSize(src, 0);
      // Taken once, before anything is appended, so the loop stays bounded even if the source
      // grows meanwhile.
      int64_t remaining = fs->Size(src);
      void* buffer = g_pMemAlloc->Alloc(kAppendCopyBytes);
      result = FsJobStatus::Done;
      while (remaining > 0) {
        // A 300000-byte source goes over in chunks of 131072, 131072 and 37856 bytes.
        const int chunk = static_cast<int>(std::min<int64_t>(remaining, kAppendCopyBytes));
        const int got = fs->ReadBounded(buffer, kAppendCopyBytes, chunk, src);
        // A short read or write stops the copy: what follows would land out of place.
        if (got != chunk || fs->Write(buffer, chunk, dest) != chunk) {
          result = FsJobStatus::Failed;
          break;
        }
        remaining -= chunk;
      }
      g_pMemAlloc->Free(buffer);
      fs->Close(src);
    }
    fs->Close(dest);
  }
  if (fs->GetWarningThreshold() >= FILESYSTEM_WARNING_REPORTALLACCESSES_ASYNC)
    fs->Diagnostics().ReportFileOperation("asyncappend", destination, "");
  return result;
}

// --- CFileAsyncWriteJob ---

CFileAsyncWriteJob::CFileAsyncWriteJob(CBaseFileSystem* fs, const char* name, const void* data, int bytes,
                                       bool freeMemory, bool append)
    : CFileAsyncJob(FsJobPriority::Low),
      m_fs(fs),
      m_bFreeMemory(freeMemory),
      m_pszFileName(CopyAsyncName(name, false)),
      m_pData(data),
      m_nBytes(bytes),
      m_bAppend(append) {
  m_flags |= JF_SERIAL;
  // Raised before the job can be queued, because AsyncCompleteAllWrites returns at once when the
  // count is zero.
  g_nLiveAsyncWriteJobs.fetch_add(1, std::memory_order_relaxed);
}

CFileAsyncWriteJob::~CFileAsyncWriteJob() {
  // Falls on destruction, not on completion: a finished job whose control is still held keeps
  // counting.
  g_nLiveAsyncWriteJobs.fetch_sub(1, std::memory_order_relaxed);
  g_pMemAlloc->Free(m_pszFileName);
}

FsJobStatus CFileAsyncWriteJob::RunJob() {
  SimulateAsyncDelay();
  // Passing false leaves m_pData to CleanupJob; in the write-file job that memory is the buffer
  // object's and must not be freed here.
  return AsyncWriteRoutine(m_fs, m_pszFileName, m_pData, m_nBytes, false, m_bAppend);
}

// Runs once: after the run, or on an abort with discard (never both).
void CFileAsyncWriteJob::CleanupJob() {
  if (m_pData && m_bFreeMemory) {
    g_pMemAlloc->Free(const_cast<void*>(m_pData));
    m_pData = nullptr;
  }
}

// --- CFileAsyncWriteFileJob ---

CFileAsyncWriteFileJob::CFileAsyncWriteFileJob(CBaseFileSystem* fs, const char* name, CGrowableBuffer* buffer,
                                               int bytes, bool freeMemory, bool append)
    : CFileAsyncWriteJob(fs, name, buffer ? buffer->Base() : nullptr, bytes, freeMemory, append),
      m_pBuffer(buffer) {}

// Replaces the base cleanup rather than adding to it: m_pData points into the buffer's memory, so
// freeing it there too would release it twice.
void CFileAsyncWriteFileJob::CleanupJob() {
  if (m_pBuffer && m_bFreeMemory) {
    m_pBuffer->Purge();  // frees owned memory only; attached memory is just dropped
    delete m_pBuffer;
    m_pBuffer = nullptr;
    m_pData = nullptr;
  }
}

// --- CFileAsyncAppendFileJob ---

CFileAsyncAppendFileJob::CFileAsyncAppendFileJob(CBaseFileSystem* fs, const char* destination, const char* source)
    : CFileAsyncJob(FsJobPriority::Low),
      m_fs(fs),
      m_pszDestination(CopyAsyncName(destination, true)),
      m_pszSource(CopyAsyncName(source, true)) {
  m_flags |= JF_SERIAL;
  g_nLiveAsyncWriteJobs.fetch_add(1, std::memory_order_relaxed);
}

// The job owns nothing but its two names, so it needs no CleanupJob of its own.
CFileAsyncAppendFileJob::~CFileAsyncAppendFileJob() {
  g_nLiveAsyncWriteJobs.fetch_sub(1, std::memory_order_relaxed);
  g_pMemAlloc->Free(m_pszDestination);
  g_pMemAlloc->Free(m_pszSource);
}

FsJobStatus CFileAsyncAppendFileJob::RunJob() {
  SimulateAsyncDelay();
  return AsyncAppendRoutine(m_fs, m_pszDestination, m_pszSource);
}
