// Several threads reading different entries of one zip pack at once, while the
// preload section comes and goes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "packs/zippackfile.h"
#include "stdio/filesystem_stdio.h"
#include "zip_test_util.h"

using namespace zip_test;

namespace {

class ZipPackThreaded : public ::testing::Test {
 protected:
  void SetUp() override { m_fs.StartUp(); }
  void TearDown() override { m_fs.Terminate(); }
  CFileSystem_Stdio& m_fs = TheFileSystem();
  TempDir m_dir;
};

constexpr int kThreads = 4;
constexpr int kEntriesPerThread = 8;

std::string EntryName(int thread, int entry) {
  return "t" + std::to_string(thread) + "/e" + std::to_string(entry) + ".bin";
}
std::string EntryData(int thread, int entry) {
  // Size and seed both depend on thread and entry, so bytes from a wrong entry cannot pass as
  // right. Entries stay below 100, which keeps the seeds distinct. Sizes run from 1000 to 1000 +
  // 6979 + 393 = 8372.
  return PatternBytes(static_cast<size_t>(1000 + 997 * entry + 131 * thread), static_cast<unsigned>(thread * 100 + entry));
}

// Reads every entry of its own `thread` in pieces (leading reads hit the preload
// section when it is loaded) and counts mismatches.
int ReadOwnEntries(CFileSystem_Stdio& fs, int thread, int rounds) {
  int mismatches = 0;
  std::vector<char> buffer(16384);
  for (int round = 0; round < rounds; ++round) {
    for (int e = 0; e < kEntriesPerThread; ++e) {
      FsFileHandle_t file = fs.Open(EntryName(thread, e).c_str(), "rb", "GAME");
      // Failures are counted instead of asserted, so a reader goes on to its other entries and the
      // test checks one total at the end.
      if (!file) {
        ++mismatches;
        continue;
      }
      std::string got;
      // Pieces are 16 to 598 bytes and change with the round, so over seven rounds an entry is
      // read in every size. Some reads stay inside the preloaded 64 or 300 bytes, others cross
      // their end.
      const int piece = 16 + 97 * ((round + e) % 7);
      for (;;) {
        const int n = fs.Read(buffer.data(), piece, file);
        if (n <= 0) break;
        got.append(buffer.data(), static_cast<size_t>(n));
      }
      fs.Close(file);
      if (got != EntryData(thread, e)) ++mismatches;
    }
  }
  return mismatches;
}

TEST_F(ZipPackThreaded, FourThreadsReadTheirOwnEntriesOfOnePack) {
  ZipLayout layout;
  std::vector<PreloadItem> preload;
  for (int t = 0; t < kThreads; ++t) {
    for (int e = 0; e < kEntriesPerThread; ++e) {
      ZipEntryLayout entry;
      entry.name = EntryName(t, e);
      entry.data = EntryData(t, e);
      layout.entries.push_back(entry);
      const uint32_t record = static_cast<uint32_t>(layout.entries.size());  // the preload section is record 0
      // Entries 1, 4 and 7 preload 64 raw bytes, 2 and 5 preload 300 bytes as an LZMA block, and
      // 0, 3 and 6 have nothing preloaded.
      if (e % 3 == 1) preload.push_back({record, entry.data.substr(0, 64)});
      if (e % 3 == 2) preload.push_back({record, LzmaBlock(entry.data.substr(0, 300))});
    }
  }
  m_dir.Write("shared.zip", BuildZip(WithPreload(layout, preload)));
  ASSERT_TRUE(m_fs.MountZipFile(m_dir.File("shared.zip").c_str(), "GAME"));
  CPackFile* pack = nullptr;
  for (const CSearchPathEntry& entry : m_fs.SnapshotSearchPaths()) pack = entry.Pack();
  ASSERT_NE(pack, nullptr);

  std::atomic<bool> stop{false};
  // Drops and reloads the section while reads are running, so a read may meet it in either state
  // and must deliver the same bytes.
  std::thread toggler([&] {
    while (!stop.load()) {
      pack->DiscardPreload();
      std::this_thread::yield();
      pack->LoadPreload();
    }
  });
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&, t] { mismatches += ReadOwnEntries(m_fs, t, 40); });
  for (std::thread& reader : readers) reader.join();
  // Set only after the readers have finished, so the toggling covers all their reads. The toggler
  // uses the raw pack pointer and must be joined before TearDown takes the pack away.
  stop = true;
  toggler.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(pack->m_openFileCount, 0);
}

}  // namespace
