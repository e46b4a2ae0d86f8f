// The name index's reader-writer lock: readers on their own slots (and on a
// shared one) exclude writers, writers exclude each other and every reader, and a
// reader that meets a writer waits and then sees all it wrote, the value it
// set in every slot included.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/readmostlylock.h"

namespace {

TEST(ReadMostlyLockThreaded, WritersExcludeReadersAndEachOther) {
  CReadMostlyLock lock;
  // Written only under the exclusive lock, in two halves that readers must
  // always find equal (plain ints: TSan reports any access the lock lets race).
  long first = 0, second = 0;
  std::atomic<int> readersInside{0}, writersInside{0};
  std::atomic<bool> failed{false};
  constexpr int kReaders = 6, kWriters = 2, kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      // Two threads share slot 0; the others read through their own slot.
      const unsigned slot = t < 2 ? 0 : CReadMostlyLock::ThreadSlot();
      for (int i = 0; i < kRounds; ++i) {
        lock.lock_shared(slot);
        readersInside.fetch_add(1);
        if (writersInside.load() != 0 || first != second) failed = true;
        readersInside.fetch_sub(1);
        lock.unlock_shared(slot);
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 10; ++i) {
        std::unique_lock<CReadMostlyLock> exclusive(lock);
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) failed = true;
        ++first;
        std::this_thread::yield();  // a reader let in now would see the halves differ
        ++second;
        writersInside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  std::shared_lock<CReadMostlyLock> shared(lock);
  EXPECT_EQ(first, kWriters * (kRounds / 10));
  EXPECT_EQ(second, first);
}

TEST(ReadMostlyLockThreaded, ReadersFindTheValueLastSetInTheirSlot) {
  CReadMostlyLock lock;
  constexpr int kRounds = 2000;
  std::vector<long> stamps(kRounds + 1);
  long current = 0;  // written under the exclusive lock, as the stamp the slots point at
  std::atomic<bool> failed{false}, done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const unsigned slot = CReadMostlyLock::ThreadSlot();
      while (!done.load()) {
        std::shared_lock<CReadMostlyLock> shared(lock);
        const auto* stamp = static_cast<const long*>(lock.SlotValue(slot));
        if (stamp ? *stamp != current : current != 0) failed = true;
      }
    });
  }
  for (long i = 1; i <= kRounds; ++i) {
    std::unique_lock<CReadMostlyLock> exclusive(lock);
    stamps[static_cast<size_t>(i)] = i;
    current = i;
    lock.SetSlotValues(&stamps[static_cast<size_t>(i)]);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(failed.load());
  for (unsigned slot = 0; slot < CReadMostlyLock::kSlots; ++slot)
    EXPECT_EQ(lock.SlotValue(slot), &stamps[kRounds]) << slot;
}

}  // namespace
