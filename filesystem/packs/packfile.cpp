#include "packs/packfile.h"

#include <cstring>

#include "core/basefilesystem.h"
#include "core/filehandle.h"
#include "packs/packfilehandle.h"
#include "rung0/dbg.h"
#include "rung1/strtools.h"
#include "settings/convars.h"

CPackFile::CPackFile(CBaseFileSystem* owner) : m_owner(owner) {}

CPackFile::~CPackFile() {
  if (m_openFileCount != 0) Error("Closing pack file with %d open files!\n", m_openFileCount.load());
  if (m_file) CloseFileLocked();
}

bool CPackFile::OnFinalRelease() {
  m_owner->RemoveOpenPack(this);
  return true;
}

void CPackFile::SetMemoryImage(const void* image, uint64_t size) {
  m_image = static_cast<const uint8_t*>(image);
  m_imageSize = image ? size : 0;
}

void CPackFile::OpenFileLocked(int64_t* size) {
  m_file = m_owner->OpenBackendFile(m_fileName.c_str(), "rb", 0, size);
  m_fileRegistered = m_file != nullptr;
}

void CPackFile::CloseFileLocked() {
  if (m_fileRegistered)
    m_owner->CloseBackendFile(m_file);
  else
    m_owner->FS_fclose(m_file);
  m_file = nullptr;
  m_fileRegistered = false;
}

bool CPackFile::OpenContainingFile(int64_t* size) {
  CAutoFastLock lock(m_packLock);
  if (!m_file) OpenFileLocked(size);
  return m_file != nullptr;
}

void CPackFile::CloseContainingFile() {
  CAutoFastLock lock(m_packLock);
  if (m_file) CloseFileLocked();
}

void CPackFile::AcquireFileCount() {
  // A pack that is not a map pack keeps its file (or image) from mounting to
  // destruction: counting cannot open anything. Nor can it while the count is
  // above 0.
  if (!m_isMapPack && (m_file || m_image)) {
    m_openFileCount.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A map pack's count orders its file's opening and closing with the reads of
  // each holder (acquire/release): an acquire without the lock sees the file its
  // opener published, and the last release sees every read made under the
  // counts it follows before it closes the file.
  for (int n = m_openFileCount.load(std::memory_order_acquire); n > 0;) {
    if (m_openFileCount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_acquire))
      return;
  }
  CAutoFastLock lock(m_packLock);
  if (m_openFileCount.load(std::memory_order_relaxed) == 0 && !m_file && !m_image) OpenFileLocked(nullptr);
  m_openFileCount.fetch_add(1, std::memory_order_acq_rel);
}

void CPackFile::ReleaseFileCount() {
  if (!m_isMapPack) {
    m_openFileCount.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  // Down to a count above 0 without the lock; the last count closes the file
  // under it (an acquire that finds 0 then waits for the lock).
  for (int n = m_openFileCount.load(std::memory_order_relaxed); n > 1;) {
    if (m_openFileCount.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return;
  }
  CAutoFastLock lock(m_packLock);
  if (m_openFileCount.fetch_sub(1, std::memory_order_acq_rel) == 1 && m_file) CloseFileLocked();
}

CFileHandle* CPackFile::OpenEntry(const char* name, const char* mode) {
  int index;
  uint64_t dataOffset;
  uint32_t size;
  if (!FindEntry(name, &index, &dataOffset, &size)) return nullptr;
  AcquireFileCount();

  auto* entry = new PackFileHandle_t;
  entry->dataOffset = dataOffset;
  entry->size = size;
  entry->index = index;
  AddRef();
  entry->pack = this;

  auto* handle = new CFileHandle(m_owner);
  handle->m_packEntry = entry;
  handle->m_packEntryName = Q_DuplicateString(name);
  handle->m_size = size;
  handle->m_openKind = mode && strchr(mode, 'b') ? FH_OPEN_ZIP_BINARY : FH_OPEN_ZIP_TEXT;
  return handle;
}

int CPackFile::ReadPackData(int index, void* dest, int destSize, int count, uint64_t offset) {
  const uint64_t absolute = offset + m_startOffset;
  const int monitor = fs_monitor_read_from_pack.GetInt();
  if (monitor == 1 || (monitor == 2 && ThreadInMainThread())) {
    char name[MAX_PATH];
    DescribeEntry(index, name, sizeof(name));
    Msg("Read From Pack: Sync I/O: Requested:%7d, Offset:0x%16.16llx, %s\n", count,
        static_cast<unsigned long long>(absolute), name);
  }
  return ReadContainingFile(dest, destSize, count, absolute, index >= 0);
}

uint64_t CPackFile::ContainingFileSize() {
  if (m_image) return m_imageSize;
  CAutoFastLock lock(m_packLock);
  if (!m_file) return 0;
  m_owner->FS_fseek(m_file, 0, FILESYSTEM_SEEK_TAIL);
  const long size = m_owner->FS_ftell(m_file);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

int CPackFile::ReadContainingFile(void* dest, int destSize, int count, uint64_t absoluteOffset, bool forEntry) {
  if (count <= 0) return 0;
  if (m_image) {
    if (absoluteOffset >= m_imageSize) return 0;
    const uint64_t available = m_imageSize - absoluteOffset;
    const int n = available < static_cast<uint64_t>(count) ? static_cast<int>(available) : count;
    memcpy(dest, m_image + absoluteOffset, static_cast<size_t>(n));
    return n;
  }
  if (forEntry) {
    // A file that reads at explicit offsets serves readers of different entries
    // in parallel; the lock only guards taking the file, which the caller's
    // open-file count keeps open.
    CStdFilesystemFile* file;
    {
      CAutoFastLock lock(m_packLock);
      file = m_file;
    }
    if (!file) return 0;
    const int n = m_owner->ReadBackendFileAt(file, dest, destSize, count, static_cast<int64_t>(absoluteOffset));
    if (n >= 0) return n;
  }
  // The file is held open only by the lock (or has one position that seek and
  // read must not share with another reader).
  CAutoFastLock lock(m_packLock);
  if (!m_file) return 0;
  if (!forEntry) {
    const int n = m_owner->ReadBackendFileAt(m_file, dest, destSize, count, static_cast<int64_t>(absoluteOffset));
    if (n >= 0) return n;
  }
  m_owner->FS_fseek(m_file, static_cast<int64_t>(absoluteOffset), FILESYSTEM_SEEK_HEAD);
  const int n = m_owner->FS_fread(dest, destSize, count, m_file);
  return n > 0 ? n : 0;
}
