#include "async/readjob.h"

#include <algorithm>
#include <cstdint>

#include "async/heldfiles.h"
#include "core/basefilesystem.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"

namespace {
constexpr int kReadThreadPriority = 2;
}

CFileAsyncReadJob::CFileAsyncReadJob(CBaseFileSystem* fs, const FileAsyncRequest_t& request)
    : CFileAsyncJob(MapAsyncPriority(request.priority)),
      FileAsyncRequest_t(request),
      m_fs(fs),
      m_pszFileName(CopyAsyncName(request.fileName, true)),
      m_pszPathId(request.pathId ? CopyAsyncName(request.pathId, false) : nullptr),
      m_pfnCallerCallback(request.callback),
      m_pCallerContext(request.context) {
  fileName = m_pszFileName;
  pathId = m_pszPathId;
  callback = &CFileAsyncReadJob::CompletionTrampoline;
  context = this;
  if (heldFile != FS_INVALID_HELD_FILE) m_bHoldsHeldFile = HeldFiles().AddRef(heldFile) != nullptr;
}

CFileAsyncReadJob::~CFileAsyncReadJob() {
  if (m_bHoldsHeldFile) HeldFiles().Release(heldFile);
  g_pMemAlloc->Free(m_pszFileName);
  g_pMemAlloc->Free(m_pszPathId);
}

FsJobStatus CFileAsyncReadJob::GetJobResult(void** outData, int* outSize) {
  if (outData) *outData = m_bHasResult ? m_pResultData : nullptr;
  if (outSize) *outSize = m_bHasResult ? m_nResultSize : 0;
  return GetStatus();
}

FsJobStatus CFileAsyncReadJob::RunJob() {
  SimulateAsyncDelay();
  if (IAsyncReadHandler* handler = m_pAcceptedBy.load(std::memory_order_acquire))
    return handler->FinishRequest(m_hHandlerRequest) != 0 ? FsJobStatus::Failed : FsJobStatus::Done;
  const int saved = ThreadGetPriority();
  ThreadSetPriority(nullptr, kReadThreadPriority);
  const FsJobStatus status = PerformRead();
  ThreadSetPriority(nullptr, saved);
  return status;
}

FsJobStatus CFileAsyncReadJob::DoAbort(bool discard) {
  if (discard && (flags & AsyncFlag_FreeCallerBuffer) && data) {
    g_pMemAlloc->Free(data);
    data = nullptr;
  }
  return FsJobStatus::Aborted;
}

// A held file's handle is shared by every read naming the entry: its read lock
// covers the open, the seek and the read, and every read through it seeks to
// its own offset (the handle is left where the previous read ended).
FsJobStatus CFileAsyncReadJob::PerformRead() {
  if (bytes < 0 || offset < 0) {
    Msg("Invalid async read of %s\n", fileName);
    DispatchAsyncCompletion(m_fs, this, nullptr, 0, FsJobStatus::Failed, AsyncBufferSource::Caller);
    return FsJobStatus::Failed;
  }

  AsyncOpenedFile_t* held = m_bHoldsHeldFile ? HeldFiles().AddRef(heldFile) : nullptr;
  if (held) held->readLock.Lock();
  FsFileHandle_t file = held ? held->file : nullptr;
  if (!file) {
    file = m_fs->Open(fileName, "rb", 0, pathId, nullptr);
    if (held && file) {
      held->file = file;
      held->owner = m_fs;
    }
  }

  FsJobStatus status;
  if (!file) {
    if (held) held->readLock.Unlock();
    DispatchAsyncCompletion(m_fs, this, nullptr, 0, FsJobStatus::Failed, AsyncBufferSource::Caller);
    status = FsJobStatus::Failed;
  } else {
    int64_t wanted = bytes;
    if (wanted == 0) wanted = static_cast<int64_t>(m_fs->Size(file)) - offset;
    wanted = std::clamp<int64_t>(wanted, 0, INT32_MAX - 1);  // room for the terminator

    void* buffer = data;
    int64_t capacity = wanted;
    AsyncBufferSource source = AsyncBufferSource::Caller;
    if (!buffer) {
      if (flags & AsyncFlag_NullTerminate) ++capacity;
      unsigned align = 1;
      if (m_fs->GetIoAlignment(file, &align, nullptr, nullptr) && align > 1 && offset % align == 0)
        capacity = std::min<int64_t>((capacity + align - 1) / align * align, INT32_MAX);
      if (allocator) {
        buffer = allocator(fileName, static_cast<int>(capacity), 0);
        source = AsyncBufferSource::RequestAllocator;
      } else {
        buffer = m_fs->AllocAlignedReadBuffer(file, static_cast<int>(capacity), offset);
        source = AsyncBufferSource::AlignedRead;
      }
    }

    int got = 0;
    if (buffer) {
      m_fs->SetBufferSize(file, 0);
      if (held || offset > 0) m_fs->Seek(file, offset, FILESYSTEM_SEEK_HEAD);
      got = std::max(m_fs->ReadBounded(buffer, static_cast<int>(capacity), static_cast<int>(wanted), file), 0);
    }
    if (held)
      held->readLock.Unlock();
    else
      m_fs->Close(file);

    if (!buffer) {
      status = FsJobStatus::Failed;  // no memory to read into
    } else {
      if (flags & AsyncFlag_NullTerminate) static_cast<char*>(buffer)[got] = '\0';
      status = got == 0 && wanted > 0 ? FsJobStatus::ReadNothing : FsJobStatus::Done;
    }
    DispatchAsyncCompletion(m_fs, this, buffer, std::min<int>(got, static_cast<int>(wanted)), status, source);
  }

  if (held) HeldFiles().Release(heldFile);
  if (m_fs->GetWarningThreshold() >= FILESYSTEM_WARNING_REPORTALLACCESSES_ASYNC)
    m_fs->Diagnostics().ReportFileOperation("async", fileName, "");
  return status;
}

FsJobStatus CFileAsyncFileSizeJob::RunJob() {
  SimulateAsyncDelay();
  const unsigned size = m_fs->Size(fileName, pathId);
  DispatchAsyncCompletion(m_fs, this, nullptr, static_cast<int>(size),
                          size != 0 ? FsJobStatus::Done : FsJobStatus::Failed, AsyncBufferSource::Caller);
  return FsJobStatus::Done;
}
