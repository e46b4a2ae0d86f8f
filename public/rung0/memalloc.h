// Host runtime: the process allocator every module allocates from.
#pragma once

#include <cstddef>

#include "rung0/platform.h"

class IMemAlloc {
 public:
  // Blocks are aligned to at least 16 bytes. Alloc(0) returns a valid unique block.
  virtual void* Alloc(size_t size) = 0;
  virtual void* Realloc(void* block, size_t size) = 0;
  virtual void Free(void* block) = 0;  // null is ignored

 protected:
  ~IMemAlloc() = default;
};

extern RUNG0_API IMemAlloc* g_pMemAlloc;
