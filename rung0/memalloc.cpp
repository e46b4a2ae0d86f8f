// The process allocator handed to every module.
#include <cstdlib>

#include "rung0/memalloc.h"

namespace {

class CStdMemAlloc final : public IMemAlloc {
 public:
  // Asks for at least one byte, because malloc(0) may return null, which looks like a failure.
  void* Alloc(size_t size) override { return malloc(size ? size : 1); }
  // A size of 0 must not reach realloc, which may then free the block.
  void* Realloc(void* block, size_t size) override { return realloc(block, size ? size : 1); }
  void Free(void* block) override { free(block); }
};

CStdMemAlloc g_stdMemAlloc;

}  // namespace

IMemAlloc* g_pMemAlloc = &g_stdMemAlloc;
