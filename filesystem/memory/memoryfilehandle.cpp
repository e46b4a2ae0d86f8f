/*
 * Serves reads and seeks on an open in-memory file by copying from the shared backing, with a
 * position private to the handle.
 */
#include "memory/memoryfilehandle.h"

#include <cstring>

#include "filesystem/memoryfilebacking.h"

CMemoryFileHandle::CMemoryFileHandle(CBaseFileSystem* owner, CMemoryFileBacking* backing, bool binary)
    : CFileHandle(owner), m_backing(backing) {
  m_openKind = binary ? FH_OPEN_MEMORY_BINARY : FH_OPEN_MEMORY_TEXT;
  m_size = backing->m_size;
}

CMemoryFileHandle::~CMemoryFileHandle() {
  m_backing->Release();
  m_backing = nullptr;
}

int CMemoryFileHandle::ReadMemory(void* dest, int destSize, int count) {
  const int size = m_backing->m_size;
  // With size 10 and position 8, a request for 5 copies 2 bytes and the next one returns -1.
  int n = size - m_position;
  if (count < n) n = count;
  if (destSize >= 0 && destSize < n) n = destSize;  // the caller's room bounds every read
  if (n > 0) {
    memcpy(dest, static_cast<const char*>(m_backing->m_data) + m_position, static_cast<size_t>(n));
    m_position += n;
    return n;
  }
  return m_position < size ? 0 : -1;
}

int CMemoryFileHandle::SeekMemory(int64_t offset, int origin) {
  // A negative size counts as 0, which keeps the clamp range valid; with size 100, -30 from the
  // end gives 70 and +30 gives 100.
  const int64_t size = m_backing->m_size > 0 ? m_backing->m_size : 0;
  int64_t target;
  if (origin == FILESYSTEM_SEEK_HEAD)
    target = offset;
  else if (origin == FILESYSTEM_SEEK_CURRENT)
    target = m_position + offset;
  else
    target = size + offset;
  if (target < 0) target = 0;
  if (target > size) target = size;
  m_position = static_cast<int>(target);
  return m_position;
}
