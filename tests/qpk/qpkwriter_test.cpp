// Stores written by the writer: every layout reads back byte-exact through the
// reader, carries correct CRCs and hash sections, and lists what went in.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "qpk_test_util.h"
#include "qpkwriter.h"
#include "rung1/md5.h"

using namespace qpk_test;

namespace {

const uint32_t kMiB = 0x100000;

// Source tree: names as on disk -> contents. Upper-case names are stored lower case.
std::map<std::string, std::string> SampleFiles() {
  // Sizes sit on the edges the layouts care about: 4095 and 4097 around the 4096-byte embedding
  // limit, exactly 1 MiB, a file larger than the smallest archive limit, and an empty one. The
  // names cover files in the root, no extension, two dots, upper case, and a file a/b.txt beside a
  // directory a/b.
  return {
      {"readme.txt", "hello"},
      {"Makefile", PatternBytes(700, 1)},
      {"empty.dat", ""},
      {"materials/brick.qmt", PatternBytes(4095, 2)},
      {"materials/Brick2.QMT", PatternBytes(4097, 3)},
      {"materials/walls/big.bin", PatternBytes(3 * kMiB + 17, 4)},
      {"materials/walls/exact.bin", PatternBytes(kMiB, 5)},
      {"a/b.txt", "b"},
      {"a/b/c.txt", PatternBytes(kMiB / 2 + 1, 6)},
      {"a/c.txt", PatternBytes(33, 7)},
      {"sound/x.tar.gz", PatternBytes(1500, 8)},
  };
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Layout {
  const char* name;
  QpkWriterOptions options;
};

// Each entry changes only the options that its name is about and leaves the others at their
// defaults.
std::vector<Layout> Layouts() {
  std::vector<Layout> l(5);
  l[0].name = "archives of 1 MiB";
  l[0].options.maxArchiveSize = kMiB;
  l[1].name = "archives with 16 preload bytes";
  l[1].options.maxArchiveSize = 2 * kMiB;
  l[1].options.preloadBytes = 16;
  l[2].name = "single file";
  l[2].options.singleFile = true;
  l[2].options.preloadBytes = 5;
  l[3].name = "small files in the directory file";
  l[3].options.embedMaxBytes = 4096;
  l[3].options.preloadBytes = 1;
  l[4].name = "one archive, preload 65535";
  // 65535 is the largest value the 16-bit preload size can hold. The smaller samples then fit
  // entirely in the directory, while files such as the 1 MiB one still have a remainder elsewhere.
  l[4].options.preloadBytes = 65535;
  return l;
}

// Source and output live in separate directories, so a listing of the output shows store files and
// nothing else. Tests that need other contents add to the source or feed a writer of their own.
class QpkWriterStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, data] : SampleFiles()) WriteFile(m_src / name, data);
  }
  std::string Base() const { return m_out / "pak01"; }
  // An ASSERT here leaves only Pack, not the calling test, which goes on with whatever the result
  // holds. ASSERT macros also need a function that returns void, so the result comes back through
  // the pointer.
  void Pack(const QpkWriterOptions& options, QpkWriteResult* result) {
    CQpkWriter writer;
    std::vector<std::string> skipped;
    std::string error;
    ASSERT_TRUE(writer.AddDirectory(m_src.Path(), &skipped, &error)) << error;
    EXPECT_TRUE(skipped.empty());
    ASSERT_TRUE(writer.Write(Base(), options, result, &error)) << error;
  }

  TempDir m_src, m_out;
  CStdioBaseFileSystem m_fs;
};

// All layouts are written to the same base name without clearing the output between them. Each
// write therefore also has to remove what the layout before it left, including the change from
// numbered archives to a single file and back.
TEST_F(QpkWriterStore, EveryLayoutReadsBackExactly) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    QpkWriteResult result;
    Pack(layout.options, &result);
    EXPECT_EQ(result.fileCount, SampleFiles().size());
    EXPECT_EQ(result.directoryFile, Base() + (layout.options.singleFile ? ".qpk" : "_dir.qpk"));
    // Only the new store's files remain.
    std::vector<std::string> expectedFiles{result.directoryFile};
    expectedFiles.insert(expectedFiles.end(), result.archives.begin(), result.archives.end());
    std::vector<std::string> present;
    for (const auto& e : std::filesystem::directory_iterator(m_out.Path())) present.push_back(e.path().string());
    // A directory iterator gives entries in no fixed order, so both lists are sorted before they
    // are compared.
    std::sort(present.begin(), present.end());
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(present, expectedFiles);

    CPackedStore store(Base().c_str(), &m_fs);
    ASSERT_FALSE(store.IsEmpty());
    EXPECT_EQ(store.HasDirectoryFile(), !layout.options.singleFile);
    for (const auto& [name, data] : SampleFiles()) {
      SCOPED_TRACE(name);
      PackedStoreFileHandle_t h = store.LookupEntry(name.c_str());
      ASSERT_NE(h.archiveIndex, -1);
      EXPECT_EQ(h.size, data.size());
      // A file shorter than the preload limit is preloaded whole: "b" with a limit of 16 gives 1,
      // and the empty file gives 0.
      EXPECT_EQ(h.preloadSize, std::min<size_t>(layout.options.preloadBytes, data.size()));
      EXPECT_EQ(QpkLoadU32(h.entry), Crc(data));
      // With nothing left over for a numbered archive, the entry carries index 0x7FFF. The
      // 700-byte Makefile under the 65535 limit is such a case, and so is every file of the
      // single-file layout.
      if (layout.options.singleFile || data.size() <= layout.options.preloadBytes) {
        EXPECT_EQ(h.archiveIndex, 0x7FFF);
      }
      // ReadAll takes the handle by value, so each pass starts from the handle as it was looked
      // up. The piece sizes are 1 MiB and two odd numbers, 4093 and 65539, that make reads end off
      // any power-of-two boundary. Comparing inside EXPECT_TRUE keeps megabytes of data out of a
      // failure message.
      for (int piece : {1 << 20, 4093, 65536 + 3}) EXPECT_TRUE(ReadAll(store, h, piece) == data) << piece;
    }
    // The sample is materials/brick.qmt, and a lookup without the extension must not find it.
    EXPECT_EQ(store.LookupEntry("materials/brick").archiveIndex, -1);

    // Hash sections: both table checks pass, and recomputing the chunk hashes from
    // the archives gives the stored records.
    EXPECT_TRUE(store.TreeHashMatches());
    EXPECT_TRUE(store.ChunkHashTableMatches());
    // This copy has to be taken before HashAllArchives, because the same accessor is read again
    // afterwards for the recomputed records.
    const std::vector<PackedStoreChunkHash_t> stored = store.ChunkHashes();
    // Chunk records describe numbered archives only, so a store without archives has none.
    EXPECT_EQ(stored.empty(), result.archives.empty());
    store.HashAllArchives();
    const std::vector<PackedStoreChunkHash_t> computed = store.ChunkHashes();
    ASSERT_EQ(computed.size(), stored.size());
    // An empty vector may return a null data pointer, which memcmp must not be given even for zero
    // bytes.
    if (!stored.empty()) {
      EXPECT_EQ(memcmp(computed.data(), stored.data(), stored.size() * sizeof(PackedStoreChunkHash_t)), 0);
    }
  }
}

// The chunking rule: records per MiB up to and including the archive's size.
TEST_F(QpkWriterStore, ChunkRecordsCoverEachArchive) {
  CQpkWriter writer;
  std::string error;
  // Larger than the 1 MiB archive limit set below, yet it is stored unsplit in one archive of 2
  // MiB.
  ASSERT_TRUE(writer.AddData("two.bin", PatternBytes(2 * kMiB, 1), &error));
  ASSERT_TRUE(writer.AddData("three.bin", PatternBytes(kMiB + kMiB / 2, 2), &error));
  QpkWriterOptions options;
  options.maxArchiveSize = kMiB;  // one file per archive
  QpkWriteResult result;
  ASSERT_TRUE(writer.Write(Base(), options, &result, &error)) << error;
  ASSERT_EQ(result.archives.size(), 2u);
  CPackedStore store(Base().c_str(), &m_fs);
  const std::vector<PackedStoreChunkHash_t> records = store.ChunkHashes();
  // three.bin sorts first: archive 0 holds 1.5 MiB, archive 1 exactly 2 MiB.
  const std::vector<std::tuple<int, uint32_t, uint32_t>> expected = {
      {0, 0, kMiB}, {0, kMiB, kMiB / 2}, {1, 0, kMiB}, {1, kMiB, kMiB}, {1, 2 * kMiB, 0}};
  // An ASSERT, because the loop below indexes expected by the record's position. The counts are
  // 1.5 MiB giving 2 records and 2 MiB giving 3, the last of them empty, so 5 in all.
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(std::make_tuple(records[i].archiveIndex, records[i].offset, records[i].length), expected[i]) << i;
    const std::string archive = ReadFile(result.archives[static_cast<size_t>(records[i].archiveIndex)]);
    uint8_t md5[16];
    // For the last record the offset equals the archive's size and the length is 0, so the stored
    // hash must be the MD5 of no bytes.
    MD5_ProcessSingleBuffer(archive.data() + records[i].offset, records[i].length, md5);
    EXPECT_EQ(memcmp(md5, records[i].md5, 16), 0) << i;
  }
  PackedStoreChunkHash_t found;
  // The empty record at the very end of an archive can be looked up like the others.
  EXPECT_TRUE(store.FindChunkHash(1, 2 * kMiB, &found));
  EXPECT_EQ(found.length, 0u);
}

TEST_F(QpkWriterStore, ListingMatchesTheSource) {
  QpkWriteResult result;
  QpkWriterOptions options;
  options.maxArchiveSize = kMiB;
  Pack(options, &result);

  QpkListing listing;
  std::string error;
  ASSERT_TRUE(QpkListStore(Base() + "_dir.qpk", &listing, &error)) << error;
  EXPECT_EQ(listing.version, 2u);
  EXPECT_TRUE(listing.hasWholeFileHashes);
  EXPECT_TRUE(listing.treeHashMatches);
  EXPECT_TRUE(listing.chunkTableHashMatches);
  EXPECT_FALSE(listing.signedStore);
  EXPECT_EQ(listing.malformedAt, -1);
  std::map<std::string, std::string> expected;
  // The listing gives stored names, so the expected map is keyed by the lower-case form.
  for (const auto& [name, data] : SampleFiles()) expected[Lower(name)] = data;
  ASSERT_EQ(listing.files.size(), expected.size());
  for (const QpkListedFile& f : listing.files) {
    // Checked before the map is indexed, since operator[] would add an empty entry for an unknown
    // path.
    ASSERT_TRUE(expected.count(f.path)) << f.path;
    // The listed length leaves out the preloaded bytes, so the two add up to the file's size. The
    // sum is done in 64 bits so that it cannot wrap.
    EXPECT_EQ(f.preloadSize + uint64_t(f.length), expected[f.path].size()) << f.path;
    EXPECT_EQ(f.crc, Crc(expected[f.path])) << f.path;
    // Holds even for the file of 3 MiB + 17 bytes under a 1 MiB archive limit: files are not
    // divided between archives.
    EXPECT_EQ(f.partCount, 1u);
  }

  CPackedStore store(Base().c_str(), &m_fs);
  NameList dirs, files;
  store.ListEverything(dirs.names, files.names, false);
  // Groups are runs of the sorted paths: a/b.txt, a/b/c.txt and a/c.txt split "a"
  // around "a/b", and the root's files fall on both sides of materials/.
  EXPECT_EQ(dirs.Strings(),
            (std::vector<std::string>{"a", "a/b", "a", "", "materials", "materials/walls", "", "sound"}));
  // File names follow the group order above. In byte order '.' (0x2E) comes before '/' (0x2F), so
  // b.txt of "a" precedes c.txt of "a/b", and the second c.txt belongs to "a" again.
  EXPECT_EQ(files.Strings(), (std::vector<std::string>{"b.txt", "c.txt", "c.txt", "empty.dat", "makefile",
                                                       "brick.qmt", "brick2.qmt", "big.bin", "exact.bin",
                                                       "readme.txt", "x.tar.gz"}));
  EXPECT_FALSE(QpkListStore(m_out / "nothing", &listing, &error));
}

TEST_F(QpkWriterStore, RewritingRemovesTheEarlierStoresFiles) {
  QpkWriteResult result;
  QpkWriterOptions many;
  many.maxArchiveSize = kMiB;
  Pack(many, &result);
  // Makes sure there really are numbered archives to remove; without them the checks below would
  // pass for no reason.
  ASSERT_GT(result.archives.size(), 3u);
  QpkWriterOptions single;
  single.singleFile = true;
  Pack(single, &result);
  EXPECT_TRUE(result.archives.empty());
  EXPECT_FALSE(std::filesystem::exists(Base() + "_dir.qpk"));  // would shadow the single file
  EXPECT_FALSE(std::filesystem::exists(Base() + "_000.qpk"));
  // The opposite change: going back to archives must remove the single file.
  Pack(many, &result);
  EXPECT_FALSE(std::filesystem::exists(Base() + ".qpk"));
}

// The split is at the last dot of the last path component, so archive.tar.gz has the extension gz
// and the dot in dir.d/file is ignored. A single space stands for the root directory or a missing
// extension, which is why names that contain a real lone space in those places are refused. Empty
// components, "." and ".." are refused too.
TEST(QpkWriterNames, SplitAndReject) {
  struct Case {
    const char* in;
    const char* dir;  // null: rejected
    const char* name;
    const char* ext;
  };
  const Case cases[] = {
      {"readme.txt", " ", "readme", "txt"},
      {"Materials\\Brick.QMT", "materials", "brick", "qmt"},
      {"a/b/c/archive.tar.gz", "a/b/c", "archive.tar", "gz"},
      {"makefile", " ", "makefile", " "},
      {"dir.d/file", "dir.d", "file", " "},
      {".gitignore", nullptr, nullptr, nullptr},
      {"file.", nullptr, nullptr, nullptr},
      {"a//b.txt", nullptr, nullptr, nullptr},
      {"/abs.txt", nullptr, nullptr, nullptr},
      {"a/../b.txt", nullptr, nullptr, nullptr},
      {"./b.txt", nullptr, nullptr, nullptr},
      {" /b.txt", nullptr, nullptr, nullptr},
      {"b. ", nullptr, nullptr, nullptr},
      {"dir/", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::string dir, name, ext, why;
    const bool ok = QpkSplitStoreName(c.in, &dir, &name, &ext, &why);
    // Stops the test on a mismatch, so the comparisons below never meet a null expected string.
    ASSERT_EQ(ok, c.dir != nullptr) << c.in << ": " << why;
    if (!ok) continue;
    EXPECT_EQ(dir, c.dir) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(ext, c.ext) << c.in;
  }
  std::string dir, name, ext, why;
  // The longest accepted name here is 259 characters; one more is rejected.
  EXPECT_FALSE(QpkSplitStoreName(std::string(260, 'a'), &dir, &name, &ext, &why));
  EXPECT_TRUE(QpkSplitStoreName(std::string(259, 'a'), &dir, &name, &ext, &why));
}

TEST(QpkWriterNames, DuplicatesAfterLowerCasingAreRejected) {
  CQpkWriter writer;
  std::string error;
  EXPECT_TRUE(writer.AddData("Dir/File.txt", "1", &error));
  // Both names normalise to dir/file.txt, through the separator as well as the case. The error
  // quotes that stored form, and the refused file leaves the count at 1.
  EXPECT_FALSE(writer.AddData("dir\\FILE.TXT", "2", &error));
  EXPECT_NE(error.find("dir/file.txt"), std::string::npos) << error;
  EXPECT_EQ(writer.FileCount(), 1u);
}

TEST_F(QpkWriterStore, UnstorableNamesAreSkipped) {
  WriteFile(m_src / ".hidden", "x");
  WriteFile(m_src / "trailing.", "x");
  CQpkWriter writer;
  std::vector<std::string> skipped;
  std::string error;
  // A name that cannot be stored does not make the call fail; it is reported in skipped and the
  // rest of the tree is still added.
  ASSERT_TRUE(writer.AddDirectory(m_src.Path(), &skipped, &error));
  EXPECT_EQ(skipped.size(), 2u);
  EXPECT_EQ(writer.FileCount(), SampleFiles().size());
}

TEST_F(QpkWriterStore, EmptyStoreHasNoFiles) {
  CQpkWriter writer;
  QpkWriteResult result;
  std::string error;
  // Writing with no files succeeds. A store object built on the result reports itself empty, and
  // OpenPackedStore returns null instead of an object.
  ASSERT_TRUE(writer.Write(Base(), QpkWriterOptions(), &result, &error)) << error;
  CPackedStore store(Base().c_str(), &m_fs);
  EXPECT_TRUE(store.IsEmpty());
  EXPECT_EQ(OpenPackedStore(Base().c_str(), &m_fs), nullptr);
}

TEST_F(QpkWriterStore, ProgressReachesTheTotal) {
  uint64_t last = 0, total = 0;
  int calls = 0;
  QpkWriterOptions options;
  // The callback holds references to this function's locals, so the options must not be used after
  // the test returns. Progress may repeat a value but not go back, and the last call has to report
  // the whole total.
  options.progress = [&](uint64_t done, uint64_t all) {
    EXPECT_GE(done, last);
    last = done;
    total = all;
    ++calls;
  };
  QpkWriteResult result;
  Pack(options, &result);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(last, total);
  EXPECT_EQ(total, result.dataBytes);
}

}  // namespace
