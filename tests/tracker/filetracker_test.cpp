// The file tracker's records: complete and partial hashes of what was read, the
// access-pattern CRC, record identity, the report list, packed-store block
// records and the MD5 worker.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "packs/packedstore.h"
#include "rung1/checksum_crc.h"
#include "rung1/md5.h"
#include "tracker/filetracker.h"

namespace {

// Backend file objects are only identities to the tracker.
CStdFilesystemFile* FileObject(uintptr_t n) { return reinterpret_cast<CStdFilesystemFile*>(n * 64); }

// Returns the 16 raw digest bytes, not hex text, so that digests can be compared with EXPECT_EQ.
// The length is given because a digest may contain NULs.
std::string Md5Of(const std::string& bytes) {
  uint8_t d[16];
  MD5_ProcessSingleBuffer(bytes.data(), bytes.size(), d);
  return std::string(reinterpret_cast<char*>(d), 16);
}
std::string Md5Field(const FsFileHash_t& h) { return std::string(reinterpret_cast<const char*>(h.md5), 16); }

// Gives each test a fresh tracker. Open ties a file object to a record by name, Read then reaches
// that record through the object alone, and Hash looks it up by name. The number passed to Open
// and Read must therefore match.
class FileTracker : public ::testing::Test {
 protected:
  // Opens "materials\a.qmt" (path ID "GAME") as file object n of the given size.
  void Open(uintptr_t n, int64_t size, const char* name = "materials\\a.qmt") {
    tracker.NoteFileOpened(name, "GAME", 7, FileObject(n), size);
  }
  void Read(uintptr_t n, const std::string& bytes) {
    tracker.NoteRead(bytes.data(), static_cast<int>(bytes.size()), FileObject(n));
  }
  FsFileHash_t Hash(const char* name = "materials\\a.qmt", const char* pathId = "GAME", int subOffset = 0) {
    // The record is zeroed first, so a failed lookup marks the test as failed and returns a blank
    // hash instead of leftover memory.
    FsFileHash_t h{};
    EXPECT_EQ(tracker.GetTrackedFileHash(pathId, name, subOffset, &h), 1);
    return h;
  }

  CFileTracker2 tracker;
  const std::string ten = "0123456789";
};

// The offsets add up: byteCount takes bytes 24 to 31 and archiveIndex 32 to 35, giving 36. In the
// report, the hash at 524 plus its 36 bytes gives 560.
TEST(FileTrackerLayout, HashAndReportRecordsHaveTheirInterfaceSizes) {
  EXPECT_EQ(sizeof(FsFileHash_t), 36u);
  EXPECT_EQ(offsetof(FsFileHash_t, byteCount), 24u);
  EXPECT_EQ(offsetof(FsFileHash_t, archiveIndex), 32u);
  EXPECT_EQ(sizeof(FsTrackedFileReport_t), 560u);
  EXPECT_EQ(offsetof(FsTrackedFileReport_t, subOffset), 520u);
  EXPECT_EQ(offsetof(FsTrackedFileReport_t, hash), 524u);
}

TEST_F(FileTracker, OneWholeReadOrContiguousPiecesComplete) {
  struct Case {
    std::vector<size_t> pieces;
  };
  for (const Case& c : {Case{{10}}, Case{{4, 6}}, Case{{1, 2, 3, 4}}}) {
    // A new tracker for each case, because a record for "a.txt" that is already complete would
    // hide whether these pieces complete it.
    CFileTracker2 t;
    t.NoteFileOpened("a.txt", "GAME", 1, FileObject(1), 10);
    size_t at = 0;
    for (size_t piece : c.pieces) {
      t.NoteRead(ten.data() + at, static_cast<int>(piece), FileObject(1));
      at += piece;
    }
    FsFileHash_t h{};
    ASSERT_EQ(t.GetTrackedFileHash("GAME", "a.txt", 0, &h), 1);
    // Kind 1 is a complete hash and lengthOrCrc then holds the file's length. For kind 2, a
    // partial hash, the same field holds the CRC of the access pattern.
    EXPECT_EQ(h.kind, 1) << c.pieces.size();
    EXPECT_EQ(h.lengthOrCrc, 10u);
    EXPECT_EQ(h.byteCount, 10);
    EXPECT_EQ(Md5Field(h), Md5Of(ten));
  }
}

TEST_F(FileTracker, TheSecondHalfAloneIsPartialWithTheCrcOfItsPositions) {
  Open(1, 10);
  // The seek skips bytes 0 to 4, so the digest covers "56789" alone and reading up to the end does
  // not make the record complete.
  tracker.NoteSeek(FileObject(1), 5, 0);
  Read(1, ten.substr(5));
  const FsFileHash_t h = Hash();
  EXPECT_EQ(h.kind, 2);
  EXPECT_EQ(h.byteCount, 5);
  EXPECT_EQ(Md5Field(h), Md5Of(ten.substr(5)));
  // CRC over: seek offset (8 bytes), origin (4 bytes), then the read's position (8 bytes).
  uint8_t pattern[20] = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(h.lengthOrCrc, CRC32_ProcessSingleBuffer(pattern, sizeof(pattern)));
}

TEST_F(FileTracker, RereadingFromTheStartInPiecesDoesNotCompleteButOneWholeReadDoes) {
  Open(1, 10);
  Read(1, ten.substr(0, 3));
  tracker.NoteSeek(FileObject(1), 0, 0);
  Read(1, ten.substr(0, 5));
  Read(1, ten.substr(5));
  EXPECT_EQ(Hash().kind, 2);  // 13 bytes read for a 10-byte file
  tracker.NoteSeek(FileObject(1), 0, 0);
  // A single read of all 10 bytes from position 0 completes the record whatever was read before
  // it.
  Read(1, ten);
  const FsFileHash_t h = Hash();
  EXPECT_EQ(h.kind, 1);
  EXPECT_EQ(Md5Field(h), Md5Of(ten));  // the digest restarted
  // The digest starts over but the byte count does not: 3 + 5 + 5 + 10 = 23.
  EXPECT_EQ(h.byteCount, 23);

  // Complete records change no more.
  Read(1, "xyz");
  tracker.NoteSeek(FileObject(1), 2, 1);
  const FsFileHash_t after = Hash();
  // Comparing the whole record also shows that byteCount stays 23 although three more bytes were
  // read.
  EXPECT_EQ(memcmp(&after, &h, sizeof(h)), 0);
}

TEST_F(FileTracker, CloseKeepsThePartialHashAndAReopenContinuesIt) {
  Open(1, 10);
  Read(1, ten.substr(0, 4));
  // Closing drops the link from the file object to the record. The record itself stays and can
  // still be looked up by name.
  tracker.NoteClose(FileObject(1));
  const FsFileHash_t closed = Hash();
  EXPECT_EQ(closed.kind, 2);
  EXPECT_EQ(closed.byteCount, 4);
  Read(1, "zz");  // no longer mapped: counted as unknown
  EXPECT_EQ(tracker.UnknownReads(), 1u);

  // A different file object with the same name and path ID leads back to the old record, so the
  // counts add up to 4 + 4 = 8.
  Open(2, 10);
  Read(2, ten.substr(0, 4));  // from position 0 again: into the same running digest
  const FsFileHash_t h = Hash();
  EXPECT_EQ(h.kind, 2);
  EXPECT_EQ(h.byteCount, 8);
  EXPECT_EQ(Md5Field(h), Md5Of(ten.substr(0, 4) + ten.substr(0, 4)));
}

TEST_F(FileTracker, SpellingsOfOneNameShareARecordAndLookupsTakeTheTextAsGiven) {
  // Case, slash direction and "." or ".." parts are all evened out when a file is opened, and the
  // path ID's case too. The three objects feed one record, 3 * 4 = 12 bytes.
  tracker.NoteFileOpened("Materials/A.qmt", "game", 1, FileObject(1), 10);
  tracker.NoteFileOpened("materials\\a.QMT", "game", 1, FileObject(2), 10);
  tracker.NoteFileOpened("materials/./x/../A.qmt", "GAME", 1, FileObject(3), 10);
  Read(1, ten.substr(0, 4));
  Read(2, ten.substr(0, 4));
  Read(3, ten.substr(0, 4));
  EXPECT_EQ(Hash().byteCount, 12);
  FsFileHash_t h;
  // Lookups do no such clean-up. They find the record only under its stored spelling, "GAME" and
  // lower case with backslashes.
  EXPECT_EQ(tracker.GetTrackedFileHash("game", "materials\\a.qmt", 0, &h), 0);
  EXPECT_EQ(tracker.GetTrackedFileHash("GAME", "Materials/A.qmt", 0, &h), 0);

  FsTrackedFileReport_t reports[4];
  ASSERT_EQ(tracker.TakeFilesToReport(reports, 4), 1);
  EXPECT_STREQ(reports[0].fileName, "materials\\a.qmt");
  EXPECT_STREQ(reports[0].pathId, "GAME");
}

TEST_F(FileTracker, ANeverReadFileAtTheFrontRotatesToTheBack) {
  Open(1, 10, "first.txt");
  Open(2, 10, "second.txt");
  Read(2, ten);
  FsTrackedFileReport_t reports[4];
  // Meeting a record without data ends the call, even though second.txt behind it is ready. That
  // is why the next call, with the same arguments, returns one report.
  EXPECT_EQ(tracker.TakeFilesToReport(reports, 4), 0);  // first.txt went to the back
  ASSERT_EQ(tracker.TakeFilesToReport(reports, 4), 1);
  EXPECT_STREQ(reports[0].fileName, "second.txt");
  EXPECT_EQ(reports[0].hash.kind, 1);
  EXPECT_EQ(tracker.TakeFilesToReport(reports, 4), 0);  // first.txt still has nothing to tell

  // Only second.txt has data at this moment, so it is listed first. The read of first.txt comes
  // after the rebuild but before the reports are taken, so it is reported as well.
  tracker.RebuildFileReportList();  // lists every record again, those with data first
  Read(1, ten.substr(0, 1));
  ASSERT_EQ(tracker.TakeFilesToReport(reports, 4), 2);
  EXPECT_STREQ(reports[0].fileName, "second.txt");
  EXPECT_STREQ(reports[1].fileName, "first.txt");
  EXPECT_EQ(reports[1].hash.kind, 2);
}

TEST_F(FileTracker, APackedStoreFileOfOneAndAHalfMiBMakesThreeBlockRecords) {
  CPackedStore store;  // names its archives "_nnn.qpk"
  const int packId = tracker.RegisterPackedStore("c:\\game\\pak01.qpk", "GAME");
  EXPECT_EQ(packId, 1);
  store.SetPackId(packId);
  PackedStoreFileHandle_t handle;
  // The data runs from 0xF0000 to 0xF0000 + 0x180000 = 0x270000. It starts 64 KiB before a 1 MiB
  // boundary, so it touches the blocks at 0, 0x100000 and 0x200000, three rather than two.
  handle.archiveIndex = 2;
  handle.offset = 0xF0000;
  handle.size = 0x180000;
  handle.store = &store;
  tracker.NotePackedStoreFileOpened("maps/town.bsp", "GAME", 3, handle);

  FsFileHash_t h;
  EXPECT_EQ(tracker.GetTrackedFileHash("GAME", "maps\\town.bsp", 0, &h), 2);  // the store vouches for it
  for (int offset : {0, 0x100000, 0x200000}) {
    EXPECT_EQ(tracker.GetTrackedFileHash("GAME", "_002.qpk", offset, &h), 1) << offset;
    // Opening the file creates the block records, but they stay partial until a hash is supplied
    // for them.
    EXPECT_EQ(h.kind, 2);
  }
  // The data ends at 0x270000, so no record was made for the block at 0x300000.
  EXPECT_EQ(tracker.GetTrackedFileHash("GAME", "_002.qpk", 0x300000, &h), 0);

  // Stored chunk hashes complete the block records; the worker hashes submitted blocks.
  const uint8_t md5[16] = {1, 2, 3};
  // The given digest is stored as it is, with nothing read or hashed here, and the record becomes
  // complete.
  tracker.AddPackedStoreBlockHash(&store, packId, 2, 0x100000, 0x100000, md5);
  ASSERT_EQ(tracker.GetTrackedFileHash("GAME", "_002.qpk", 0x100000, &h), 1);
  EXPECT_EQ(h.kind, 1);
  EXPECT_EQ(h.packId, packId);
  EXPECT_EQ(h.archiveIndex, 2);
  EXPECT_EQ(memcmp(h.md5, md5, 16), 0);

  const std::string block(4096, 'b');
  EXPECT_EQ(tracker.SubmitBlockHash(block.data(), 4096, packId, 2, 0x400000), 0);  // not a known block
  // A request number above 0 identifies the pending hash, while 0 means that the block was not
  // accepted.
  const int request = tracker.SubmitBlockHash(block.data(), 4096, packId, 2, 0x200000);
  ASSERT_GT(request, 0);
  uint8_t digest[16];
  // A successful wait hands over the digest and gives up the request, so its number must not be
  // used again.
  EXPECT_TRUE(tracker.WaitForBlockHash(request, digest));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), Md5Of(block));
  EXPECT_FALSE(tracker.PollBlockHash(request, digest));  // the slot was freed
  ASSERT_EQ(tracker.GetTrackedFileHash("GAME", "_002.qpk", 0x200000, &h), 1);
  EXPECT_EQ(h.kind, 1);
  EXPECT_EQ(Md5Field(h), Md5Of(block));

  // Block records are always reported, at the front once rebuilt.
  tracker.RebuildFileReportList();
  FsTrackedFileReport_t reports[8];
  const int n = tracker.TakeFilesToReport(reports, 8);
  ASSERT_GE(n, 2);
  EXPECT_STREQ(reports[0].fileName, "_002.qpk");
  tracker.StopWorker();
  // The block is a known one, so the 0 comes from the stopped worker.
  EXPECT_EQ(tracker.SubmitBlockHash(block.data(), 4096, packId, 2, 0x200000), 0);
}

TEST_F(FileTracker, RefusedAndForgottenSourcesForTheReloadList) {
  // The file was never opened, yet the refusal alone is enough to have it collected as a source.
  tracker.NoteRefusedFile("Materials/A.qmt", "GAME", 5);
  Open(1, 10, "materials\\b.qmt");
  std::vector<CFileTracker2::SourceOfRecord> sources = tracker.CollectSourcesForReload();
  ASSERT_EQ(sources.size(), 2u);
  int refused = 0;
  for (const auto& s : sources) refused += s.wasRefused;
  EXPECT_EQ(refused, 1);
  // Here the spelling is evened out as for opening: this matches the record opened as
  // "materials\b.qmt" in "GAME".
  tracker.ForgetFileSource("MATERIALS/B.QMT", "game");
  sources = tracker.CollectSourcesForReload();
  EXPECT_TRUE(sources.empty());  // the refusal mark was cleared when collected
}

}  // namespace

namespace {

// Several threads submit blocks and wait for their digests while others read
// tracked files: every digest is right and every block record completes.
TEST(FileTrackerThreaded, BlockHashesAndReadsFromSeveralThreads) {
  CFileTracker2 tracker;
  CPackedStore store;
  const int packId = tracker.RegisterPackedStore("pak.qpk", "GAME");
  store.SetPackId(packId);
  constexpr int kThreads = 4, kBlocks = 16;
  PackedStoreFileHandle_t handle;
  handle.archiveIndex = 0;
  handle.offset = 0;
  // One byte short of 16 MiB keeps the last byte inside block 15, so exactly kBlocks records
  // exist.
  handle.size = kBlocks * 0x100000 - 1;
  handle.store = &store;
  tracker.NotePackedStoreFileOpened("big.bin", "GAME", 1, handle);

  std::vector<std::thread> threads;
  // Shared by the hashing threads, so it is atomic. It is checked once they have all been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string block(8192, static_cast<char>('a' + t));
      // Steps of kThreads keep the blocks apart: thread 1 takes 1, 5, 9 and 13. No two threads
      // submit the same block, and each fills its blocks with its own letter, so a mixed-up digest
      // would be noticed.
      for (int b = t; b < kBlocks; b += kThreads) {
        const int request = tracker.SubmitBlockHash(block.data(), 8192, packId, 0, b * 0x100000);
        uint8_t digest[16];
        if (request == 0 || !tracker.WaitForBlockHash(request, digest) ||
            std::string(reinterpret_cast<char*>(digest), 16) != Md5Of(block))
          ++wrong;
      }
      auto* file = FileObject(100 + static_cast<uintptr_t>(t));
      const std::string bytes(4000, static_cast<char>(t));
      tracker.NoteFileOpened(("f" + std::to_string(t)).c_str(), "GAME", 1, file, 4000);
      // Four reads in a row cover 0 to 3999, which completes the 4000-byte file before it is
      // closed.
      for (int i = 0; i < 4; ++i) tracker.NoteRead(bytes.data() + i * 1000, 1000, file);
      tracker.NoteClose(file);
    });
  }
  // Rebuilds and drains the report list while records are changing. What it gets depends on
  // timing, so the reports are not checked.
  threads.emplace_back([&] {
    FsTrackedFileReport_t reports[4];
    for (int i = 0; i < 200; ++i) {
      tracker.RebuildFileReportList();
      tracker.TakeFilesToReport(reports, 4);
    }
  });
  // The final checks need every thread finished, as they expect all block and file records to be
  // complete.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int b = 0; b < kBlocks; ++b) {
    FsFileHash_t h;
    ASSERT_EQ(tracker.GetTrackedFileHash("GAME", "_000.qpk", b * 0x100000, &h), 1);
    EXPECT_EQ(h.kind, 1) << b;
  }
  for (int t = 0; t < kThreads; ++t) {
    FsFileHash_t h;
    ASSERT_EQ(tracker.GetTrackedFileHash("GAME", ("f" + std::to_string(t)).c_str(), 0, &h), 1);
    EXPECT_EQ(h.kind, 1);
    EXPECT_EQ(Md5Field(h), Md5Of(std::string(4000, static_cast<char>(t))));
  }
}

}  // namespace
