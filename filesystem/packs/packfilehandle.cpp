/*
 * Clamps each read of a pack entry to the entry's bytes and asks the pack for them at an absolute
 * offset, until Close detaches it.
 */
#include "packs/packfilehandle.h"

#include "filesystem/filesystemtypes.h"
#include "packs/packfile.h"

int PackFileHandle_t::Read(void* dest, int destSize, int count) {
  if (!pack || count <= 0 || position >= size) return 0;
  if (destSize >= 0 && count > destSize) count = destSize;
  // Cannot wrap, since position is below size here; with size 100 and position 90, a count of 64
  // becomes 10.
  const uint32_t left = size - position;
  if (static_cast<uint32_t>(count) > left) count = static_cast<int>(left);
  const int n = pack->ReadPackData(index, dest, destSize, count, dataOffset + position);
  if (n > 0) position += static_cast<uint32_t>(n);
  return n > 0 ? n : 0;
}

int PackFileHandle_t::Seek(int64_t offset, int origin) {
  int64_t target;
  if (origin == FILESYSTEM_SEEK_HEAD)
    target = offset;
  else if (origin == FILESYSTEM_SEEK_CURRENT)
    target = static_cast<int64_t>(position) + offset;
  else
    target = static_cast<int64_t>(size) + offset;
  if (target < 0) target = 0;
  if (target > static_cast<int64_t>(size)) target = size;
  position = static_cast<uint32_t>(target);
  return static_cast<int>(position);
}

void PackFileHandle_t::Close() {
  CPackFile* p = pack;
  if (!p) return;
  pack = nullptr;
  // The count goes back first: Release may delete the pack, whose destructor raises an error while
  // counts remain.
  p->ReleaseFileCount();
  p->Release();
}
