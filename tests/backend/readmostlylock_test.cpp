// The name index's reader-writer lock: readers on their own slots (and on a
// shared one) exclude writers, writers exclude each other and every reader, and a
// reader that meets a writer waits and then sees all it wrote.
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

}  // namespace
