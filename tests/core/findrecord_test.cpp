// The find records' own pieces: the set of reported names and the record pool.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "find/findrecord.h"
#include "rung1/strtools.h"

namespace {

// Insert returns true only for a new name, so its result also tells whether the name was already
// present in another case.
TEST(FindNameSet, NamesCompareWithoutCase) {
  CFindNameSet set;
  EXPECT_FALSE(set.Contains("a.cfg"));
  EXPECT_TRUE(set.Insert("A.CFG"));
  EXPECT_FALSE(set.Insert("a.cfg"));
  EXPECT_TRUE(set.Contains("a.Cfg"));
  // Shares its first five characters with a stored name but is longer, so it counts as new.
  EXPECT_TRUE(set.Insert("a.cfg2"));
  EXPECT_TRUE(set.Insert(""));
  EXPECT_FALSE(set.Insert(""));
  EXPECT_TRUE(set.Insert("\xC3\x89t\xC3\xA9"));  // bytes above 0x7F compare exactly
  EXPECT_TRUE(set.Insert("\xC3\xA9t\xC3\xA9"));
  // A.CFG, a.cfg2, the empty name and the two names with high bytes; the refused repeats add
  // nothing.
  EXPECT_EQ(set.Size(), 5u);
  set.Clear();
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_FALSE(set.Contains("a.cfg"));
  EXPECT_TRUE(set.Insert("a.cfg"));
}

// The second pass looks up each name in upper case, so a name lost or misplaced during growth
// would be inserted again and stop the test.
TEST(FindNameSet, KeepsEveryNameWhileGrowing) {
  CFindNameSet set;
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(set.Insert(("name" + std::to_string(i) + ".qmt").c_str()));
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(set.Insert(("NAME" + std::to_string(i) + ".QMT").c_str()));
  EXPECT_FALSE(set.Contains("name20000.qmt"));
  EXPECT_EQ(set.Size(), 20000u);
}

// A record's life is Take, Lookup while open, Claim by the one caller that ends it, then Release.
TEST(FindRecordPool, RecordsAreReusedAndEndedOnce) {
  CFindRecordPool pool;
  FindRecord_t* a;
  FindRecord_t* b;
  const FsFindHandle_t ha = pool.Take(&a);
  const FsFindHandle_t hb = pool.Take(&b);
  EXPECT_EQ(ha, 0);
  EXPECT_EQ(hb, 1);
  EXPECT_EQ(pool.Lookup(ha), a);
  EXPECT_EQ(pool.Lookup(-1), nullptr);
  EXPECT_EQ(pool.Lookup(2), nullptr);
  a->pendingFiles.push_back(Q_DuplicateString("x.txt"));  // freed with the record
  a->returnedNames.Insert("x.txt");
  ASSERT_EQ(pool.Claim(ha), a);
  EXPECT_EQ(pool.Claim(ha), nullptr);  // a second end finds nothing
  pool.Release(ha, a);
  EXPECT_EQ(pool.Lookup(ha), nullptr);
  // Two were taken and one released, so only hb is still open.
  EXPECT_EQ(pool.OpenCount(), 1);
  FindRecord_t* c;
  // The freed handle 0 comes back instead of a new handle 2.
  EXPECT_EQ(pool.Take(&c), ha);  // from the free list, emptied
  EXPECT_TRUE(c->pendingFiles.empty());
  EXPECT_EQ(c->returnedNames.Size(), 0u);
}

// Four threads share one pool for 2000 rounds each, with every record taken, found, claimed and
// released by the same thread.
TEST(FindRecordPool, TakeAndEndOnManyThreadsThreaded) {
  CFindRecordPool pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) {
        FindRecord_t* r;
        const FsFindHandle_t h = pool.Take(&r);
        ASSERT_NE(h, FS_INVALID_FIND_HANDLE);
        r->returnedNames.Insert("name");
        // Must hold while other threads take and release records of their own.
        ASSERT_EQ(pool.Lookup(h), r);
        ASSERT_EQ(pool.Claim(h), r);
        pool.Release(h, r);
      }
    });
  }
  // All threads must finish before the count is read, and before the pool they refer to is
  // destroyed.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(pool.OpenCount(), 0);
}

}  // namespace
