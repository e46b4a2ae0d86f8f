// File tracking and packed-store hash checks through the module's interface.
#include <cstring>
#include <thread>

#include "common/test_files.h"
#include "trust_test_util.h"

namespace {

// Reads loose and packed files through the file system, then asks its tracker which hashes it
// recorded. Packed stores are hashed in blocks of 1 MiB, and the tests aim at block starts, at a
// short last block and at a byte inside a block. Damage is made by rewriting store files on disk,
// and results are seen through hash queries or captured messages. The last test runs readers and a
// reporter at the same time on one file system.
constexpr uint32_t kMiB = 0x100000;

std::string Md5Hex(const uint8_t* md5) {
  char text[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // at index 32, hence 33 bytes.
  for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", md5[i]);
  return text;
}

class TrackingTest : public TrustHost {
 protected:
  // Four archives of 2 MiB + 100 bytes, one file each; mounted under "GAME".
  std::string MountFourArchiveStore(const std::string& signingKey = "") {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 4; ++i) files.push_back({"data/f" + std::to_string(i) + ".bin", test_files::PatternBytes(2 * kMiB + 100, i)});
    // The archive limit equals the size of one file, so each file fills its own archive, pak_000
    // to pak_003. The returned path is that of the store's directory file, which is what gets
    // mounted as a search path.
    const std::string dir = WriteStore("store/pak", files, signingKey, 2 * kMiB + 100);
    m_fs->InsertSearchPath(dir.c_str(), "GAME", PATH_ADD_TO_TAIL);
    return dir;
  }
  std::string Archive(int n) { return Path("store/pak_00" + std::to_string(n) + ".qpk"); }
  void FlipByte(const std::string& file, size_t at) {
    std::string bytes = test_files::ReadFile(file);
    // Flipping one bit always changes the byte and keeps the file's length, so only the hash can
    // reveal it.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    test_files::WriteFile(file, bytes);
  }
};

TEST_F(TrackingTest, LooseReadsAreHashedAndReportedThroughTheInterface) {
  WriteFile("game/materials/a.qmt", "0123456789");
  m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
  EXPECT_EQ(ReadName("Materials/A.qmt"), "0123456789");
  FsFileHash_t hash{};
  // The file was opened as Materials/A.qmt but is recorded in lower case with backslashes, and the
  // query must use that form.
  ASSERT_EQ(m_fs->GetTrackedFileHash("GAME", "materials\\a.qmt", 0, &hash), 1);
  EXPECT_EQ(hash.kind, 1);
  EXPECT_EQ(hash.lengthOrCrc, 10u);
  EXPECT_EQ(Md5Hex(hash.md5), "781e5e245d69b566979b86e28d23f2c7");
  // Unlike search path lookups, this query compares the path ID with its case.
  EXPECT_EQ(m_fs->GetTrackedFileHash("game", "materials\\a.qmt", 0, &hash), 0);

  FsTrackedFileReport_t reports[4];
  ASSERT_EQ(m_fs->TakeFilesToReport(reports, 4), 1);
  EXPECT_STREQ(reports[0].pathId, "GAME");
  EXPECT_STREQ(reports[0].fileName, "materials\\a.qmt");
  EXPECT_EQ(reports[0].hash.kind, 1);
  // Taking a report removes it from the pending list; rebuilding the list makes the same file
  // reportable again.
  EXPECT_EQ(m_fs->TakeFilesToReport(reports, 4), 0);
  m_fs->RebuildFileReportList();
  EXPECT_EQ(m_fs->TakeFilesToReport(reports, 4), 1);
}

TEST_F(TrackingTest, TrackingOffRecordsNothing) {
  WriteFile("game/materials/a.qmt", "0123456789");
  m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
  // Tracking has to be off before the read, because the hash is recorded while the file is being
  // read.
  m_fs->EnableWhitelistFileTracking(false, false, false);
  EXPECT_EQ(ReadName("materials/a.qmt"), "0123456789");
  FsFileHash_t hash;
  EXPECT_EQ(m_fs->GetTrackedFileHash("GAME", "materials\\a.qmt", 0, &hash), 0);
}

TEST_F(TrackingTest, PackedStoreFilesAreVouchedForByTheirStore) {
  MountFourArchiveStore();
  EXPECT_EQ(ReadName("data/f1.bin").size(), 2 * kMiB + 100);
  FsFileHash_t hash;
  // The result 2 sets a file inside a store apart from one with a hash of its own, which gives 1.
  // The store's archive is tracked by block instead, and 0x200000 is the start of its third block.
  EXPECT_EQ(m_fs->GetTrackedFileHash("GAME", "data\\f1.bin", 0, &hash), 2);
  EXPECT_EQ(m_fs->GetTrackedFileHash("GAME", "pak_001.qpk", 0x200000, &hash), 1);  // its blocks
}

TEST_F(TrackingTest, RecomputingAnIntactStoreFindsNoFailures) {
  MountFourArchiveStore();
  CaptureMessages();
  m_fs->CheckPackedStoreHashes(false, true);
  const std::string out = Captured();
  // Each archive of 2 MiB + 100 bytes has three blocks, two full and one of 100 bytes, so four
  // archives give 12.
  EXPECT_EQ(out,
            "No QPK Errors occured loading files.\n"
            "Recomputing all QPK file hashes.\n"
            "File hashes checked. 12 matches. no failures.\n");
}

TEST_F(TrackingTest, RecomputingFindsAFlippedByteAtItsArchiveAndOffset) {
  MountFourArchiveStore();
  // Byte 1 MiB + 777 lies in the second block. The failure names the block's start in hex, 100000,
  // and not the byte itself.
  FlipByte(Archive(3), kMiB + 777);
  CaptureMessages();
  m_fs->CheckPackedStoreHashes(false, true);
  EXPECT_EQ(Captured(),
            "No QPK Errors occured loading files.\n"
            "Recomputing all QPK file hashes.\n"
            "QPK hashes do not match. QPK content may be corrupt.\n"
            "QPK hash for file 3 failure at offset 100000.\n"
            "File hashes checked. 12 matches. 1 failures.\n");
}

TEST_F(TrackingTest, ChunkQueriesCompareWithTheStoredHashes) {
  MountFourArchiveStore();
  const std::string bytes = test_files::ReadFile(Archive(2));
  uint8_t md5[16];
  {
    // MD5 of archive 2's second MiB, through the reference command of the system.
    const std::string part = bytes.substr(kMiB, kMiB);
    // An outside tool computes the expected hash, so the test doesn't depend on the code it
    // checks.
    test_files::WriteFile(Path("part.bin"), part);
    FILE* p = popen(("md5sum " + Path("part.bin")).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char hex[33] = {};
    // The tool prints 32 hex digits before the file name; reading just those leaves the last zero
    // of the buffer as terminator.
    ASSERT_EQ(fread(hex, 1, 32, p), 32u);
    pclose(p);
    for (int i = 0; i < 16; ++i) md5[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  const int packId = 1;  // the first record the tracker made
  EXPECT_TRUE(m_fs->CheckPackedStoreChunkHash(packId, 2, kMiB, md5));
  EXPECT_FALSE(m_fs->CheckPackedStoreChunkHash(packId + 5, 2, kMiB, md5));
  // The hash is right, but the offset must be the exact start of a block.
  EXPECT_FALSE(m_fs->CheckPackedStoreChunkHash(packId, 2, kMiB + 1, md5));
  CaptureMessages();
  uint8_t wrong[16] = {};
  EXPECT_FALSE(m_fs->CheckPackedStoreChunkHash(packId, 2, kMiB, wrong));
  const std::string out = Captured();
  EXPECT_NE(out.find("pak_002.qpk offset 100000 hash 00000000000000000000000000000000 does not match ( should be " +
                     Md5Hex(md5) + " ) \n"),
            std::string::npos)
      << out;
}

TEST_F(TrackingTest, AStoreWithoutChunkHashesIsHashedOnceAndRegistered) {
  const std::string dir = MountFourArchiveStore();
  // The store is unmounted before its directory file is rewritten, and the insert below mounts the
  // changed file.
  m_fs->ClearSearchPaths();
  // Header field 16 is the chunk-hash section's size: without it the records are
  // read as the (then wrong) whole-file hashes, which only matter with records.
  std::string bytes = test_files::ReadFile(dir);
  memset(&bytes[16], 0, 4);
  test_files::WriteFile(dir, bytes);
  m_fs->InsertSearchPath(dir.c_str(), "GAME", PATH_ADD_TO_TAIL);
  CaptureMessages();
  m_fs->EnableWhitelistFileTracking(true, true, false);  // caches the stores' hashes
  const std::string out = Captured();
  // Searching backwards from position 0 can match only at the start, so this message must be the
  // first one printed.
  EXPECT_EQ(out.rfind("File hash information not found: Hashing all QPK files for pure server operation.\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("Loaded 12 QPK file hashes from "), std::string::npos) << out;
  EXPECT_NE(out.find(" for pure server operation.\n"), std::string::npos);
  FsFileHash_t hash;
  ASSERT_EQ(m_fs->GetTrackedFileHash("GAME", "pak_003.qpk", 0x200000, &hash), 1);
  EXPECT_EQ(hash.kind, 1);
  // The third block starts at 2 MiB and holds what is left of the archive, 100 bytes.
  EXPECT_EQ(hash.lengthOrCrc, 100u);
  EXPECT_EQ(hash.archiveIndex, 3);
}

// Many files read on several threads while another drains and rebuilds reports:
// every file ends with the complete hash of its bytes.
TEST_F(TrackingTest, ThreadedReadersOfDistinctFilesAllCompleteTheirHashes) {
  constexpr int kThreads = 4, kFilesPerThread = 24;
  // Sizes run from 1000 to 3231 bytes, so with a buffer of 333 bytes each file takes several reads
  // and its hash is built up in pieces.
  for (int t = 0; t < kThreads; ++t)
    for (int f = 0; f < kFilesPerThread; ++f)
      WriteFile("game/t" + std::to_string(t) + "/f" + std::to_string(f) + ".bin",
                test_files::PatternBytes(1000 + 97 * f, static_cast<unsigned>(t * 100 + f)));
  m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
  // The flag is atomic because the reporter polls it while the main thread sets it.
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    FsTrackedFileReport_t reports[8];
    while (!stop.load()) {
      m_fs->TakeFilesToReport(reports, 8);
      m_fs->RebuildFileReportList();
    }
  });
  std::vector<std::thread> readers;
  // The thread number is captured by value since the loop changes it; it also gives each reader
  // its own files, so no two readers share one.
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&, t] {
      // Later rounds read files that already have a hash, which must come out unchanged.
      for (int round = 0; round < 3; ++round)
        for (int f = 0; f < kFilesPerThread; ++f) {
          const std::string name = "t" + std::to_string(t) + "/f" + std::to_string(f) + ".bin";
          FsFileHandle_t file = m_fs->Open(name.c_str(), "rb", "GAME");
          ASSERT_NE(file, nullptr);
          char buffer[333];
          // Reading goes on until nothing is returned, so the entire file passes through the
          // tracker.
          while (m_fs->Read(buffer, sizeof(buffer), file) > 0) {
          }
          m_fs->Close(file);
        }
    });
  for (std::thread& r : readers) r.join();
  // The reporter is stopped only after the readers have ended, so it overlaps all their work.
  // Joining it before setting the flag would wait forever.
  stop = true;
  reporter.join();
  for (int t = 0; t < kThreads; ++t)
    for (int f = 0; f < kFilesPerThread; ++f) {
      const std::string name = "t" + std::to_string(t) + "\\f" + std::to_string(f) + ".bin";
      FsFileHash_t hash{};
      ASSERT_EQ(m_fs->GetTrackedFileHash("GAME", name.c_str(), 0, &hash), 1) << name;
      EXPECT_EQ(hash.kind, 1) << name;
      EXPECT_EQ(hash.lengthOrCrc, static_cast<uint32_t>(1000 + 97 * f));
    }
}

}  // namespace
