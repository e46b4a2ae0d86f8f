// Packed stores used from several threads at once, directly and through the file
// system's search paths, and mounted stores read through the core's handles.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "qpk_test_util.h"
#include "qpkwriter.h"
#include "rung1/strtools.h"
#include "stdio/filesystem_stdio.h"

using namespace qpk_test;

namespace {

constexpr int kFiles = 96;
constexpr int kThreads = 8;

// Spreads the files over five directories by i % 5. With 96 files dir0 gets 20 and the others 19,
// which the listing test counts on.
std::string FileName(int i) { return "dir" + std::to_string(i % 5) + "/file" + std::to_string(i) + ".bin"; }
std::string FileData(int i) {
  // The content depends on i alone, so every thread can rebuild the expected bytes without sharing
  // them. Sizes run from 1 byte, for file 0, to at most 300 KiB; no file is empty, so taking a
  // random position modulo the size is valid.
  return PatternBytes(static_cast<size_t>(1 + (i * 7919) % (300 * 1024)), static_cast<unsigned>(i + 1));
}

// A store of kFiles files over archives of 1 MiB, with 100 preload bytes each.
void WriteStore(const std::string& base) {
  CQpkWriter writer;
  std::string error;
  // A failed ASSERT leaves just this function, which must return void for that. As it is called
  // from SetUp, the fatal failure still keeps the test body from running.
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(writer.AddData(FileName(i), FileData(i), &error)) << error;
  QpkWriterOptions options;
  options.maxArchiveSize = 1 << 20;
  options.preloadBytes = 100;
  QpkWriteResult result;
  ASSERT_TRUE(writer.Write(base, options, &result, &error)) << error;
  ASSERT_GT(result.archives.size(), 4u);  // more archives than the cache has blocks
}

// Reads random ranges of random files in random pieces; returns the mismatches.
int ReadRandomly(CPackedStore& store, unsigned seed, int rounds) {
  // Generator, buffer and handles belong to the call, so threads that run this at once share
  // nothing but the store. A fixed seed repeats the same sequence of requests.
  std::mt19937 rng(seed);
  int mismatches = 0;
  std::vector<char> buf(256 * 1024);
  for (int r = 0; r < rounds; ++r) {
    const int i = static_cast<int>(rng() % kFiles);
    const std::string data = FileData(i);
    PackedStoreFileHandle_t h = store.LookupEntry(FileName(i).c_str());
    if (h.archiveIndex == -1) {
      ++mismatches;
      continue;
    }
    h.position = static_cast<uint32_t>(rng() % data.size());
    const int count = 1 + static_cast<int>(rng() % buf.size());
    const int n = store.ReadEntry(h, buf.data(), count);
    // ReadEntry has already moved the position by n, so the bytes available at the start are size
    // - position + n. For a file of 1000 read from 900 with count 300, n is 100 and the position
    // 1000, giving min(300, 100) = 100.
    const size_t want = std::min<size_t>(static_cast<size_t>(count), data.size() - h.position + static_cast<size_t>(n));
    if (static_cast<size_t>(n) != want || memcmp(buf.data(), data.data() + (h.position - n), static_cast<size_t>(n)) != 0)
      ++mismatches;
  }
  return mismatches;
}

class PackedStoreThreaded : public ::testing::Test {
 protected:
  void SetUp() override { WriteStore(m_dir / "pak01"); }
  TempDir m_dir;
  CStdioBaseFileSystem m_baseFs;
};

TEST_F(PackedStoreThreaded, ConcurrentReadsAreExact) {
  CPackedStore store((m_dir / "pak01").c_str(), &m_baseFs);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { mismatches += ReadRandomly(store, static_cast<unsigned>(t + 1), 150); });
  // All threads must be joined before the count is read and before the store, which they use by
  // reference, goes out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The limit of four blocks has to hold under contention too, with eight threads reading from
  // more archives than that.
  EXPECT_LE(store.ReadCache().SlotsInUse(), 4);
}

TEST_F(PackedStoreThreaded, ConcurrentListingsBuildOneIndex) {
  // The store is new and has not been listed, so the first listings all come from the threads and
  // compete with each other.
  CPackedStore store((m_dir / "pak01").c_str(), &m_baseFs);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      NameList dirs, files;
      store.ListEverything(dirs.names, files.names, true);
      if (files.names.size() != kFiles || dirs.names.size() != 5) ++wrong;
      NameList d2, f2;
      store.ListMatching("dir3/*.bin", d2.names, f2.names, true);
      // Counts the i with i % 5 == 3: 96 / 5 gives 19 full rounds, and the remainder of 1 does not
      // reach directory 3, so 19 files are expected.
      if (f2.names.size() != kFiles / 5 + (kFiles % 5 > 3)) ++wrong;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Opens, reads, seeks and closes through the file system with the store mounted
// as a search path.
TEST_F(PackedStoreThreaded, ThroughTheFileSystem) {
  CFileSystem_Stdio& fs = TheFileSystem();
  ASSERT_EQ(fs.StartUp(), 1);
  // The store is mounted before any thread starts; the threads then only open, use and close
  // handles of their own.
  fs.InsertSearchPath((m_dir / "pak01_dir.qpk").c_str(), "GAME", PATH_ADD_TO_TAIL);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 11));
      std::vector<char> buf(64 * 1024);
      for (int r = 0; r < 60; ++r) {
        const int i = static_cast<int>(rng() % kFiles);
        const std::string data = FileData(i);
        FsFileHandle_t f = fs.Open(FileName(i).c_str(), "rb", "GAME");
        // The null check comes first because Size needs an open handle. A file of the wrong size
        // is still closed before the next round.
        if (!f || fs.Size(f) != data.size()) {
          ++mismatches;
          if (f) fs.Close(f);
          continue;
        }
        const unsigned at = static_cast<unsigned>(rng() % data.size());
        fs.Seek(f, static_cast<int>(at), FILESYSTEM_SEEK_HEAD);
        const int n = fs.Read(buf.data(), static_cast<int>(buf.size()), f);
        // The position is below the size, so at least one byte is expected; near the end the read
        // is cut to what remains.
        const size_t want = std::min(buf.size(), data.size() - at);
        if (static_cast<size_t>(n) != want || memcmp(buf.data(), data.data() + at, want) != 0 || fs.Tell(f) != at + want)
          ++mismatches;
        fs.Close(f);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The file system object is shared by the tests of this program, so it is shut down after the
  // last thread has ended.
  fs.Terminate();
}

class PackedStoreMounted : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteStore(m_dir / "pak01");
    ASSERT_EQ(m_fs.StartUp(), 1);
  }
  // Shuts down the shared file system after each test, so the next one can start it afresh.
  void TearDown() override { m_fs.Terminate(); }
  TempDir m_dir;
  CFileSystem_Stdio& m_fs = TheFileSystem();
};

TEST_F(PackedStoreMounted, HandlesReadSeekAndTell) {
  m_fs.InsertSearchPath((m_dir / "pak01.qpk").c_str(), "GAME", PATH_ADD_TO_TAIL);
  const std::string data = FileData(7);
  FsFileHandle_t f = m_fs.Open(FileName(7).c_str(), "rb", "GAME");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(m_fs.Size(f), data.size());
  char buf[150];
  ASSERT_EQ(m_fs.Read(buf, 150, f), 150);  // 100 preload bytes, then archive bytes
  EXPECT_EQ(std::string(buf, 150), data.substr(0, 150));
  // File 7 has 55434 bytes. The seek lands on 55423, which leaves 11 bytes to read and not 10.
  m_fs.Seek(f, -10, FILESYSTEM_SEEK_TAIL);
  EXPECT_EQ(m_fs.Tell(f), data.size() - 11);  // the core's seek: size - 1 + offset
  ASSERT_EQ(m_fs.Read(buf, 150, f), 11);
  EXPECT_EQ(std::string(buf, 11), data.substr(data.size() - 11));
  EXPECT_EQ(m_fs.Read(buf, 150, f), 0);
  m_fs.Close(f);
  EXPECT_EQ(m_fs.Open("dir0/missing.bin", "rb", "GAME"), nullptr);

  // The store by its full path: fullPath, '\\', then the relative name.
  char full[512];
  Q_MakeAbsolutePath(full, sizeof(full), (m_dir / "pak01.qpk").c_str(), nullptr);
  const std::string inner = std::string(full) + "\\" + FileName(3);
  // No path ID is passed: the store is picked out by the full path in front of the file name.
  f = m_fs.Open(inner.c_str(), "rb", nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(m_fs.Size(f), FileData(3).size());
  m_fs.Close(f);
}

TEST_F(PackedStoreMounted, EmptyOrMissingStoresMountNothing) {
  m_fs.InsertSearchPath((m_dir / "nothing.qpk").c_str(), "GAME", PATH_ADD_TO_TAIL);
  // With a null buffer of size 0 just the return value matters; it is 1 when nothing is mounted
  // under the path ID.
  EXPECT_EQ(m_fs.BuildSearchPathString("GAME", true, nullptr, 0), 1);
  m_fs.InsertSearchPath((m_dir / "pak01").c_str(), "GAME", PATH_ADD_TO_TAIL);  // no ".qpk": not a store
  m_fs.InsertSearchPath((m_dir / "pak01_dir.qpk").c_str(), "GAME", PATH_ADD_TO_TAIL);
  std::string paths(1024, '\0');
  m_fs.BuildSearchPathString("GAME", true, paths.data(), static_cast<int>(paths.size()));
  char full[512];
  Q_MakeAbsolutePath(full, sizeof(full), (m_dir / "pak01.qpk").c_str(), nullptr);
  // The store was added by its "_dir" name but is listed under the full path ending in
  // "pak01.qpk".
  EXPECT_NE(paths.find(full), std::string::npos) << paths.c_str();
}

}  // namespace
