#include "async/readjob.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "async/heldfiles.h"
#include "async/recycledblocks.h"
#include "core/basefilesystem.h"
#include "core/filehandle.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/strtools.h"

namespace {

constexpr int kReadThreadPriority = 2;

// A copy of text (null gives "") into storage when it fits, else onto the heap.
char* CopyName(const char* text, char* storage, size_t storageSize, bool normalize) {
  if (!text) text = "";
  const size_t n = strlen(text);
  if (n >= storageSize) return CopyAsyncName(text, normalize);
  memcpy(storage, text, n + 1);
  if (normalize) Q_NormalizeSeparators(storage, '\\');
  return storage;
}

}  // namespace

CFileAsyncReadJob::CFileAsyncReadJob(CBaseFileSystem* fs, const FileAsyncRequest_t& request)
    : CFileAsyncJob(MapAsyncPriority(request.priority)),
      FileAsyncRequest_t(request),
      m_fs(fs),
      m_pszFileName(CopyName(request.fileName, m_szNameStorage, sizeof(m_szNameStorage), true)),
      m_pszPathId(request.pathId ? CopyName(request.pathId, m_szPathIdStorage, sizeof(m_szPathIdStorage), false)
                                 : nullptr),
      m_pfnCallerCallback(request.callback),
      m_pCallerContext(request.context) {
  fileName = m_pszFileName;
  pathId = m_pszPathId;
  callback = &CFileAsyncReadJob::CompletionTrampoline;
  context = this;
  if (heldFile != FS_INVALID_HELD_FILE) m_pHeldFile = HeldFiles().AddRef(heldFile);
}

using ReadJobBlocks = CRecycledBlocks<sizeof(CFileAsyncReadJob)>;
static_assert(sizeof(CFileAsyncFileSizeJob) == sizeof(CFileAsyncReadJob));

void* CFileAsyncReadJob::operator new(size_t size) {
  return size == sizeof(CFileAsyncReadJob) ? ReadJobBlocks::Alloc() : ::operator new(size);
}

void CFileAsyncReadJob::operator delete(void* block, size_t size) {
  if (size == sizeof(CFileAsyncReadJob))
    ReadJobBlocks::Free(block);
  else
    ::operator delete(block);
}

CFileAsyncReadJob::~CFileAsyncReadJob() {
  if (m_pHeldFile) HeldFiles().Release(heldFile, m_pHeldFile);
  if (m_pszFileName != m_szNameStorage) g_pMemAlloc->Free(m_pszFileName);
  if (m_pszPathId != m_szPathIdStorage) g_pMemAlloc->Free(m_pszPathId);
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

namespace {

// Reads at offset without moving the handle: one positional read for a file of
// the backend (the same notices as a seek and a read); otherwise -1.
int ReadAt(CBaseFileSystem* fs, FsFileHandle_t file, void* dest, int destSize, int count, int offset) {
  auto* handle = static_cast<CFileHandle*>(file);
  if (handle->IsPackedStoreFile() || !handle->IsBackendFile()) return -1;
  return fs->ReadBackendFileAt(handle->m_backendFile, dest, destSize, count, offset);
}

}  // namespace

// A held file's handle is shared by every read naming the entry; the job's own
// reference keeps the entry for the whole read. The entry's read lock covers
// the first open and any read that must seek the shared handle; every read
// through it goes to its own offset (the handle is left wherever the previous
// read ended), positionally where the backend can.
FsJobStatus CFileAsyncReadJob::PerformRead() {
  if (bytes < 0 || offset < 0) {
    Msg("Invalid async read of %s\n", fileName);
    DispatchAsyncCompletion(m_fs, this, nullptr, 0, FsJobStatus::Failed, AsyncBufferSource::Caller);
    return FsJobStatus::Failed;
  }

  AsyncOpenedFile_t* held = m_pHeldFile;
  FsFileHandle_t file = nullptr;
  if (held && !(file = held->file.load(std::memory_order_acquire))) {
    CAutoLock lock(held->readLock);
    if (!(file = held->file.load(std::memory_order_relaxed))) {
      if ((file = m_fs->Open(fileName, "rb", 0, pathId, nullptr))) {
        m_fs->SetBufferSize(file, 0);
        held->owner = m_fs;
        held->file.store(file, std::memory_order_release);
      }
    }
  }
  if (!held && (file = m_fs->Open(fileName, "rb", 0, pathId, nullptr))) {
    m_fs->SetBufferSize(file, 0);
  }

  FsJobStatus status;
  if (!file) {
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
      got = ReadAt(m_fs, file, buffer, static_cast<int>(capacity), static_cast<int>(wanted), offset);
      if (got < 0) {
        if (held) held->readLock.Lock();
        if (held || offset > 0) m_fs->Seek(file, offset, FILESYSTEM_SEEK_HEAD);
        got = std::max(m_fs->ReadBounded(buffer, static_cast<int>(capacity), static_cast<int>(wanted), file), 0);
        if (held) held->readLock.Unlock();
      }
    }
    if (!held) m_fs->Close(file);

    if (!buffer) {
      status = FsJobStatus::Failed;  // no memory to read into
    } else {
      if (flags & AsyncFlag_NullTerminate) static_cast<char*>(buffer)[got] = '\0';
      status = got == 0 && wanted > 0 ? FsJobStatus::ReadNothing : FsJobStatus::Done;
    }
    DispatchAsyncCompletion(m_fs, this, buffer, std::min<int>(got, static_cast<int>(wanted)), status, source);
  }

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
