// CMemoryFileHandle: an open file served from a CMemoryFileBacking. Its handle
// kind is FH_OPEN_MEMORY_BINARY or FH_OPEN_MEMORY_TEXT (by the open mode) and its
// size is the backing's; it holds one reference to the backing, so the bytes stay
// while it is open even when the name is unregistered meanwhile. Used by one
// thread at a time, like every file handle.
#pragma once

#include <cstdint>

#include "core/filehandle.h"

class CMemoryFileBacking;

class CMemoryFileHandle final : public CFileHandle {
 public:
  // Adopts the caller's reference to backing.
  CMemoryFileHandle(CBaseFileSystem* owner, CMemoryFileBacking* backing, bool binary);
  ~CMemoryFileHandle() override;  // releases the backing

  // Up to count bytes (and never more than destSize when it is >= 0) from the
  // position: the bytes copied; 0 for nothing asked before the end; -1 at or past
  // the end.
  int ReadMemory(void* dest, int destSize, int count);
  // From the start, the position or the end (FsSeekOrigin), clamped to 0..size;
  // returns the new position.
  int SeekMemory(int64_t offset, int origin);

  CMemoryFileBacking* m_backing;
  int m_position = 0;
};
