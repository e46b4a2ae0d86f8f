#include "backend/backend.h"

#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/hotpath.h"
#include "rung0/memalloc.h"
#include "rung0/platform.h"

namespace {

// -1 not yet looked up, else 0/1. Looked up without a lock: two first uses find
// the same answer.
std::atomic<int> g_unbufferedIoSwitch{-1};
std::atomic<IBackendFileNotify*> g_notify{nullptr};

bool ContainsNoCase(const char* text, const char* word) {
  const size_t n = strlen(word);
  for (; *text; ++text) {
    if (strncasecmp(text, word, n) == 0) return true;
  }
  return false;
}

bool IsPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

QFS_HOT bool BackendUnbufferedIoSwitch() {
  int v = g_unbufferedIoSwitch.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* cmdLine = Plat_GetCommandLine();
    v = cmdLine && ContainsNoCase(cmdLine, "-unbuffered_io") ? 1 : 0;
    g_unbufferedIoSwitch.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

void BackendOverrideUnbufferedIoSwitch(bool on) { g_unbufferedIoSwitch.store(on ? 1 : 0); }
void BackendResetUnbufferedIoSwitch() { g_unbufferedIoSwitch.store(-1); }

IBackendFileNotify* BackendSetFileNotify(IBackendFileNotify* notify) { return g_notify.exchange(notify); }

namespace {

// OpenWin32ReadOnlyFile, in line in the opens below (one frame less for every
// native open). A name the index knows as a regular file, whose size may wait
// and which is not read directly, is made here; anything else is finished
// out of line.
[[gnu::always_inline]] inline CWin32ReadOnlyFile* OpenReadOnly(const char* name, int64_t* size,
                                                             const BackendOptions& options) {
  if (!name) return nullptr;
  bool knownRegular = false;
  const int fd = PlatformOpenForRead(name, options.fixedNameLength, &knownRegular);
  if (fd < 0) return nullptr;
  if (!knownRegular || !options.deferSize || (options.unbufferedIo && BackendUnbufferedIoSwitch()))
    return FinishWin32ReadOnlyOpen(fd, knownRegular, size, options);
  return MakeWin32ReadOnlyFile(fd, -1, kBackendSizeDeferred, 1, size, options);
}

// The buffer size BackendOpenFile gives a file it opens; kNoBufferSize: none
// (slot 113's open leaves the file as it is made).
constexpr long long kNoBufferSize = -1;

// Slot 113's open, in line in both of its callers (an open of the core's makes
// one call less). bufferSize goes to the file made (each class is final, so the
// call is direct).
QFS_HOT inline CStdFilesystemFile* OpenNativeOrStream(const char* fixedName, const char* mode, int64_t* size,
                                                      const BackendOptions& options, long long bufferSize) {
  if (!fixedName || !mode) return nullptr;
  if (options.native && mode[0] == 'r' && mode[1] == 'b' && !mode[2]) {
    if (CWin32ReadOnlyFile* file = OpenReadOnly(fixedName, size, options)) {
      if (bufferSize != kNoBufferSize) file->FS_SetBufferSize(static_cast<unsigned>(bufferSize));
      return file;
    }
    // A name that is not there would not be there for the stream either, unless
    // the stream's cutting of the name (line breaks, length) changes it. Such
    // misses are common (every search path is probed), so skip the second try.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      const size_t plain = strcspn(fixedName, "\r\n");  // the whole name unless it has a line break
      if (!fixedName[plain] && plain < MAX_PATH) return nullptr;
    }
  }
  CStdioFile* file = CStdioFile::Open(fixedName, mode, size);
  if (file && bufferSize != kNoBufferSize) file->FS_SetBufferSize(static_cast<unsigned>(bufferSize));
  return file;
}

}  // namespace

CWin32ReadOnlyFile* OpenWin32ReadOnlyFile(const char* name, const char*, int64_t* size, const BackendOptions& options) {
  return OpenReadOnly(name, size, options);
}

CStdFilesystemFile* BackendFopen(const char* fixedName, const char* mode, int flags, int64_t* size,
                                 const BackendOptions& options) {
  return OpenNativeOrStream(fixedName, mode, size, options, kNoBufferSize);
}

void BackendFclose(CStdFilesystemFile* file) {
  if (!file) return;
  if (IBackendFileNotify* notify = g_notify.load()) notify->OnBackendFclose(file);
  file->FS_fclose();
  if (file->m_inPlace)
    file->~CStdFilesystemFile();  // the storage is its opener's
  else
    delete file;
}

int BackendFseek(CStdFilesystemFile* file, int64_t offset, int origin) {
  if (IBackendFileNotify* notify = g_notify.load()) notify->OnBackendFseek(file, offset, origin);
  return file->FS_fseek(offset, origin);
}

QFS_HOT int BackendFread(void* dest, int destSize, int count, CStdFilesystemFile* file) {
  const int n = file->FS_fread(dest, destSize, count);
  if (IBackendFileNotify* notify = g_notify.load()) notify->OnBackendFread(file, dest, n, count);
  return n;
}

int BackendReadAt(void* dest, int destSize, int count, int64_t offset, CStdFilesystemFile* file) {
  const int n = file->FS_ReadAt(dest, destSize, count, offset);
  if (n < 0) return n;
  // The same notices as a seek to the offset followed by a read.
  if (IBackendFileNotify* notify = g_notify.load()) {
    notify->OnBackendFseek(file, offset, 0);
    notify->OnBackendFread(file, dest, n, count);
  }
  return n;
}

int BackendFwrite(const void* src, int count, CStdFilesystemFile* file) { return file->FS_fwrite(src, count); }

int BackendStat(const char* fixedPath, FsStat_t* st, bool* flag) {
  if (flag) *flag = false;
  if (!fixedPath || !st) return -1;
  struct stat sys;
  if (PlatformStat(fixedPath, &sys) != 0) return -1;
  st->mode = sys.st_mode;  // S_IFDIR is 0x4000 and S_IWUSR 0x80 here as well
  st->size = sys.st_size;
  st->accessTime = sys.st_atime;
  st->modifyTime = sys.st_mtime;
  st->changeTime = sys.st_ctime;
  return 0;
}

bool BackendExists(const char* fixedPath) { return fixedPath && PlatformExists(fixedPath) == 0; }

int BackendChmod(const char* fixedPath, int pmode) {
  if (!fixedPath) return -1;
  return PlatformChmod(fixedPath, pmode);
}

intptr_t BackendFindFirstFile(const char* fixedPattern, FsFindData_t* data) {
  return PlatformFindFirstFile(fixedPattern, data);
}

bool BackendFindNextFile(intptr_t handle, FsFindData_t* data) {
  if (handle == -1 || handle < INT_MIN || handle > INT_MAX) return false;
  return PlatformFindNextFile(static_cast<int>(handle), data);
}

bool BackendFindClose(intptr_t handle) {
  if (handle < INT_MIN || handle > INT_MAX) return false;
  return PlatformFindClose(static_cast<int>(handle));
}

QFS_HOT CStdFilesystemFile* BackendOpenFile(const char* fixedName, const char* mode, int flags, int64_t* size,
                                            const BackendOptions& options) {
  // Reads are unbuffered by default; writes get a stream buffer.
  const long long bufferSize =
      mode && mode[0] == 'r' ? static_cast<unsigned>(options.bufferSize) : kBackendWriteBufferSize;
  CStdFilesystemFile* file = OpenNativeOrStream(fixedName, mode, size, options, bufferSize);
  if (!file) return nullptr;
  if (IBackendFileNotify* notify = g_notify.load()) notify->OnBackendFileOpened(file, fixedName, mode, options.fixedNameLength);
  return file;
}

void BackendCloseFile(CStdFilesystemFile* file) {
  if (!file) return;
  if (IBackendFileNotify* notify = g_notify.load()) notify->OnBackendFileClosing(file);
  BackendFclose(file);
}

void BackendCloseReadOnlyFile(CWin32ReadOnlyFile* file) {
  file->FS_fclose();  // the class is final: direct calls from here on
  if (IBackendFileNotify* notify = g_notify.load()) notify->OnBackendFileClosing(file);
  if (IBackendFileNotify* notify = g_notify.load()) notify->OnBackendFclose(file);
  if (file->m_inPlace)
    file->~CWin32ReadOnlyFile();  // the storage is its opener's
  else
    delete file;
}

// ---- aligned read buffers ---------------------------------------------------------

// Layout: [raw allocation ... | raw address (8 bytes) | aligned block of size bytes]
void* BackendAllocAligned(uint64_t size, unsigned alignment) {
  if (!IsPowerOfTwo(alignment)) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if (size > UINT64_MAX / 2) return nullptr;
  auto* raw = static_cast<unsigned char*>(g_pMemAlloc->Alloc(size + alignment + sizeof(void*) - 1));
  if (!raw) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
  auto* aligned = reinterpret_cast<unsigned char*>((first + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1));
  memcpy(aligned - sizeof(void*), &raw, sizeof(void*));
  return aligned;
}

void BackendFreeAligned(void* buffer) {
  if (!buffer) return;
  void* raw;
  memcpy(&raw, static_cast<unsigned char*>(buffer) - sizeof(void*), sizeof(void*));
  g_pMemAlloc->Free(raw);
}

bool BackendGetIoAlignment(const BackendAlignTarget* target, unsigned* offsetAlign, unsigned* sizeAlign,
                           unsigned* bufferAlign) {
  unsigned a = 1;
  if (target && BackendUnbufferedIoSwitch()) {
    a = target->sectorSize;
    if (a == 0 || (target->inZipPack && target->packDataOffset % a != 0)) a = 1;
  }
  if (offsetAlign) *offsetAlign = a;
  if (sizeAlign) *sizeAlign = a;
  if (bufferAlign) *bufferAlign = a;
  return a > 1;
}

void* BackendAllocAlignedReadBuffer(const BackendAlignTarget* target, int size, int offset) {
  if (size < 0) return nullptr;
  if (!BackendUnbufferedIoSwitch()) return g_pMemAlloc->Alloc(static_cast<size_t>(size));
  constexpr unsigned kMinAlignment = 4;
  unsigned a = kMinAlignment;
  uint64_t bytes = static_cast<uint64_t>(size);
  int64_t at = offset;
  if (target) {
    // A sector size that cannot serve as an alignment (0, or not a power of two)
    // leaves the minimum.
    if (IsPowerOfTwo(target->sectorSize)) a = target->sectorSize;
    if (bytes == 0 && target->fileSize > 0) bytes = static_cast<uint64_t>(target->fileSize);
    if (target->inZipPack) at += target->packDataOffset;
  }
  if (at >= 0 && at % a == 0) return BackendAllocAligned((bytes + a - 1) / a * a, a);
  return BackendAllocAligned(bytes, kMinAlignment);
}

void BackendFreeAlignedReadBuffer(void* buffer) {
  if (!BackendUnbufferedIoSwitch()) {
    g_pMemAlloc->Free(buffer);
    return;
  }
  BackendFreeAligned(buffer);
}
