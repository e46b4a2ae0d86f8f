// Recycled memory for objects of one size that one thread makes and another
// often destroys (read jobs: made by the submitting thread, most often
// destroyed on a pool worker). Going through the heap for each costs a lock of
// the freeing thread's arena and cold cache lines on every job.
//
// Every block is in exactly one place: in use, in one thread's cache, or in the
// shared depot. A thread frees into its own cache; a full cache moves half of
// itself to the depot, and an empty one takes a batch from it, so a block
// crosses threads with one depot lock per kBatch blocks (the lock also orders
// the block's last use before its next one). Past the caps blocks go back to the
// heap. A thread's cache is freed when the thread ends, the depot when the module
// unloads. Under AddressSanitizer a recycled block stays poisoned until reused.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QFS_POISON_BLOCK(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QFS_UNPOISON_BLOCK(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QFS_POISON_BLOCK(p, n) ((void)(p), (void)(n))
#define QFS_UNPOISON_BLOCK(p, n) ((void)(p), (void)(n))
#endif

template <size_t Size>
class CRecycledBlocks {
 public:
  static void* Alloc() {
    ThreadCache& cache = t_cache;
    if (cache.count == 0) s_depot.TakeBatch(cache);
    if (cache.count == 0) return ::operator new(Size);
    void* block = cache.blocks[--cache.count];
    QFS_UNPOISON_BLOCK(block, Size);
    return block;
  }

  static void Free(void* block) {
    if (!block) return;
    ThreadCache& cache = t_cache;
    if (cache.count == kThreadBlocks) s_depot.PutBatch(cache);
    QFS_POISON_BLOCK(block, Size);
    cache.blocks[cache.count++] = block;
  }

 private:
  static constexpr int kThreadBlocks = 64;
  static constexpr int kBatch = kThreadBlocks / 2;
  static constexpr int kDepotBlocks = 1024;

  static void Delete(void* block) {
    QFS_UNPOISON_BLOCK(block, Size);
    ::operator delete(block);
  }

  struct ThreadCache {
    void* blocks[kThreadBlocks];
    int count = 0;
    ~ThreadCache() {
      while (count > 0) Delete(blocks[--count]);
    }
  };

  struct Depot {
    std::mutex lock;
    void* blocks[kDepotBlocks];
    int count = 0;

    ~Depot() {
      while (count > 0) Delete(blocks[--count]);
    }
    // Moves up to kBatch blocks into an empty cache.
    void TakeBatch(ThreadCache& cache) {
      std::lock_guard<std::mutex> guard(lock);
      while (count > 0 && cache.count < kBatch) cache.blocks[cache.count++] = blocks[--count];
    }
    // Moves kBatch blocks out of a full cache, to the depot or, past its cap, to the heap.
    void PutBatch(ThreadCache& cache) {
      int spill = 0;
      void* spilled[kBatch];
      {
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < kBatch; ++i) {
          void* block = cache.blocks[--cache.count];
          if (count < kDepotBlocks)
            blocks[count++] = block;
          else
            spilled[spill++] = block;
        }
      }
      while (spill > 0) Delete(spilled[--spill]);
    }
  };

  static inline thread_local ThreadCache t_cache;
  static inline Depot s_depot;
};
