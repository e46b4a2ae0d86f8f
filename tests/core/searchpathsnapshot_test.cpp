// The published search-path copy: a retired copy lives exactly until its last
// holder lets go, on whichever thread that happens.
#include "core/searchpathsnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "packs/packedstore.h"
#include "stdio/filesystem_stdio.h"

namespace {

// A store no search path lists; its reference count shows how many copies of the
// entry are alive.
class SearchPathSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    m_store = new CPackedStoreRefCount("/nonexistent/qfs_snapshot_test", &TheFileSystem());
    CSearchPathEntry entry;
    m_store->AddRef();
    entry.AdoptPackedStore(m_store);
    m_entries.push_back(std::move(entry));
  }
  void TearDown() override {
    m_entries.clear();
    EXPECT_EQ(m_store->Release(), 0);
  }
  // References held beyond the test's own one.
  int Extra() {
    m_store->AddRef();
    return m_store->Release() - 1;
  }
  CSearchPathSnapshot* NewCopy() { return new CSearchPathSnapshot(m_entries); }

  CPackedStoreRefCount* m_store = nullptr;
  std::vector<CSearchPathEntry> m_entries;
};

TEST_F(SearchPathSnapshot, RetiredCopyGoesWithItsLastHolder) {
  CPublishedSearchPaths published;
  EXPECT_FALSE(published.Take());
  published.Publish(NewCopy());
  const int base = Extra();  // the test's list and the published copy
  {
    CSearchPathSnapshotRef first = published.Take();
    CSearchPathSnapshotRef second = published.Take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->size(), 1u);
    published.Publish(nullptr);
    EXPECT_FALSE(published.Take());
    EXPECT_EQ(Extra(), base);  // retired but held
    CSearchPathSnapshotRef moved = std::move(first);
    EXPECT_FALSE(first);
    second.reset();
    EXPECT_EQ(Extra(), base);
  }
  EXPECT_EQ(Extra(), base - 1);  // the last holder deleted it

  published.Publish(NewCopy());
  published.Publish(NewCopy());  // unheld: deleted at once
  EXPECT_EQ(Extra(), base);
  published.Publish(nullptr);
  EXPECT_EQ(Extra(), base - 1);
}

using SearchPathSnapshotThreaded = SearchPathSnapshot;

TEST_F(SearchPathSnapshotThreaded, TakesWhileTheCopyIsReplaced) {
  CPublishedSearchPaths published;
  published.Publish(NewCopy());
  const int base = Extra();
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::vector<CSearchPathSnapshotRef> held;
      while (!stop.load(std::memory_order_relaxed)) {
        CSearchPathSnapshotRef ref = published.Take();
        if (ref && ref->size() == 1 && (*ref)[0].PackedStore() != nullptr) seen.fetch_add(1);
        held.push_back(std::move(ref));  // released later, after other copies were published
        if (held.size() > 8) held.erase(held.begin());
      }
    });
  }
  // Replace the copy until the readers have taken plenty (at most 2 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 2000 || (seen.load() < 20000 && std::chrono::steady_clock::now() < deadline); ++i)
    published.Publish(i % 3 == 0 ? nullptr : NewCopy());
  published.Publish(NewCopy());
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(Extra(), base);  // only the last published copy is alive
  published.Publish(nullptr);
  EXPECT_EQ(Extra(), base - 1);
}

// Holders let go without the publication lock, on threads other than the one
// that took the reference, while the writer retires their copy: each round the
// copy must be deleted exactly once, after its last holder (ASan reports a second
// deletion or a read after it; the count shows a copy never deleted).
TEST_F(SearchPathSnapshotThreaded, HoldersLetGoOnOtherThreadsWhileTheirCopyIsRetired) {
  CPublishedSearchPaths published;
  const int base = Extra();  // the test's list alone
  constexpr int kThreads = 4;
  constexpr int kHeldPerThread = 3;
  for (int round = 0; round < 300; ++round) {
    published.Publish(NewCopy());
    std::vector<std::vector<CSearchPathSnapshotRef>> held(kThreads);
    for (auto& refs : held)
      for (int i = 0; i < kHeldPerThread; ++i) refs.push_back(published.Take());  // counted in this thread's slot
    std::atomic<int> ready{0};
    std::vector<std::thread> releasers;
    for (int t = 0; t < kThreads; ++t) {
      releasers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads + 1) std::this_thread::yield();
        for (CSearchPathSnapshotRef& ref : held[t]) {
          EXPECT_EQ(ref->size(), 1u);
          ref.reset();
        }
      });
    }
    ready.fetch_add(1);
    while (ready.load() < kThreads + 1) std::this_thread::yield();
    published.Publish(round % 2 ? nullptr : NewCopy());  // retires the held copy meanwhile
    for (std::thread& releaser : releasers) releaser.join();
    published.Publish(nullptr);
    ASSERT_EQ(Extra(), base) << "round " << round;
  }
}

}  // namespace
