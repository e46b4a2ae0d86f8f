// Recycled memory for objects of one size that one thread makes and another
// often destroys (read jobs: made by the submitting thread, most often
// destroyed on a pool worker; file handles: opened and closed on any thread).
// Going through the heap for each costs a lock of the freeing thread's arena and
// cold cache lines on every object.
//
// Every block is in exactly one place: in use, in one thread's cache, or in the
// shared depot. A thread frees into its own cache; a full cache moves half of
// itself to the depot, and an empty one takes a batch from it, so a block
// crosses threads with one depot lock per batch (the lock also orders the
// block's last use before its next one). Past the caps blocks go back to the
// heap; with no depot (DepotBlocks 0) a thread's cache is all there is, and an
// empty cache allocates from the heap without a lock. A thread's cache is freed
// when the thread ends, the depot when the module unloads. Under
// AddressSanitizer a recycled block stays poisoned until reused.
//
// A thread's cache is reached through one constant-initialised thread_local
// pointer and made on the thread's first use: the module's thread-local segment
// stays small enough for the loader to place it with the executable's, where a
// thread_local access is a plain load. Blocks freed by a thread-local
// destructor that runs after the cache's own go to the heap.
#pragma once

#include <bit>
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

template <size_t Size, int ThreadBlocks = 64, int DepotBlocks = 1024>
class CRecycledBlocks {
  static_assert(ThreadBlocks >= 2 && ThreadBlocks % 2 == 0);
  static_assert(DepotBlocks >= 0);

 public:
  static void* Alloc() {
    ThreadCache* cache = t_cache;
    if (!cache) cache = CreateCache();
    if (cache) {
      if constexpr (DepotBlocks > 0) {
        if (cache->count == 0) s_depot.TakeBatch(*cache);
      }
      if (cache->count > 0) {
        void* block = cache->blocks[--cache->count];
        QFS_UNPOISON_BLOCK(block, Size);
        return block;
      }
    }
    return NewBlock();
  }

  static void Free(void* block) {
    if (!block) return;
    ThreadCache* cache = t_cache;
    if (!cache) cache = CreateCache();
    if (!cache) return DeleteBlock(block);
    if (cache->count == ThreadBlocks) {
      if constexpr (DepotBlocks > 0) {
        s_depot.PutBatch(*cache);
      } else {
        return DeleteBlock(block);
      }
    }
    QFS_POISON_BLOCK(block, Size);
    cache->blocks[cache->count++] = block;
  }

  // The blocks the calling thread's cache holds (for tests).
  static int ThreadCachedBlocks() { return t_cache ? t_cache->count : 0; }

 private:
  static constexpr int kBatch = ThreadBlocks / 2;

  static constexpr std::align_val_t kAlignment{std::bit_ceil(Size) <= 256 ? std::bit_ceil(Size)
                                                                          : alignof(std::max_align_t)};
  static void* NewBlock() { return ::operator new(Size, kAlignment); }
  static void DeleteBlock(void* block) { ::operator delete(block, kAlignment); }
  static void Delete(void* block) {
    QFS_UNPOISON_BLOCK(block, Size);
    DeleteBlock(block);
  }

  struct ThreadCache {
    void* blocks[ThreadBlocks];
    int count = 0;
    ~ThreadCache() {
      while (count > 0) Delete(blocks[--count]);
    }
  };

  // Owns the thread's cache and frees it when the thread ends.
  struct CacheOwner {
    ThreadCache* cache = nullptr;
    ~CacheOwner() {
      t_cache = nullptr;
      t_ended = true;
      delete cache;
    }
  };

  // The thread's cache, made on first use; null once the thread's cache has
  // been freed (or if it cannot be made), and the heap serves.
  [[gnu::noinline]] static ThreadCache* CreateCache() {
    if (t_ended) return nullptr;
    static thread_local CacheOwner owner;
    ThreadCache* cache = new (std::nothrow) ThreadCache;
    owner.cache = cache;
    t_cache = cache;
    return cache;
  }

  struct Depot {
    std::mutex lock;
    void* blocks[DepotBlocks > 0 ? DepotBlocks : 1];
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
          if (count < DepotBlocks)
            blocks[count++] = block;
          else
            spilled[spill++] = block;
        }
      }
      while (spill > 0) Delete(spilled[--spill]);
    }
  };

  static inline thread_local ThreadCache* t_cache = nullptr;  // constant-initialised: no guard to test
  static inline thread_local bool t_ended = false;
  static inline Depot s_depot;
};
