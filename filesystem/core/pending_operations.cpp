// Operations whose subsystems are not built yet. Each answers neutrally (failure,
// nothing found, no work done) so that nothing here claims to work; an operation
// moves out of this file when its subsystem lands.
#include "core/basefilesystem.h"

// Opening, reading and resolving files.
bool CBaseFileSystem::GetIoAlignment(FsFileHandle_t, unsigned* offsetAlign, unsigned* sizeAlign,
                                     unsigned* bufferAlign) {
  if (offsetAlign) *offsetAlign = 1;
  if (sizeAlign) *sizeAlign = 1;
  if (bufferAlign) *bufferAlign = 1;
  return false;
}
void* CBaseFileSystem::AllocAlignedReadBuffer(FsFileHandle_t, int, int) { return nullptr; }
void CBaseFileSystem::FreeAlignedReadBuffer(void*) {}

