// Many threads resolving, opening, reading and listing at once, while files come
// and go. Suites named "Threaded" also run under ThreadSanitizer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "backend_test_util.h"

using namespace backend_test;

namespace {

// Worker threads run lookups, opens, reads and listings against a temporary directory and count
// wrong answers in an atomic counter, which the main thread checks once it has joined them. In the
// published-changes scenario one writer creates, renames and deletes files, then raises counters
// that tell the readers what must already be visible. The other scenarios build their tree before
// any worker starts and vary thread lifetime, nested batches, buffering mode or directory listing
// instead. Settings changed through free functions are put back on teardown, before the base
// fixture's own teardown runs.
class BackendThreaded : public TempDirTest {
 protected:
  // Both settings are made through free functions, not kept in the fixture, so without this a
  // later test in the same process could run with unbuffered reads or without notification.
  void TearDown() override {
    BackendOverrideUnbufferedIoSwitch(false);
    PlatformConfigureNameIndex(PlatformNameIndexOptions());
    TempDirTest::TearDown();
  }
};

// What one thread publishes (with release) has happened before any lookup that
// starts after another thread sees it (with acquire): such lookups must agree.
void RunPublishedChangesAreSeen(const std::string& dir, int readers, int steps) {
  // Written before any reader starts, so each reader iteration may demand it. The readers ask for
  // stable.txt, so the lookup must also match across letter case.
  for (int d = 0; d < 4; ++d) WriteFile(dir + "/Dir" + std::to_string(d) + "/Stable.TXT", "s");
  const std::string core = CoreForm(dir);
  // Writer and readers derive the same path from the index alone: k = 6 gives /Dir2/A6.Txt. The
  // writer uses the plain spelling, the readers the CoreForm one.
  auto nameA = [&](int k, bool coreForm) {
    const std::string rel = "/Dir" + std::to_string(k % 4) + "/A" + std::to_string(k) + ".Txt";
    return coreForm ? CoreForm(dir + rel) : dir + rel;
  };
  auto nameB = [&](int k, bool coreForm) {
    const std::string rel = "/Dir" + std::to_string(k % 4) + "/B" + std::to_string(k) + ".Txt";
    return coreForm ? CoreForm(dir + rel) : dir + rel;
  };

  // C: a directory with a file, renamed once its name was looked up everywhere.
  auto dirC = [&](int k, const char* prefix, bool coreForm) {
    // The prefix alone tells the name before the rename from the one after it, and both stay in
    // the same parent: k = 5 goes from Dir1/Moving5 to Dir1/Moved5.
    const std::string rel = "/Dir" + std::to_string(k % 4) + "/" + prefix + std::to_string(k);
    return coreForm ? CoreForm(dir + rel) : dir + rel;
  };

  // The four directories as search directories: a probe of all of them never
  // passes over the one that holds a name.
  std::vector<std::string> searchTexts;
  for (int d = 0; d < 4; ++d) searchTexts.push_back(core + "\\dir" + std::to_string(d) + "\\");
  // These pointers borrow the strings' storage, so searchTexts must be complete before they are
  // taken and stay unchanged until the readers are joined.
  const char* searchDirs[4] = {searchTexts[0].c_str(), searchTexts[1].c_str(), searchTexts[2].c_str(),
                               searchTexts[3].c_str()};

  // Each counter is a count of finished steps, so every index below it is settled: createdA = 3
  // promises A0 to A2, and removedB = 3 promises that B0 to B2 are gone.
  std::atomic<int> createdA{0}, removedB{0}, renamedC{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t) {
    threads.emplace_back([&, t] {
      // A different start value per thread makes the readers pick different indexes. The
      // arithmetic is unsigned, so its wraparound is well defined.
      unsigned x = 12345u + static_cast<unsigned>(t) * 7919u;
      while (!done.load(std::memory_order_acquire)) {
        x = x * 1103515245u + 12345u;
        // Loaded before the lookups they justify. The writer may move on meanwhile, but it never
        // undoes a published step, so an older count still gives valid expectations.
        const int rb = removedB.load(std::memory_order_acquire);
        const int a = createdA.load(std::memory_order_acquire);
        const int rc = renamedC.load(std::memory_order_acquire);
        struct stat st;
        // The next directory to move, looked up (and remembered) before its move.
        PlatformStat((dirC(rc, "Moving", true) + "\\inner.txt").c_str(), &st);
        // Nothing has been published at zero, and the modulo below would divide by it.
        if (rc > 0) {
          const int j = static_cast<int>(x % static_cast<unsigned>(rc));
          // The old path must fail and the new one succeed. A remembered directory that outlived
          // the rename would show up here.
          if (PlatformStat((dirC(j, "Moving", true) + "\\inner.txt").c_str(), &st) == 0) failures.fetch_add(1);
          if (PlatformStat((dirC(j, "Moved", true) + "\\inner.txt").c_str(), &st) != 0) failures.fetch_add(1);
          const std::string moved = "moved" + std::to_string(j) + "\\inner.txt";
          // The name lives in directory j % 4, so for j = 6 the results 3 and 4 count as failures:
          // the probe went past directory 2. An earlier index is not counted.
          if (PlatformFirstCandidate(searchDirs, 4, moved.c_str()) > static_cast<size_t>(j % 4)) failures.fetch_add(1);
        }
        if (a > 0) {
          // The low bits of this kind of generator repeat quickly, so the shift draws the index
          // from higher ones.
          const int j = static_cast<int>((x >> 8) % static_cast<unsigned>(a));
          const std::string created = "a" + std::to_string(j) + ".txt";
          if (PlatformFirstCandidate(searchDirs, 4, created.c_str()) > static_cast<size_t>(j % 4)) failures.fetch_add(1);
        }
        if (a > 0 && PlatformStat(nameA(static_cast<int>(x % static_cast<unsigned>(a)), true).c_str(), &st) != 0) {
          failures.fetch_add(1);
        }
        if (rb > 0 && PlatformStat(nameB(static_cast<int>(x % static_cast<unsigned>(rb)), true).c_str(), &st) == 0) {
          failures.fetch_add(1);
        }
        if (PlatformStat((core + "\\dir" + std::to_string(x % 4) + "\\stable.txt").c_str(), &st) != 0) {
          failures.fetch_add(1);
        }
        // No step writes this name, so a success would be a false hit.
        if (PlatformStat((core + "\\dir" + std::to_string(x % 4) + "\\never.txt").c_str(), &st) == 0) {
          failures.fetch_add(1);
        }
        const int fd = PlatformOpen((core + "\\dir" + std::to_string(x % 4) + "\\stable.txt").c_str(), O_RDONLY);
        if (fd < 0) failures.fetch_add(1);
        else close(fd);
      }
    });
  }
  for (int k = 0; k < steps; ++k) {
    WriteFile(dirC(k, "Moving", false) + "/Inner.TXT", "c");
    struct stat st;
    // Looks the directory up under its old name just before the rename, so there is something
    // remembered that the rename has to invalidate, even if no reader came by.
    ASSERT_EQ(PlatformStat((dirC(k, "Moving", true) + "\\inner.txt").c_str(), &st), 0);
    ASSERT_EQ(rename(dirC(k, "Moving", false).c_str(), dirC(k, "Moved", false).c_str()), 0);
    // The store must follow the rename: its release pairs with the readers' acquire, and
    // publishing earlier would make their checks fail for no reason.
    renamedC.store(k + 1, std::memory_order_release);
    WriteFile(nameA(k, false), "a");
    createdA.store(k + 1, std::memory_order_release);
    WriteFile(nameB(k, false), "b");
    // Deletion trails creation by one step. At k = 3, B2 is removed and removedB becomes 3, while
    // B3 still exists.
    if (k > 0) {
      ASSERT_EQ(unlink(nameB(k - 1, false).c_str()), 0);
      removedB.store(k, std::memory_order_release);
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(BackendThreaded, LookupsSeeEveryChangePublishedBeforeThem) { RunPublishedChangesAreSeen(m_dir, 8, 400); }

TEST_F(BackendThreaded, LookupsSeeEveryChangeWithoutNotificationToo) {
  PlatformNameIndexOptions options;
  // With notification off, the same guarantees must hold without it.
  options.useNotification = false;
  PlatformConfigureNameIndex(options);
  RunPublishedChangesAreSeen(m_dir, 4, 100);
}

// Every thread keeps its own lookup memory (remembered directories, probe places,
// its lookup batch), made on its first lookup and freed when it ends. Threads that
// come and go, each interleaving exact and folded spellings, probes and nested
// batches over the same directories, all get the answers of a fresh walk.
TEST_F(BackendThreaded, ShortLivedThreadsEachKeepTheirOwnLookupMemory) {
  std::vector<std::string> searchTexts;
  for (int d = 0; d < 4; ++d) {
    const std::string dir = m_dir + "/Dir" + std::to_string(d);
    // The digit in the contents shows which directory answered. All.txt exists in all four, while
    // each F file exists in just one, which makes its probe result unique.
    WriteFile(dir + "/Sub/All.txt", "a" + std::to_string(d));
    WriteFile(dir + "/Sub/F" + std::to_string(d) + ".txt", "f" + std::to_string(d));
    searchTexts.push_back(CoreForm(dir) + "\\");
  }
  const char* searchDirs[4] = {searchTexts[0].c_str(), searchTexts[1].c_str(), searchTexts[2].c_str(),
                               searchTexts[3].c_str()};
  // The marker keeps a failed open apart from an empty or failed read, which gives "". Inside,
  // ::read is qualified because the plain name means this lambda.
  const auto read = [](const std::string& name) {
    const int fd = PlatformOpen(name.c_str(), O_RDONLY);
    if (fd < 0) return std::string("<missing>");
    char buf[16];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  std::atomic<int> failures{0};
  // Joining in each round ends those threads before new ones start, so 36 threads in all create
  // and drop their lookup memory.
  for (int round = 0; round < 6; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int j = 0; j < 60; ++j) {
          const int k = (t + j) % 4;
          const std::string d = std::to_string(k);
          const std::string exact = m_dir + "/Dir" + d + "/Sub/All.txt";
          const std::string folded = CoreForm(m_dir) + "\\dir" + d + "\\sub\\all.txt";
          if (read(exact) != "a" + d || read(folded) != "a" + d) failures.fetch_add(1);
          const std::string leaf = "sub\\f" + d + ".txt";
          // Stays open until the iteration ends, so the probes and the last read run inside it. On
          // odd iterations a second batch opens and closes within it.
          CPlatformLookupBatch batch;
          if (PlatformFirstCandidate(searchDirs, 4, leaf.c_str()) != static_cast<size_t>(k)) failures.fetch_add(1);
          if (j % 2) {
            CPlatformLookupBatch inner;
            // A result equal to the number of directories means that none holds the name.
            if (PlatformFirstCandidate(searchDirs, 4, "sub\\none.txt") != 4u) failures.fetch_add(1);
          }
          if (read(exact) != "a" + d) failures.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(BackendThreaded, ManyThreadsOpenAndReadTheSameFiles) {
  constexpr int kFiles = 24;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    // Sizes run from 1000 to 179871 bytes, all below the 300000-byte read buffer. Seeding by index
    // makes data from the wrong file show.
    contents.push_back(PatternBytes(1000 + static_cast<size_t>(i) * 7777, static_cast<unsigned>(i)));
    WriteFile(m_dir + "/Pack" + std::to_string(i % 3) + "/File" + std::to_string(i) + ".Bin", contents.back());
  }
  for (bool unbuffered : {false, true}) {
    // Switched only while no workers run: those of the previous pass have been joined.
    BackendOverrideUnbufferedIoSwitch(unbuffered);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::vector<char> buf(300000);
        for (int round = 0; round < 30; ++round) {
          // Thirty consecutive rounds over 24 files take each thread through every file, from a
          // different start: thread 2 begins at file 10.
          const int i = (t * 5 + round) % kFiles;
          const std::string name =
              CoreForm(m_dir + "/Pack" + std::to_string(i % 3) + "/File" + std::to_string(i) + ".Bin");
          int64_t size = -1;
          CStdFilesystemFile* f = BackendOpenFile(name.c_str(), "rb", 0, &size, BackendOptions());
          if (!f || size != static_cast<int64_t>(contents[i].size())) {
            failures.fetch_add(1);
            if (f) BackendCloseFile(f);
            continue;
          }
          // Odd starts exercise the bounce buffer in unbuffered mode.
          const int start = round % 3;
          BackendFseek(f, start, 0);
          const int n = BackendFread(buf.data(), static_cast<int>(buf.size()), static_cast<int>(size) - start, f);
          // The count is compared first, so a negative n never reaches memcmp as a huge size.
          if (n != size - start || memcmp(buf.data(), contents[i].data() + start, static_cast<size_t>(n)) != 0) {
            failures.fetch_add(1);
          }
          BackendCloseFile(f);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << "unbuffered " << unbuffered;
  }
}

TEST_F(BackendThreaded, ConcurrentFindsEachSeeTheWholeDirectory) {
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < 40; ++i) {
    WriteFile(m_dir + "/List/Entry" + std::to_string(i) + ".QMT", "e");
    expected.insert("Entry" + std::to_string(i) + ".QMT");
  }
  // The pattern spells the directory in lower case, yet the expected names keep the case they were
  // created with.
  const std::string pattern = CoreForm(m_dir) + "\\list\\*";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        std::set<std::string> seen;
        FsFindData_t data;
        const intptr_t h = BackendFindFirstFile(pattern.c_str(), &data);
        if (h == FS_INVALID_FIND_HANDLE) {
          failures.fetch_add(1);
          continue;
        }
        // The first call has already filled in an entry, so it is stored before the next one is
        // asked for.
        do seen.insert(data.cFileName);
        while (BackendFindNextFile(h, &data));
        // The close comes first in the condition, so the handle is released even when the names
        // differ.
        if (!BackendFindClose(h) || seen != expected) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
