/*
 * Carries each operation on an open file handle to the kind of file behind it, and manages the
 * handle's memory and teardown. Reads and position calls test the kinds in one order, packed
 * store, backend file, zip entry, memory file, and a handle of none of these gets a neutral answer
 * such as 0, -1 or end of file. Backend work goes back through the owning file system. Deleting a
 * handle runs the destructor, which gives up what the handle holds, and then returns its block to
 * the pool it came from.
 */
#include "core/filehandle.h"

#include <algorithm>

#include "async/recycledblocks.h"
#include "backend/backend.h"
#include "backend/stdfilesystemfile.h"
#include "core/basefilesystem.h"
#include "core/hotpath.h"
#include "memory/memoryfilehandle.h"
#include "packs/packedstore.h"
#include "packs/packfile.h"
#include "rung0/memalloc.h"

namespace {
// A thread keeps up to 8 freed handles of each of the two sizes for its next
// opens; with no shared depot, handles opened on one thread and closed on
// another go through the heap past the closing thread's 8.
using PlainHandleBlocks = CRecycledBlocks<sizeof(CFileHandle), 8, 0>;
using LooseHandleBlocks = CRecycledBlocks<sizeof(CLooseFileHandle), 8, 0>;
static_assert(alignof(CLooseFileHandle) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
// The operators below choose the pool by size alone, so equal sizes would mix the two kinds.
static_assert(sizeof(CFileHandle) != sizeof(CLooseFileHandle));
}  // namespace

QFS_HOT void* CFileHandle::operator new(size_t size) {
  if (size == sizeof(CLooseFileHandle)) return LooseHandleBlocks::Alloc();
  if (size == sizeof(CFileHandle)) return PlainHandleBlocks::Alloc();
  return ::operator new(size);
}

// The destructor is virtual, so size is that of the object's real class even when it is deleted
// through a CFileHandle pointer, and the block goes back to the pool its operator new took it
// from.
QFS_HOT void CFileHandle::operator delete(void* block, size_t size) {
  if (size == sizeof(CLooseFileHandle))
    LooseHandleBlocks::Free(block);
  else if (size == sizeof(CFileHandle))
    PlainHandleBlocks::Free(block);
  else
    ::operator delete(block);
}

QFS_HOT CFileHandle::~CFileHandle() {
  if (char* name = m_packEntryName) [[unlikely]] {
    m_packEntryName = nullptr;
    g_pMemAlloc->Free(name);
  }
  if (m_packEntry) [[unlikely]] {
    m_packEntry->Close();
    delete m_packEntry;
    m_packEntry = nullptr;
  }
  CloseBackendFile();
  if (CPackedStoreRefCount* store = m_packedStoreRef) {
    // Both fields are cleared before Release, since this may be the last reference and the store's
    // data may go with it.
    m_packedStoreRef = nullptr;
    m_packedStoreFile = PackedStoreFileHandle_t();
    store->Release();
  }
  m_magic = FILEHANDLE_MAGIC_DEAD;
}

// Clearing the pointer lets this run twice: WriteFileFromBuffer calls it for the result, and the
// destructor's later call finds nothing to close and returns true.
QFS_HOT bool CFileHandle::CloseBackendFile() {
  if (!m_backendFile) return true;
  const bool ok = m_owner->CloseBackendFile(m_backendFile);
  m_backendFile = nullptr;
  return ok;
}

// The file made in the room is a native read-only file, closed without the
// general close's virtual calls; any other (a stdio file) takes the general one.
QFS_HOT CLooseFileHandle::~CLooseFileHandle() {
  if (CStdFilesystemFile* file = m_backendFile) {
    if (CWin32ReadOnlyFile* placed = PlacedReadOnlyFile(file)) {
      // Cleared so that the base destructor, which runs next, does not close the file again; by
      // then the room inside this object is gone.
      m_backendFile = nullptr;
      BackendCloseReadOnlyFile(placed);
    } else {
      CloseBackendFile();
    }
  }
}

namespace {
CMemoryFileHandle* AsMemory(CFileHandle* handle) { return static_cast<CMemoryFileHandle*>(handle); }
}  // namespace

QFS_HOT int CFileHandle::Read(void* dest, int destSize, int count) {
  if (IsPackedStoreFile()) {
    // A negative destSize means the room is unknown and count stands alone; otherwise a room of
    // 100 cuts a count of 300 to 100.
    if (destSize >= 0 && count >= destSize) count = destSize;
    return ReadPackedStoreFile(m_packedStoreFile, dest, count);
  }
  if (IsBackendFile()) return m_owner->FS_fread(dest, destSize, count, m_backendFile);
  if (IsPackEntry()) return m_packEntry->Read(dest, destSize, count);
  if (IsMemoryFile()) return AsMemory(this)->ReadMemory(dest, destSize, count);
  return 0;
}

int CFileHandle::Seek(int64_t offset, int origin) {
  if (IsPackedStoreFile()) {
    const int64_t size = m_packedStoreFile.size;
    int64_t position;
    if (origin == FILESYSTEM_SEEK_HEAD)
      position = offset;
    else if (origin == FILESYSTEM_SEEK_CURRENT)
      position = static_cast<int64_t>(m_packedStoreFile.position) + offset;
    else
      position = size - 1 + offset;
    // Never past the last byte; a negative result gives 0.
    if (position > size - 1) position = size - 1;
    // This test comes second so that an empty file, whose last byte would be at -1, also ends at
    // 0.
    if (position < 0) position = 0;
    m_packedStoreFile.position = static_cast<uint32_t>(position);
    return static_cast<int>(position);
  }
  if (IsBackendFile()) {
    m_owner->FS_fseek(m_backendFile, offset, origin);
    return 0;
  }
  if (IsPackEntry()) return m_packEntry->Seek(offset, origin);
  if (IsMemoryFile()) return AsMemory(this)->SeekMemory(offset, origin);
  return -1;
}

int64_t CFileHandle::Tell() {
  if (IsPackedStoreFile()) return m_packedStoreFile.position;
  if (IsBackendFile()) return m_owner->FS_ftell(m_backendFile);
  if (IsPackEntry()) return m_packEntry->Tell();
  if (IsMemoryFile()) return AsMemory(this)->m_position;
  return -1;
}

int64_t CFileHandle::Size() {
  if (IsPackedStoreFile()) return m_packedStoreFile.size;
  if (IsBackendFile()) return BackendFileSize();
  if (IsPackEntry()) return m_packEntry->Size();
  if (IsMemoryFile()) return m_size;
  return -1;
}

bool CFileHandle::EndOfFile() {
  if (IsPackedStoreFile()) return m_packedStoreFile.position >= m_packedStoreFile.size;
  // Position is compared with size, so this turns true once the last byte is read, without waiting
  // for a read to fail.
  if (IsBackendFile()) return m_owner->FS_ftell(m_backendFile) >= BackendFileSize();
  if (IsPackEntry()) return m_packEntry->Tell() >= m_packEntry->Size();
  if (IsMemoryFile()) return AsMemory(this)->m_position >= m_size;
  return true;
}

int64_t CFileHandle::BackendFileSize() {
  // A negative answer counts as 0 and is kept, so the file is asked for its size only once.
  if (m_size < 0) m_size = std::max<int64_t>(m_backendFile->FS_Size(), 0);
  return m_size;
}

int CFileHandle::Write(const void* src, int count) {
  if (IsPackedStoreFile() || !IsBackendFile()) return 0;
  const int written = m_owner->FS_fwrite(src, count, m_backendFile);
  m_owner->Diagnostics().ReportWrite(m_backendFile, count);
  return written;
}

int CFileHandle::Flush() {
  if (!IsPackedStoreFile() && IsBackendFile()) return m_owner->FS_fflush(m_backendFile);
  return 0;
}

void CFileHandle::SetBufferSize(unsigned bytes) {
  if (IsPackedStoreFile()) return;
  if (IsBackendFile()) {
    m_owner->FS_SetBufferSize(m_backendFile, bytes);
  } else if (IsPackEntry() && m_packEntry->pack && m_packEntry->pack->m_file) {
    // Changes the buffering of the whole pack's file.
    m_owner->FS_SetBufferSize(m_packEntry->pack->m_file, bytes);
  }
}

int CFileHandle::SectorSize() {
  if (IsBackendFile()) return static_cast<int>(m_owner->FS_SectorSize(m_backendFile));
  if (IsPackEntry()) {
    if (m_packEntry->pack && m_packEntry->pack->m_file)
      return static_cast<int>(m_owner->FS_SectorSize(m_packEntry->pack->m_file));
    return -1;
  }
  if (IsMemoryFile()) return 1;
  // A packed-store file, not tested for above, gets this answer too.
  return -1;
}
