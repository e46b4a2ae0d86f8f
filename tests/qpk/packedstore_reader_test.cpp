// The packed-store reader on hand-built directory files of the three forms:
// opening and naming, lookups with their normalisation, reads from preload bytes,
// archives and the directory file, the read cache's block boundaries, archive
// slots, and the refusal of damaged directory files.
#include <gtest/gtest.h>

#include <memory>

#include "qpk_test_util.h"
#include "rung1/strtools.h"

using namespace qpk_test;

namespace {

// Frees a store that Open made with new. A store from OpenPackedStore does not go into a StorePtr:
// it is counted, and its test gives the references back with Release.
struct StoreDeleter {
  void operator()(CPackedStore* s) const { delete s; }
};
using StorePtr = std::unique_ptr<CPackedStore, StoreDeleter>;

// Collects the runtime's warnings while alive.
class WarningCapture {
 public:
  // The shared text is cleared before the hook goes in, so a capture starts empty even when an
  // earlier one in the same test collected warnings. Create it before opening the store, because a
  // refusal is reported from inside the CPackedStore constructor.
  WarningCapture() {
    Collected().clear();
    m_previous = SpewSetOutput(&Hook);
  }
  // Puts back the output function that was current at construction, so nested captures must end in
  // the reverse order of their creation.
  ~WarningCapture() { SpewSetOutput(m_previous); }
  std::string Text() const { return Collected(); }

 private:
  // Static because Hook is a plain function without an object argument and has no other way to
  // reach the text. All captures share this one string, so a second capture alive at the same time
  // would wipe the warnings of the first.
  static std::string& Collected() {
    static std::string text;
    return text;
  }
  // Output of other kinds is dropped while a capture lives: it is neither collected nor handed to
  // the previous function.
  static void Hook(SpewKind kind, const char*, int, const char* text) {
    if (kind == SpewKind::Warning) Collected() += text;
  }
  SpewOutputFunc_t m_previous;
};

class PackedStoreReader : public ::testing::Test {
 protected:
  // The store is given the address of m_fs, so it must be gone before the fixture is. Holding the
  // StorePtr in a local of the test body ensures that.
  StorePtr Open(const std::string& base) { return StorePtr(new CPackedStore(base.c_str(), &m_fs)); }
  std::string Base() const { return m_dir / "pak01"; }

  // Members are destroyed in reverse order, so the file system object goes before the directory
  // that holds its files.
  TempDir m_dir;
  CStdioBaseFileSystem m_fs;
};

// materials/brick.qmt (4 preload bytes + 20 archive bytes at offset 7 of archive
// 0), readme.txt at the root (all in the directory file), makefile without
// extension (archive 1), a/c/x.txt.
struct SampleStore {
  std::string brick = PatternBytes(24, 1);
  std::string readme = "read me first";
  std::string makefile = PatternBytes(300, 3);
  std::string x = "x marks";
  std::string tree;
  std::string archive0, archive1, embedded;

  SampleStore() {
    // Seven filler bytes put brick's archive part at offset 7. Its 20 bytes end at 27, which is
    // where x starts; the tree below repeats both offsets, so a change here must be made there
    // too.
    archive0 = std::string(7, '#') + brick.substr(4) + x;
    archive1 = makefile;
    // The three bytes of padding give readme a part offset of 3, so a reader that ignored the
    // offset would return "pad" first.
    embedded = "pad" + readme;
    TreeBytes t;
    // The nesting is extension, directory, file. The first End closes the file list of the
    // directory, the second the directory list of the extension. The checksum covers all 24 bytes,
    // preload included, while the part counts just the 20 in the archive.
    t.Str("qmt").Str("materials").File("brick", Crc(brick), brick.substr(0, 4), {{0, 7, 20}}).End().End();
    t.Str("txt")
        .Str(" ")
        .File("readme", Crc(readme), "", {{0x7FFF, 3, static_cast<uint32_t>(readme.size())}})
        .End()
        .Str("a/c")
        .File("x", Crc(x), "", {{0, 27, static_cast<uint32_t>(x.size())}})
        .End()
        .End();
    // A single space stands for an empty string in the tree: here once for no extension and once
    // for the root directory.
    t.Str(" ").Str(" ").File("makefile", Crc(makefile), "", {{1, 0, 300}}).End().End();
    // Closes the list of extensions and with it the whole tree, so nothing may be added after
    // this.
    t.End();
    tree = t.Bytes();
  }
  void Write(const std::string& base) const {
    V2Sections s;
    s.embedded = embedded;
    WriteFile(base + "_dir.qpk", DirectoryV2(tree, s));
    WriteFile(base + "_000.qpk", archive0);
    WriteFile(base + "_001.qpk", archive1);
  }
};

TEST_F(PackedStoreReader, LookupNormalisesNames) {
  SampleStore sample;
  sample.Write(Base());
  StorePtr store = Open(Base());
  ASSERT_FALSE(store->IsEmpty());
  struct Case {
    const char* name;
    const char* expect;  // stored name, or null for not found
  };
  const Case cases[] = {
      {"materials/brick.qmt", "brick"},
      {"Materials\\Brick.QMT", "brick"},
      {"materials//brick.qmt", "brick"},
      {"materials\\\\brick.qmt", "brick"},
      {"readme.txt", "readme"},
      {"README.TXT", "readme"},
      {"makefile", "makefile"},
      {"a/c/x.txt", "x"},
      {"A\\C/X.Txt", "x"},
      {"a///c//x.txt", "x"},
      {"a/b/../c/x.txt", "x"},
      {"a\\b\\..\\c\\x.txt", "x"},
      {"a/c/../c/x.txt", "x"},
      {"x/../a/c/x.txt", nullptr},  // becomes /a/c: a leading ".." segment is not resolved away
      {"materials/brick", nullptr},
      {"materials/brick.qm", nullptr},
      {"materials/brick.qmt2", nullptr},
      {"brick.qmt", nullptr},
      {"materials/brick.qmt/", nullptr},
      {"makefile.", nullptr},
      {"", nullptr},
      {"a/c/y.txt", nullptr},
  };
  for (const Case& c : cases) {
    PackedStoreFileHandle_t h = store->LookupEntry(c.name);
    // A miss is reported as archive index -1 with a null store. Index 0 could not mean absent,
    // since it is a real archive.
    if (!c.expect) {
      EXPECT_EQ(h.archiveIndex, -1) << c.name;
      EXPECT_EQ(h.store, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(h.archiveIndex, -1) << c.name;
    EXPECT_STREQ(h.name, c.expect) << c.name;
    EXPECT_EQ(h.store, store.get());
    // A fresh handle starts at the beginning of the file; ReadEntry moves the position on from
    // there.
    EXPECT_EQ(h.position, 0u);
  }
  EXPECT_EQ(store->LookupEntry(nullptr).archiveIndex, -1);
}

// Names longer than one block of the split, with separators and dots on either
// side of its block boundaries (byte 15 is a separator here).
TEST_F(PackedStoreReader, LongNamesSplitAlikeWhereverTheirSeparatorsAndDotsFall) {
  const std::string bytes = "long names";
  TreeBytes t;
  // The directory has separators at bytes 15 and 32 and a dot at byte 27. That dot must not be
  // taken for the start of the extension, and of the dots in the file name only the last one
  // counts.
  t.Str("bin")
      .Str("abcdefghijklmno/pqrstuvwxyz.0123/sub")
      .File("name.with.dots", Crc(bytes), "", {{0x7FFF, 0, static_cast<uint32_t>(bytes.size())}})
      .End()
      .End();
  t.End();
  V2Sections sections;
  sections.embedded = bytes;
  WriteFile(Base() + "_dir.qpk", DirectoryV2(t.Bytes(), sections));
  StorePtr store = Open(Base());
  ASSERT_FALSE(store->IsEmpty());
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"abcdefghijklmno/pqrstuvwxyz.0123/sub/name.with.dots.bin", true},
      {"ABCDEFGHIJKLMNO\\PQRSTUVWXYZ.0123\\SUB\\Name.With.Dots.BIN", true},
      {"abcdefghijklmno//pqrstuvwxyz.0123/sub/name.with.dots.bin", true},  // a run across the boundary
      {"abcdefghijklmno/pqrstuvwxyz.0123/sub//name.with.dots.bin", true},
      {"abcdefghijklmno/pqrstuvwxyz.0123/sub/name.with.dots.bin/", false},
      {"abcdefghijklmno/.pqrstuvwxyz.0123/sub/name.with.dots.bin", false},  // a segment opened by '.'
      {"abcdefghijklmno/pqrstuvwxyz.0123/sub/name.with.dots", false},       // extension "dots"
      {"abcdefghijklmno/pqrstuvwxyz.0123/sub", false},
      {"abcdefghijklmnop/qrstuvwxyz.0123/sub/name.with.dots.bin", false},
  };
  for (const Case& c : cases) EXPECT_EQ(store->LookupEntry(c.name).archiveIndex != -1, c.found) << c.name;
}

TEST_F(PackedStoreReader, HandleDescribesTheFirstPart) {
  SampleStore sample;
  sample.Write(Base());
  StorePtr store = Open(Base());
  PackedStoreFileHandle_t h = store->LookupEntry("materials/brick.qmt");
  EXPECT_EQ(h.archiveIndex, 0);
  EXPECT_EQ(h.offset, 7u);
  // The size is that of the whole file: 4 preload bytes plus the 20 of the part. The offset above
  // is the part's own and does not allow for the preload.
  EXPECT_EQ(h.size, 24u);
  EXPECT_EQ(h.preloadSize, 4);
  ASSERT_NE(h.preload, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.preload), 4), sample.brick.substr(0, 4));
  // An entry begins with the checksum of its file, so the handle's entry pointer can be read
  // directly as a 32-bit value.
  EXPECT_EQ(QpkLoadU32(h.entry), Crc(sample.brick));
  PackedStoreFileHandle_t r = store->LookupEntry("readme.txt");
  EXPECT_EQ(r.archiveIndex, 0x7FFF);
  EXPECT_EQ(r.preload, nullptr);
  EXPECT_EQ(r.preloadSize, 0);
  // The sample also names 0x7FFF, which is the directory file and no numbered archive, so it does
  // not count as the highest.
  EXPECT_EQ(store->HighestArchiveIndex(), 1);
}

TEST_F(PackedStoreReader, ReadsPreloadThenArchiveBytes) {
  SampleStore sample;
  sample.Write(Base());
  StorePtr store = Open(Base());
  PackedStoreFileHandle_t h = store->LookupEntry("materials/brick.qmt");
  char buf[64] = {};
  ASSERT_EQ(store->ReadEntry(h, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), sample.brick.substr(0, 10));  // 4 preload bytes, 6 from offset 7
  EXPECT_EQ(h.position, 10u);
  ASSERT_EQ(store->ReadEntry(h, buf, 64), 14);  // clamped to the file's end
  EXPECT_EQ(std::string(buf, 14), sample.brick.substr(10));
  EXPECT_EQ(store->ReadEntry(h, buf, 64), 0);  // at the end
  // Positions set by the core's seek.
  h.position = 2;
  // Starts inside the preload and leaves it: bytes 2 and 3 come from the preload, the next two
  // from archive offsets 7 and 8.
  ASSERT_EQ(store->ReadEntry(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), sample.brick.substr(2, 4));
  h.position = 23;
  // Position 23 is the last byte of 24, so one of the four requested bytes is delivered. It lies
  // at archive offset 7 + 23 - 4 = 26.
  ASSERT_EQ(store->ReadEntry(h, buf, 4), 1);
  EXPECT_EQ(buf[0], sample.brick[23]);
  // A count of zero or less reads nothing and returns 0, the same result as at the end of the
  // file.
  EXPECT_EQ(store->ReadEntry(h, buf, 0), 0);
  EXPECT_EQ(store->ReadEntry(h, buf, -5), 0);

  // The piece sizes do not divide the file lengths, so the last read of each file is a short one:
  // 13 bytes in fives end with a piece of 3.
  EXPECT_EQ(ReadAll(*store, store->LookupEntry("readme.txt"), 5), sample.readme);
  EXPECT_EQ(ReadAll(*store, store->LookupEntry("makefile"), 7), sample.makefile);
  EXPECT_EQ(ReadAll(*store, store->LookupEntry("a/c/x.txt"), 3), sample.x);
}

// Data of archive index 0x7FFF sits at 28 + tree size + the part's offset.
TEST_F(PackedStoreReader, DirectoryFileDataFollowsTheTree) {
  SampleStore sample;
  sample.Write(Base());
  StorePtr store = Open(Base());
  EXPECT_EQ(store->EmbeddedDataOffset(), 28 + sample.tree.size());
  const std::string file = ReadFile(Base() + "_dir.qpk");
  // Checks the layout on the raw bytes, without the reader: past the 28-byte header, the tree and
  // the three padding bytes comes readme.
  EXPECT_EQ(file.substr(28 + sample.tree.size() + 3, sample.readme.size()), sample.readme);
}

TEST_F(PackedStoreReader, BaseNameFormsOpenTheSameStore) {
  SampleStore sample;
  sample.Write(Base());
  char expected[QPK_MAX_PATH];
  Q_MakeAbsolutePath(expected, sizeof(expected), (Base() + ".qpk").c_str(), nullptr);
  // All five spellings are cut down to the same base, and file names are then composed from it
  // with lower-case suffixes. That is how the upper-case forms open a file whose name on disk is
  // lower-case.
  for (const std::string& given : {Base(), Base() + "_dir.qpk", Base() + ".qpk", Base() + "_DIR.QPK", Base() + ".QPK"}) {
    StorePtr store = Open(given);
    ASSERT_FALSE(store->IsEmpty()) << given;
    EXPECT_STREQ(store->BaseName(), Base().c_str()) << given;
    // The full path ends in ".qpk" without "_dir" even though the data is in the "_dir" file.
    // Mounted stores are addressed by this form.
    EXPECT_STREQ(store->FullPath(), expected) << given;
    EXPECT_TRUE(store->HasDirectoryFile());
    char name[512];
    store->ComposeArchiveName(0x7FFF, name, sizeof(name));
    EXPECT_EQ(std::string(name), Base() + "_dir.qpk");
    // Numbers are padded to three digits but not cut to three, so 7 gives "_007" and 1234 gives
    // "_1234".
    store->ComposeArchiveName(7, name, sizeof(name));
    EXPECT_EQ(std::string(name), Base() + "_007.qpk");
    store->ComposeArchiveName(1234, name, sizeof(name));
    EXPECT_EQ(std::string(name), Base() + "_1234.qpk");
    // A buffer of 8 bytes takes 7 characters and the terminator: a name that is too long is cut,
    // not refused.
    store->ComposeArchiveName(7, name, 8);
    EXPECT_EQ(std::string(name), Base().substr(0, 7));
  }
  // The absolute path uses backslashes throughout, also where the base was given with slashes.
  EXPECT_EQ(std::string(expected).find('/'), std::string::npos);
}

TEST_F(PackedStoreReader, DirFormWinsOverSingleFile) {
  SampleStore sample;
  sample.Write(Base());
  TreeBytes single;
  // The file lives wholly in its preload, yet it is given an empty part: an entry with no part at
  // all would count as absent.
  single.Str("txt").Str(" ").File("other", 0, "abc", {{0x7FFF, 0, 0}}).End().End().End();
  WriteFile(Base() + ".qpk", DirectoryV2(single.Bytes()));
  StorePtr store = Open(Base());
  EXPECT_NE(store->LookupEntry("readme.txt").archiveIndex, -1);
  EXPECT_EQ(store->LookupEntry("other.txt").archiveIndex, -1);
  // The list of opened files shows that the single-file form is not even tried once the "_dir"
  // form has been found.
  EXPECT_EQ(m_fs.opened, std::vector<std::string>{Base() + "_dir.qpk"});

  // With the "_dir" file gone the same base name falls back to the single file, and index 0x7FFF
  // then stands for that file.
  std::filesystem::remove(Base() + "_dir.qpk");
  StorePtr singleStore = Open(Base());
  EXPECT_FALSE(singleStore->HasDirectoryFile());
  PackedStoreFileHandle_t h = singleStore->LookupEntry("other.txt");
  EXPECT_EQ(ReadAll(*singleStore, h, 10), "abc");
  char name[512];
  singleStore->ComposeArchiveName(0x7FFF, name, sizeof(name));
  EXPECT_EQ(std::string(name), Base() + ".qpk");
}

TEST_F(PackedStoreReader, MissingStoreIsEmpty) {
  StorePtr store = Open(Base());
  EXPECT_TRUE(store->IsEmpty());
  EXPECT_EQ(store->LookupEntry("readme.txt").archiveIndex, -1);
  // Failed attempts count as opens too. The check has to come before OpenPackedStore, which tries
  // to open files again.
  EXPECT_EQ(m_fs.opens, 2);  // "_dir" form, then the single-file form
  EXPECT_EQ(OpenPackedStore(Base().c_str(), &m_fs), nullptr);

  WriteFile(Base() + "_dir.qpk", "");  // a file that holds nothing
  EXPECT_TRUE(Open(Base())->IsEmpty());
}

TEST_F(PackedStoreReader, OpenPackedStoreGivesOneReference) {
  SampleStore sample;
  sample.Write(Base());
  CPackedStoreRefCount* store = OpenPackedStore(Base().c_str(), &m_fs);
  ASSERT_NE(store, nullptr);
  // The caller gets the first reference and must release it. AddRef and Release both return the
  // count after the change, and the store must not be used once Release has returned 0.
  EXPECT_EQ(store->GetRefCount(), 1);
  EXPECT_FALSE(store->m_signatureVerified);
  EXPECT_EQ(store->AddRef(), 2);
  EXPECT_EQ(store->Release(), 1);
  EXPECT_EQ(store->Release(), 0);
}

TEST_F(PackedStoreReader, VersionOneEmbeddedDataFollowsItsShorterHeader) {
  const std::string data = "version one data";
  TreeBytes t;
  // The 16 bytes are split: "ve" is preload and the other 14 sit at offset 2, behind the two
  // filler bytes "xx". Taking the header for 28 bytes instead of 12 would miss them by 16.
  t.Str("dat").Str("v1").File("a", Crc(data), "ve", {{0x7FFF, 2, static_cast<uint32_t>(data.size() - 2)}})
      .File("b", 0, "", {{0, 0, 4}}).End().End().End();
  WriteFile(Base() + "_dir.qpk", DirectoryV1(t.Bytes(), "xx" + data.substr(2)));
  WriteFile(Base() + "_000.qpk", "bbbb");
  StorePtr store = Open(Base());
  EXPECT_EQ(store->TreeSize(), t.Bytes().size());
  EXPECT_EQ(store->EmbeddedDataOffset(), 12 + t.Bytes().size());
  EXPECT_EQ(ReadAll(*store, store->LookupEntry("v1/a.dat"), 4), data);
  EXPECT_EQ(ReadAll(*store, store->LookupEntry("v1/b.dat"), 4), "bbbb");
  EXPECT_TRUE(store->ChunkHashes().empty());
}

TEST_F(PackedStoreReader, HeaderlessFileIsAllTree) {
  TreeBytes t;
  // The part skips the '-' at offset 0 of archive 2 and takes the five bytes after it, so preload
  // and part join to "prehello".
  t.Str("txt").Str("docs").File("notes", 0, "pre", {{2, 1, 5}}).End().End().End();
  WriteFile(Base() + "_dir.qpk", t.Bytes());
  WriteFile(Base() + "_002.qpk", "-hello");
  StorePtr store = Open(Base());
  ASSERT_FALSE(store->IsEmpty());
  // With no header the tree size is the file size, and the data offset equals it because no header
  // length is added.
  EXPECT_EQ(store->TreeSize(), t.Bytes().size());
  EXPECT_EQ(store->EmbeddedDataOffset(), t.Bytes().size());
  EXPECT_EQ(store->HighestArchiveIndex(), 2);
  EXPECT_EQ(ReadAll(*store, store->LookupEntry("docs/notes.txt"), 100), "prehello");
  // A short file without the magic is a tree too.
  TreeBytes tiny;
  tiny.Str("a").Str(" ").File("b", 0, "", {{0, 0, 0}}).End().End().End();
  // Makes sure that the file is shorter than a version 2 header, so the reader cannot rely on 28
  // bytes being there before it looks for the magic.
  ASSERT_LT(tiny.Bytes().size(), 28u);
  WriteFile(Base() + "_dir.qpk", tiny.Bytes());
  EXPECT_NE(Open(Base())->LookupEntry("b.a").archiveIndex, -1);
}

TEST_F(PackedStoreReader, MissingArchiveDeliversOnlyPreloadUntilItAppears) {
  TreeBytes t;
  t.Str("bin").Str(" ").File("f", 0, "AB", {{4, 0, 3}}).End().End().End();
  WriteFile(Base() + "_dir.qpk", DirectoryV2(t.Bytes()));
  StorePtr store = Open(Base());
  PackedStoreFileHandle_t h = store->LookupEntry("f.bin");
  char buf[8];
  // Opening the store does not need archive 4. The read delivers the two preload bytes and stops
  // there, and the position moves by what was delivered, not by what was asked.
  EXPECT_EQ(store->ReadEntry(h, buf, 5), 2);
  EXPECT_EQ(h.position, 2u);
  EXPECT_EQ(store->ReadEntry(h, buf, 5), 0);
  WriteFile(Base() + "_004.qpk", "cde");
  // The same handle goes on at position 2, which is offset 0 of the archive. This works only if
  // the earlier failure to open the archive was not remembered.
  EXPECT_EQ(store->ReadEntry(h, buf, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
}

TEST_F(PackedStoreReader, ShortArchiveGivesShortReads) {
  TreeBytes t;
  // The entry promises 10 bytes, starting 2 before the 1 MiB boundary. The archive ends 3 bytes
  // after it, so the 5 bytes that exist lie in two blocks.
  t.Str("bin").Str(" ").File("f", 0, "", {{0, 0x100000 - 2, 10}}).End().End().End();
  WriteFile(Base() + "_dir.qpk", DirectoryV2(t.Bytes()));
  const std::string archive = PatternBytes(0x100000 + 3);
  WriteFile(Base() + "_000.qpk", archive);
  StorePtr store = Open(Base());
  PackedStoreFileHandle_t h = store->LookupEntry("f.bin");
  char buf[16];
  ASSERT_EQ(store->ReadEntry(h, buf, 16), 5);  // the archive ends 5 bytes in
  EXPECT_EQ(std::string(buf, 5), archive.substr(0x100000 - 2));
  EXPECT_EQ(store->ReadEntry(h, buf, 16), 0);
}

// A file spanning several one-MiB blocks, read with sizes and starts that cross
// block boundaries, start at block starts and exceed a block, and with more
// blocks in play than the cache has slots.
TEST_F(PackedStoreReader, ReadsAcrossCacheBlocks) {
  const uint32_t kMiB = 0x100000;
  const std::string archive = PatternBytes(6 * kMiB + 123, 9);
  // The part covers archive offsets 0.5 MiB to 5.5 MiB and so touches six blocks, two more than
  // the cache has slots.
  const uint32_t start = kMiB / 2, length = 5 * kMiB;
  TreeBytes t;
  // The preload is a copy of the 16 archive bytes just before the part. The whole file is then one
  // unbroken stretch of the archive, and file position p matches archive offset start + p - 16.
  t.Str("bin").Str(" ").File("big", 0, archive.substr(start - 16, 16), {{0, start, length}}).End().End().End();
  WriteFile(Base() + "_dir.qpk", DirectoryV2(t.Bytes()));
  WriteFile(Base() + "_000.qpk", archive);
  const std::string expected = archive.substr(start - 16, 16 + length);
  StorePtr store = Open(Base());
  PackedStoreFileHandle_t h = store->LookupEntry("big.bin");
  ASSERT_EQ(h.size, 16 + length);
  struct Case {
    uint32_t position, count;
  };
  const uint32_t blockStartInFile = 16 + kMiB / 2;  // file position of archive offset 1 MiB
  const Case cases[] = {
      {0, 16},
      {0, 17},
      {10, kMiB},
      {blockStartInFile - 1, 2},
      {blockStartInFile, kMiB},
      {blockStartInFile, kMiB + 1},
      {blockStartInFile, 3 * kMiB},
      {blockStartInFile - 5, 2 * kMiB + 10},
      {100, 4 * kMiB + 7},
      {16 + length - 3, 10},
      {0, 16 + length},
  };
  std::vector<char> buf(16 + length);
  for (const Case& c : cases) {
    // Each case reads through a copy of the handle, so h stays at position 0 for the streaming
    // read at the end.
    PackedStoreFileHandle_t r = h;
    r.position = c.position;
    // Reads are clamped at the end of the file: the case that starts 3 bytes before it asks for 10
    // and gets 3.
    const uint32_t want = std::min(c.count, r.size - c.position);
    ASSERT_EQ(store->ReadEntry(r, buf.data(), static_cast<int>(c.count)), static_cast<int>(want))
        << c.position << "+" << c.count;
    EXPECT_EQ(r.position, c.position + want);
    // Compared as a plain condition, so a mismatch names the case instead of printing megabytes of
    // pattern.
    EXPECT_TRUE(std::string(buf.data(), want) == expected.substr(c.position, want)) << c.position << "+" << c.count;
  }
  // None of those reads continued the one before it: lone reads go straight to
  // the archive and load no block.
  EXPECT_EQ(store->ReadCache().SlotsInUse(), 0);
  // Streaming the file through in small pieces loads blocks, more than the cache holds.
  EXPECT_EQ(ReadAll(*store, h, 4000), expected);
  EXPECT_EQ(store->ReadCache().SlotsInUse(), 4);
}

// Archive n uses slot n mod 512 and the directory file slot 511: a store that
// names two indexes of one slot is refused when it is opened.
TEST_F(PackedStoreReader, ArchivesSharingASlotAreRefused) {
  struct Case {
    int first, second;
    const char* reason;
  };
  const Case cases[] = {
      {3, 515, "archives 3 and 515 share one of the 512 archive slots"},
      {0x7FFF, 511, "archives 32767 and 511 share one of the 512 archive slots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    TreeBytes t;
    t.Str("bin").Str(" ").File("a", 0, "", {{static_cast<uint16_t>(c.first), 0, 1}})
        .File("b", 0, "", {{static_cast<uint16_t>(c.second), 0, 1}}).End().End().End();
    WriteFile(Base() + "_dir.qpk", DirectoryV2(t.Bytes()));
    WarningCapture warnings;
    StorePtr store = Open(Base());
    EXPECT_TRUE(store->IsEmpty());
    EXPECT_EQ(warnings.Text(), "Refused packed store " + Base() + "_dir.qpk: " + c.reason + "\n");
  }
  // Further parts are never read: they may name any archive.
  TreeBytes t;
  // Archive 512 would fall into slot 0 beside archive 0, but it appears only in a second part and
  // is left out of the check.
  t.Str("bin").Str(" ").File("a", 0, "", {{0, 0, 1}, {512, 0, 1}}).End().End().End();
  WriteFile(Base() + "_dir.qpk", DirectoryV2(t.Bytes()));
  WarningCapture warnings;
  EXPECT_FALSE(Open(Base())->IsEmpty());
  EXPECT_EQ(warnings.Text(), "");
}

// Damaged directory files leave the store empty (mounting refuses it) with one
// warning naming the file and the reason; the process goes on.
TEST_F(PackedStoreReader, DamagedDirectoryFilesAreRefused) {
  TreeBytes t;
  t.Str("txt").Str(" ").File("a", 0, "", {{0, 0, 1}}).End().End().End();
  const std::string tree = t.Bytes();
  struct Case {
    const char* what;
    std::string file;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    V2Sections s;
    s.version = 3;
    cases.push_back({"version 3", DirectoryV2(tree, s), "Unknown version 3 for qpk " + Base()});
    s.version = 0;
    cases.push_back({"version 0", DirectoryV2(tree, s), "Unknown version 0 for qpk " + Base()});
  }
  {
    V2Sections s;
    // One byte more than the file holds is enough to be refused. The reason prints sizes as signed
    // numbers, which is why 0xFFFFFFF0 appears as -16 below.
    s.treeSizeField = static_cast<int64_t>(tree.size()) + 1;
    cases.push_back({"tree past the end", DirectoryV2(tree, s), "failed to read " + std::to_string(tree.size() + 1) + " bytes"});
    s.treeSizeField = 0xFFFFFFF0;
    cases.push_back({"huge tree", DirectoryV2(tree, s), "failed to read -16 bytes"});
  }
  cases.push_back({"version 1 tree past the end",
                   LE32(QPK_MAGIC) + LE32(1) + LE32(1000) + tree + std::string(20, '\0'), "failed to read 1000 bytes"});
  {
    V2Sections s;
    s.chunkHashes = std::string(28, 'c');
    // 61 bytes hold two whole records of 28, so 56 bytes are asked for while 28 are there.
    s.chunkSizeField = 28 * 2 + 5;  // two records (and a remainder) claimed, one present
    cases.push_back({"chunk hashes past the end", DirectoryV2(tree, s), "failed to read 56 bytes"});
  }
  {
    V2Sections s;
    // The three hashes are read 16 bytes at a time: two fit into the 40 bytes and the third finds
    // 8.
    s.wholeFileHashes = std::string(40, 'w');
    s.wholeSizeField = 48;
    cases.push_back({"whole-file hashes cut", DirectoryV2(tree, s), "failed to read 16 bytes"});
  }
  {
    V2Sections s;
    s.embeddedSizeField = 0xFFFFFFF0;
    s.signature = LE32(0) + LE32(0);
    // The sum is worked out in 32 bits: 28 + tree size + 0xFFFFFFF0 wraps round to tree size + 12,
    // the second number of the message.
    const uint32_t wrapped = static_cast<uint32_t>(28 + tree.size() + 0xFFFFFFF0u);
    cases.push_back({"signed block past 4 GiB", DirectoryV2(tree, s),
                     "Size mismatch determining size of signed data block (-1 vs " +
                         std::to_string(static_cast<int>(wrapped)) + ")"});
  }
  {
    V2Sections s;
    s.signature = LE32(5) + "key";
    cases.push_back({"key cut", DirectoryV2(tree, s), "failed to read 5 bytes"});
    // The literal ends at its first NUL, so a single byte remains of the four that hold the key
    // length.
    s.signature = "\x01\x00";
    cases.push_back({"key length cut", DirectoryV2(tree, s), "failed to read 4 bytes"});
    s.signature = LE32(3) + "key" + LE32(0x7FFFFFFF) + "sig";
    cases.push_back({"signature cut", DirectoryV2(tree, s), "failed to read 2147483647 bytes"});
    s.signature = LE32(3) + "key";
    cases.push_back({"signature length missing", DirectoryV2(tree, s), "failed to read 4 bytes"});
  }
  // A directory file cut anywhere inside its header or tree.
  const std::string whole = DirectoryV2(tree);
  // Cutting at 28 leaves the header and no tree, at 30 two bytes of the tree, and at size - 1 all
  // but its last byte. The reason names the full tree size each time, not what was left.
  for (size_t cut : {size_t{28}, size_t{30}, whole.size() - 1})
    cases.push_back({"truncated", whole.substr(0, cut),
                     "failed to read " + std::to_string(tree.size()) + " bytes"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Base() + "_dir.qpk", c.file);
    WarningCapture warnings;
    StorePtr store = Open(Base());
    EXPECT_TRUE(store->IsEmpty());
    EXPECT_EQ(store->LookupEntry("a.txt").archiveIndex, -1);
    EXPECT_EQ(warnings.Text(), "Refused packed store " + Base() + "_dir.qpk: " + c.reason + "\n");
  }
}

TEST_F(PackedStoreReader, SectionsAreKept) {
  TreeBytes t;
  t.Str("txt").Str(" ").File("a", 0, "", {{0, 0, 1}}).End().End().End();
  V2Sections s;
  // A record holds archive, start offset, length and MD5. The differing lengths and first MD5
  // bytes show below which of the two was found.
  PackedStoreChunkHash_t records[2] = {{0, 0, 0x100000, {1}}, {0, 0x100000, 5, {2}}};
  s.chunkHashes.assign(reinterpret_cast<const char*>(records), sizeof(records));
  s.chunkHashes += "rem";  // a remainder that is passed over
  s.wholeFileHashes = std::string(16, 'T') + std::string(16, 'C') + std::string(16, '3');
  s.signature = LE32(3) + "KEY" + LE32(4) + "SIGN";
  const std::string file = DirectoryV2(t.Bytes(), s);
  WriteFile(Base() + "_dir.qpk", file);
  StorePtr store = Open(Base());
  ASSERT_EQ(store->ChunkHashes().size(), 2u);
  PackedStoreChunkHash_t r;
  ASSERT_TRUE(store->FindChunkHash(0, 0x100000, &r));
  EXPECT_EQ(r.length, 5u);
  EXPECT_EQ(r.md5[0], 2);
  // Records are found by their exact start offset: 5 lies inside the first chunk but starts none.
  EXPECT_FALSE(store->FindChunkHash(0, 5, &r));
  EXPECT_FALSE(store->FindChunkHash(1, 0, &r));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(store->TreeMd5()), 16), std::string(16, 'T'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(store->ChunkHashesMd5()), 16), std::string(16, 'C'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(store->ThirdMd5()), 16), std::string(16, '3'));
  EXPECT_EQ(std::string(store->PublicKey().begin(), store->PublicKey().end()), "KEY");
  EXPECT_EQ(std::string(store->Signature().begin(), store->Signature().end()), "SIGN");
  // The signature covers everything before its own section, so the lengths, key and signature at
  // the end are not part of the signed size.
  EXPECT_EQ(store->SignedSize(), file.size() - s.signature.size());
  // The stored hashes are just repeated letters and do not match, yet the store opened: reading
  // the directory keeps the hashes without checking them.
  EXPECT_FALSE(store->TreeHashMatches());
  EXPECT_FALSE(store->ChunkHashTableMatches());
}

// Malformed trees are not fatal: what precedes the damage stays usable, and
// nothing is read outside the tree (checked under the address sanitizer).
TEST_F(PackedStoreReader, MalformedTreesStopAtTheDamage) {
  TreeBytes good;
  // The tree is left open on purpose: no End follows, so each case can add its damaged bytes right
  // where the next entry would begin.
  good.Str("txt").Str(" ").File("a", 0, "pre", {{0x7FFF, 0, 0}});
  struct Case {
    const char* what;
    std::string tree;
  };
  const Case cases[] = {
      {"no terminators", good.Bytes()},
      {"name without NUL", good.Bytes() + "b"},
      {"entry cut in its head", good.Bytes() + std::string("b\0\1\2", 4)},
      {"part list without end", good.Bytes() + std::string("b\0" "\0\0\0\0" "\0\0" "\1\0\2\0\0\0\3\0\0", 17)},
      {"preload past the end", good.Bytes() + std::string("b\0" "\0\0\0\0" "\xff\xff" "\xff\xff", 10) + "xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The header gives the true size of the damaged tree, so the file passes the size checks and
    // the damage is met while walking the tree.
    WriteFile(Base() + "_dir.qpk", DirectoryV2(c.tree));
    StorePtr store = Open(Base());
    EXPECT_EQ(ReadAll(*store, store->LookupEntry("a.txt"), 2), "pre");
    EXPECT_EQ(store->LookupEntry("b.txt").archiveIndex, -1);
    NameList dirs, files;
    store->ListEverything(dirs.names, files.names, true);
    // The listing must stop at the same place as the lookup, or it would offer names that cannot
    // be opened.
    EXPECT_EQ(files.Strings(), std::vector<std::string>{"a.txt"});
  }
}

TEST_F(PackedStoreReader, EntryWithoutPartsIsAbsent) {
  TreeBytes t;
  t.Str("txt").Str(" ").File("none", 0, "abc", {}).File("some", 0, "", {{0x7FFF, 0, 0}}).End().End().End();
  WriteFile(Base() + "_dir.qpk", DirectoryV2(t.Bytes()));
  StorePtr store = Open(Base());
  EXPECT_EQ(store->LookupEntry("none.txt").archiveIndex, -1);
  // Finding the next entry shows that the three preload bytes of the absent one are stepped over,
  // not read as a name.
  EXPECT_NE(store->LookupEntry("some.txt").archiveIndex, -1);
  NameList dirs, files;
  store->ListEverything(dirs.names, files.names, false);
  EXPECT_EQ(files.Strings(), std::vector<std::string>{"some.txt"});
}

TEST_F(PackedStoreReader, DirectoryImageFromMemory) {
  SampleStore sample;
  // No files are written here: lookups need only the directory, archives matter first when data is
  // read.
  const std::string image = DirectoryV2(sample.tree);
  CPackedStoreMemorySource source(image.data(), image.size());
  CPackedStore store;
  char error[256];
  ASSERT_TRUE(store.ReadDirectory(source, "memory", error, sizeof(error)));
  EXPECT_NE(store.LookupEntry("a/c/x.txt").archiveIndex, -1);
  // Replaces bytes 4 to 7, the version field behind the magic, and leaves the rest of the image as
  // it was.
  const std::string bad = image.substr(0, 4) + LE32(9) + image.substr(8);
  CPackedStoreMemorySource badSource(bad.data(), bad.size());
  CPackedStore other;
  EXPECT_FALSE(other.ReadDirectory(badSource, "memory", error, sizeof(error)));
  // ReadDirectory reports through its return value and the caller's buffer, using the name it was
  // given in place of a file name.
  EXPECT_STREQ(error, "Unknown version 9 for qpk memory");
}

}  // namespace
