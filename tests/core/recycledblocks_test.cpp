// Recycled blocks of one size: a thread reuses what it freed, a full cache
// without a depot sends blocks to the heap, blocks cross threads, and a
// thread's cache goes when the thread ends (a cache or block never freed shows
// as a leak in the AddressSanitizer run; one freed twice or early is caught
// there too, since every block is written while in use).
#include "async/recycledblocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Each test uses its own size, so each has its own caches and depot.
template <size_t Size, int ThreadBlocks, int DepotBlocks>
struct Blocks {
  using Type = CRecycledBlocks<Size, ThreadBlocks, DepotBlocks>;
  static void* Take(unsigned char fill) {
    void* block = Type::Alloc();
    std::memset(block, fill, Size);
    return block;
  }
};

TEST(RecycledBlocks, AThreadReusesTheBlocksItFreedLastFirst) {
  using B = Blocks<40, 8, 0>;
  std::thread([] {
    void* a = B::Take(1);
    void* b = B::Take(2);
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 0);
    B::Type::Free(a);
    B::Type::Free(b);
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 2);
    EXPECT_EQ(B::Take(3), b);
    EXPECT_EQ(B::Take(4), a);
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 0);
    B::Type::Free(nullptr);  // nothing to keep
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 0);
    B::Type::Free(a);
    B::Type::Free(b);
  }).join();
}

TEST(RecycledBlocks, WithoutADepotAFullCacheSendsFurtherBlocksToTheHeap) {
  using B = Blocks<48, 4, 0>;
  std::thread([] {
    std::vector<void*> taken;
    for (int i = 0; i < 7; ++i) taken.push_back(B::Take(static_cast<unsigned char>(i)));
    for (void* block : taken) B::Type::Free(block);
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 4);
    // The four kept are the first four freed; the other three went to the heap.
    std::set<void*> kept;
    for (int i = 0; i < 4; ++i) kept.insert(B::Take(9));
    EXPECT_EQ(kept, std::set<void*>(taken.begin(), taken.begin() + 4));
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 0);
    void* fresh = B::Take(10);  // from the heap
    EXPECT_EQ(kept.count(fresh), 0u);
    for (void* block : kept) B::Type::Free(block);
    B::Type::Free(fresh);
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 4);
  }).join();
}

TEST(RecycledBlocks, WithADepotBlocksFreedPastTheCapReachAnotherThread) {
  using B = Blocks<56, 4, 16>;
  std::vector<void*> taken;
  std::thread([&] {
    for (int i = 0; i < 6; ++i) taken.push_back(B::Take(static_cast<unsigned char>(i)));
  }).join();
  // The freeing thread keeps 4 and moves half of a full cache to the depot.
  std::thread([&] {
    for (void* block : taken) B::Type::Free(block);
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 4);
  }).join();
  // Another thread's empty cache takes a batch from the depot.
  std::thread([&] {
    void* block = B::Take(7);
    EXPECT_NE(std::find(taken.begin(), taken.end(), block), taken.end());
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 1);
    B::Type::Free(block);
  }).join();
}

// A block freed by a thread_local destructor that runs after the cache's own
// goes to the heap, and one taken then comes from the heap.
template <typename B>
struct LateFree {
  void* block = nullptr;
  int cachedAfterFree = -1;
  std::atomic<int>* done = nullptr;
  ~LateFree() {
    B::Type::Free(block);
    cachedAfterFree = B::Type::ThreadCachedBlocks();
    void* late = B::Take(5);
    B::Type::Free(late);
    done->store(B::Type::ThreadCachedBlocks() == 0 && cachedAfterFree == 0 ? 1 : 2);
  }
};

TEST(RecycledBlocks, BlocksFreedAfterTheThreadsCacheIsGoneGoToTheHeap) {
  using B = Blocks<64, 8, 0>;
  std::atomic<int> done{0};
  std::thread([&] {
    // Made before the cache, so destroyed after it.
    static thread_local LateFree<B> late;
    late.done = &done;
    late.block = B::Take(1);
    void* kept = B::Take(2);
    B::Type::Free(kept);
    EXPECT_EQ(B::Type::ThreadCachedBlocks(), 1);
  }).join();
  EXPECT_EQ(done.load(), 1);
}

// A block of up to 256 bytes sits at a multiple of its size rounded up to a
// power of two (so it never spans two pages); a larger one as the heap gives it.
template <size_t Size>
uintptr_t AlignmentOfBlocks() {
  using B = Blocks<Size, 8, 0>;
  uintptr_t all = 0;
  std::thread([&] {
    void* fresh = B::Take(1);   // from the heap
    B::Type::Free(fresh);
    void* reused = B::Take(2);  // from the thread's cache
    void* second = B::Take(3);
    all = reinterpret_cast<uintptr_t>(fresh) | reinterpret_cast<uintptr_t>(reused) |
          reinterpret_cast<uintptr_t>(second);
    B::Type::Free(reused);
    B::Type::Free(second);
  }).join();
  return all & (~all + 1);  // the lowest bit set in any of them
}

TEST(RecycledBlocks, SmallBlocksAreAlignedToTheirSizeRoundedUp) {
  EXPECT_GE(AlignmentOfBlocks<24>(), 32u);
  EXPECT_GE(AlignmentOfBlocks<224>(), 256u);
  EXPECT_GE(AlignmentOfBlocks<256>(), 256u);
  EXPECT_GE(AlignmentOfBlocks<300>(), alignof(std::max_align_t));
}

TEST(RecycledBlocksThreaded, BlocksMadeOnOneThreadAndFreedOnOthersAreReusedThere) {
  using B = Blocks<72, 8, 0>;
  constexpr int kRounds = 2000;
  constexpr int kFreers = 3;
  std::atomic<void*> handoff[kFreers] = {};
  std::atomic<bool> stop{false};
  std::vector<std::thread> freers;
  std::atomic<int> reused{0};
  for (int t = 0; t < kFreers; ++t) {
    freers.emplace_back([&, t] {
      int mine = 0;
      while (!stop.load(std::memory_order_acquire) || handoff[t].load(std::memory_order_acquire)) {
        void* block = handoff[t].exchange(nullptr, std::memory_order_acq_rel);
        if (!block) {
          std::this_thread::yield();
          continue;
        }
        // Written by the maker; every byte must still be its value.
        const auto* bytes = static_cast<const unsigned char*>(block);
        const unsigned char fill = bytes[0];
        for (size_t i = 1; i < 72; ++i) EXPECT_EQ(bytes[i], fill);
        B::Type::Free(block);
        // A thread that frees also takes what it keeps.
        if (++mine % 4 == 0) {
          void* again = B::Take(0xEE);
          B::Type::Free(again);
          reused.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    void* block = B::Take(static_cast<unsigned char>(i));
    std::atomic<void*>& slot = handoff[i % kFreers];
    void* expected = nullptr;
    while (!slot.compare_exchange_weak(expected, block, std::memory_order_acq_rel)) {
      expected = nullptr;
      std::this_thread::yield();
    }
  }
  stop.store(true, std::memory_order_release);
  for (std::thread& freer : freers) freer.join();
  EXPECT_GT(reused.load(), 0);
}

}  // namespace
