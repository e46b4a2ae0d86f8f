// The zip reader over in-memory images: directory parsing and its refusals,
// lookups, entry reads and seeks, and the preload section (plain and LZMA).
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "core/filehandle.h"
#include "packs/zippackfile.h"
#include "rung0/memalloc.h"
#include "rung1/lzmadecoder.h"
#include "settings/convars.h"
#include "stdio/filesystem_stdio.h"
#include "zip_test_util.h"

using namespace zip_test;

namespace {

// Tests get a started file system and mount zips built in memory through Mount. The fixture owns
// both the image bytes and one reference to each mounted pack, so a test must only close its own
// handles before it ends.
class ZipPackImage : public ::testing::Test {
 protected:
  void SetUp() override { m_fs.StartUp(); }
  void TearDown() override {
    // The setting is global. Left on by one test, it would put read messages into the captures of
    // later ones.
    fs_monitor_read_from_pack.SetFromInt(0);
    // Packs go first, while the file system they were constructed with is still running. Their
    // images outlive them, as m_images is destroyed with the fixture.
    for (CZipPackFile* pack : m_packs) pack->Release();
    m_packs.clear();
    m_fs.Terminate();
  }

  // A pack over the image (kept alive by the fixture); null when the parse fails.
  CZipPackFile* Mount(std::string image, uint64_t start = 0, int64_t zipSize = -1) {
    // The pack gets a pointer into the stored string, not into the parameter, so the string has to
    // be in its final place before SetMemoryImage is called.
    m_images.push_back(std::move(image));
    const std::string& bytes = m_images.back();
    auto* pack = new CZipPackFile(&m_fs);
    pack->SetMemoryImage(bytes.data(), bytes.size());
    // A negative zipSize means from start to the end of the image. The subtraction is unsigned and
    // would wrap for a start beyond the image, so such a caller must pass zipSize itself.
    const uint64_t size = zipSize >= 0 ? static_cast<uint64_t>(zipSize) : bytes.size() - start;
    // A refused pack is released here and never enters m_packs, so TearDown does not release it a
    // second time.
    if (!pack->ParseDirectory(size, start)) {
      pack->Release();
      return nullptr;
    }
    m_packs.push_back(pack);
    return pack;
  }

  // The whole entry through a core file handle, read in pieces of `piece` bytes.
  static std::string ReadEntry(CPackFile* pack, const char* name, int piece = 7) {
    // The handle is closed on return, which matters because a pack must not be destroyed while an
    // entry is open.
    std::unique_ptr<CFileHandle> handle(pack->OpenEntry(name, "rb"));
    if (!handle) return "<missing>";
    std::string out;
    char buffer[4096];
    for (;;) {
      // Each call goes on from the position the last one left. With the default piece of 7, a
      // 300-byte entry takes 42 full reads, one of 6 bytes, and a last one that returns 0 and ends
      // the loop.
      const int n = handle->Read(buffer, sizeof(buffer), piece);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // One file system object serves all the tests, hence the StartUp and Terminate around each of
  // them.
  CFileSystem_Stdio& m_fs = TheFileSystem();
  // A deque leaves its elements where they are on push_back. In a vector, growth could move short
  // strings and leave earlier packs with dangling pointers.
  std::deque<std::string> m_images;
  // Mounted packs, with one reference each that TearDown gives back.
  std::vector<CZipPackFile*> m_packs;
};

// With no entries and no comment the image is just the 22-byte end record, the smallest valid zip.
// Mounting it has to succeed, and lookups in the empty directory have to fail cleanly.
TEST_F(ZipPackImage, EmptyZipMountsAndFindsNothing) {
  CZipPackFile* pack = Mount(BuildZip({}));
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->EntryCount(), 0);
  int index;
  uint64_t offset;
  uint32_t size;
  EXPECT_FALSE(pack->FindEntry("anything.txt", &index, &offset, &size));
  EXPECT_EQ(pack->OpenEntry("anything.txt", "rb"), nullptr);
}

TEST_F(ZipPackImage, EndRecordIsFoundBehindArchiveCommentsOfAnyLength) {
  // 65535 is the largest value of the end record's 16-bit comment length. It puts the start of the
  // record 65557 bytes before the end of the image (22 + 65535), the furthest back a search has to
  // go.
  for (size_t commentLength : {size_t{0}, size_t{1}, size_t{100}, size_t{65535}}) {
    ZipLayout layout;
    layout.entries = {Entry("a.txt", "alpha")};
    layout.archiveComment = PatternBytes(commentLength, 3);
    // The comment must not itself look like an end record.
    for (char& c : layout.archiveComment)
      if (c == 'P') c = 'Q';
    CZipPackFile* pack = Mount(BuildZip(layout));
    ASSERT_NE(pack, nullptr) << commentLength;
    EXPECT_EQ(ReadEntry(pack, "a.txt"), "alpha") << commentLength;
  }
}

// 21 bytes is one short of the smallest end record, and 200000 bytes is more than the 65557 in
// which one can lie. Neither case may print anything, unlike a zip whose end record is found but
// whose directory is bad.
TEST_F(ZipPackImage, ImagesThatAreNoZipAreRefusedSilently) {
  SpewCapture spew;
  EXPECT_EQ(Mount(std::string()), nullptr);
  EXPECT_EQ(Mount(std::string(21, 'x')), nullptr);
  EXPECT_EQ(Mount(PatternBytes(200000, 5)), nullptr);
  EXPECT_EQ(spew.All(), "");
}

// The end record is intact in these zips, so the parse reaches the directory and refuses there.
// One bad record costs the whole zip, even when the records before it are good.
TEST_F(ZipPackImage, IncompatibleDirectoriesAreRefusedWithTheirMessage) {
  struct Case {
    const char* what;
    ZipLayout layout;
    const char* message;
  };
  ZipLayout compressed;
  compressed.entries = {Entry("a.txt", "a"), Entry("b.txt", "b")};
  // Method 8 is deflate; the reader takes stored entries only. The first entry stays valid, so the
  // check has to reach the second record.
  compressed.entries[1].method = 8;
  ZipLayout badSignature;
  badSignature.entries = {Entry("a.txt", "a"), Entry("b.txt", "b")};
  badSignature.entries[1].badCentralSignature = true;
  ZipLayout cutDirectory;  // the end record claims fewer directory bytes than the records need
  cutDirectory.entries = {Entry("a.txt", "a"), Entry("b.txt", "b")};
  // Each central record takes 46 + 5 = 51 bytes, 102 for both. With 92 claimed, the second one has
  // 41 bytes left, less than its fixed part.
  cutDirectory.directorySizeDelta = -10;
  ZipLayout tooManyRecords;  // more records claimed than the directory holds
  tooManyRecords.entries = {Entry("a.txt", "a")};
  tooManyRecords.totalOverride = 2;
  ZipLayout directoryPastEnd;
  directoryPastEnd.entries = {Entry("a.txt", "a")};
  // The claimed size now runs over the end record and beyond the image.
  directoryPastEnd.directorySizeDelta = 1000;
  Case cases[] = {
      {"compressed", compressed, "Incompatible pack file detected!  File is compressed\n"},
      {"bad signature", badSignature, "Incompatible pack file detected! \n"},
      {"cut directory", cutDirectory, "Incompatible pack file detected! \n"},
      {"too many records", tooManyRecords, "Incompatible pack file detected! \n"},
      {"directory past its end record", directoryPastEnd, "Incompatible pack file detected! \n"},
  };
  for (const Case& c : cases) {
    SpewCapture spew;
    EXPECT_EQ(Mount(BuildZip(c.layout)), nullptr) << c.what;
    // Comparing the whole warning text also catches a message printed twice or an extra one.
    EXPECT_EQ(spew.Text(SpewKind::Warning), c.message) << c.what;
  }
}

// Stored names and queries go through the same normalisation, so an entry stored with capitals and
// a backslash is found by a lower-case name with slashes. A query whose dot segments climb above
// the root is not found, even if the rest of it names an entry.
TEST_F(ZipPackImage, LookupsNormaliseCaseSeparatorsAndDotSegments) {
  ZipLayout layout;
  layout.entries = {Entry("materials/foo.qmt", "foo bytes"), Entry("Sound\\Loud.WAV", "wave")};
  CZipPackFile* pack = Mount(BuildZip(layout));
  ASSERT_NE(pack, nullptr);
  struct Case {
    const char* query;
    const char* expected;  // null: not found
  } cases[] = {
      {"materials/foo.qmt", "foo bytes"},  {"MATERIALS/Foo.QMT", "foo bytes"}, {"materials\\foo.qmt", "foo bytes"},
      {"materials/x/../foo.qmt", "foo bytes"}, {"./materials/./foo.qmt", "foo bytes"}, {"sound/loud.wav", "wave"},
      {"materials/foo.qm", nullptr},      {"foo.qmt", nullptr},            {"../materials/foo.qmt", nullptr},
      {"materials/../../foo.qmt", nullptr},
  };
  for (const Case& c : cases) {
    int index = -1;
    uint64_t offset = 0;
    uint32_t size = 0;
    const bool found = pack->FindEntry(c.query, &index, &offset, &size);
    EXPECT_EQ(found, c.expected != nullptr) << c.query;
    if (c.expected) {
      EXPECT_EQ(size, strlen(c.expected)) << c.query;
      EXPECT_EQ(ReadEntry(pack, c.query), c.expected) << c.query;
    }
  }
  char name[MAX_PATH];
  int index;
  uint64_t offset;
  uint32_t size;
  ASSERT_TRUE(pack->FindEntry("sound/loud.wav", &index, &offset, &size));
  EXPECT_TRUE(pack->DescribeEntry(index, name, sizeof(name)));
  // The description is the normalised name, lower case with backslashes, not the spelling stored
  // in the zip.
  EXPECT_STREQ(name, "sound\\loud.wav");
  // A bad index returns false but still fills the buffer, so callers can print the name without
  // checking the result.
  EXPECT_FALSE(pack->DescribeEntry(-1, name, sizeof(name)));
  EXPECT_STREQ(name, "unknown");
}

TEST_F(ZipPackImage, NamesWithTheSameHashAreToldApart) {
  // "xa~" and "xb]" hash alike: ('b' - 'a') * 33 == '~' - ']'.
  const char* first = "dir/xa~.txt";
  const char* second = "dir/xb].txt";
  // 'c' is 2 above 'a', which adds 66 to the hash, and '<' is 66 below '~', which takes it away
  // again.
  const char* absent = "dir/xc<.txt";  // collides with both, is not in the zip
  // HashName is given names in the form the pack keeps, with backslashes. If the hash function
  // changes, these assertions fail first and show that the names below no longer collide.
  ASSERT_EQ(CZipPackFile::HashName("dir\\xa~.txt"), CZipPackFile::HashName("dir\\xb].txt"));
  ASSERT_EQ(CZipPackFile::HashName("dir\\xa~.txt"), CZipPackFile::HashName("dir\\xc<.txt"));
  // Both orders are tried, so a lookup that stops at the first equal hash fails in one of them.
  for (bool swap : {false, true}) {
    ZipLayout layout;
    layout.entries = {Entry(swap ? second : first, swap ? "second" : "first"),
                    Entry(swap ? first : second, swap ? "first" : "second")};
    CZipPackFile* pack = Mount(BuildZip(layout));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(ReadEntry(pack, first), "first");
    EXPECT_EQ(ReadEntry(pack, second), "second");
    EXPECT_EQ(ReadEntry(pack, absent), "<missing>");
  }
}

TEST_F(ZipPackImage, DataOffsetsComeFromTheLocalHeaders) {
  ZipLayout layout;
  layout.entries = {Entry("long-local.bin", PatternBytes(300, 1)), Entry("long-central.bin", PatternBytes(200, 2)),
                  Entry("plain.bin", PatternBytes(100, 3))};
  // Data starts after the 30 fixed bytes, the name and the extra field of the local header: 30 +
  // 14 + 28 = 72 here. Taking the central record's 24 instead would give 68 and read four bytes
  // too early.
  layout.entries[0].localExtra = std::string(28, 'L');  // as Info-ZIP writes: local and central differ
  layout.entries[0].centralExtra = std::string(24, 'C');
  layout.entries[1].localExtra = "";
  // The opposite case: using the central length would start 40 bytes too late.
  layout.entries[1].centralExtra = std::string(40, 'C');
  // The walk through the directory must step over this comment too, or it would miss the record of
  // plain.bin.
  layout.entries[1].comment = "a comment";
  CZipPackFile* pack = Mount(BuildZip(layout));
  ASSERT_NE(pack, nullptr);
  for (int round = 0; round < 2; ++round) {  // the second round uses the cached offsets
    EXPECT_EQ(ReadEntry(pack, "long-local.bin"), PatternBytes(300, 1));
    EXPECT_EQ(ReadEntry(pack, "long-central.bin"), PatternBytes(200, 2));
    EXPECT_EQ(ReadEntry(pack, "plain.bin"), PatternBytes(100, 3));
  }
}

// Local headers don't decide whether the zip mounts. The two bad entries fail when opened, and the
// good one stays readable.
TEST_F(ZipPackImage, EntriesWithUnusableLocalHeadersAreNotFound) {
  ZipLayout layout;
  layout.entries = {Entry("bad-local.bin", "x"), Entry("too-long.bin", "y"), Entry("good.bin", "good")};
  layout.entries[0].badLocalSignature = true;
  layout.entries[1].centralSize = 1 << 20;  // its data would run past the zip
  CZipPackFile* pack = Mount(BuildZip(layout));
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->OpenEntry("bad-local.bin", "rb"), nullptr);
  EXPECT_EQ(pack->OpenEntry("too-long.bin", "rb"), nullptr);
  EXPECT_EQ(ReadEntry(pack, "good.bin"), "good");
}

TEST_F(ZipPackImage, AZipInsideALargerFileIsReadAtItsStartOffset) {
  ZipLayout layout;
  layout.entries = {Entry("inner.txt", "inner bytes")};
  const std::string zip = BuildZip(layout);
  // The bytes behind the zip mean that its end record has to be searched for from the end of the
  // given size, not from the end of the image.
  const std::string image = PatternBytes(1000, 9) + zip + PatternBytes(500, 10);
  CZipPackFile* pack = Mount(image, 1000, static_cast<int64_t>(zip.size()));
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->GetStartOffset(), 1000u);
  int index;
  uint64_t offset;
  uint32_t size;
  ASSERT_TRUE(pack->FindEntry("inner.txt", &index, &offset, &size));
  // FindEntry's offset counts from the start of the image, with the zip's own start already added.
  EXPECT_EQ(image.substr(offset, size), "inner bytes");
  EXPECT_EQ(ReadEntry(pack, "inner.txt"), "inner bytes");
}

TEST_F(ZipPackImage, SeeksClampToTheEntryAndReadsStopAtItsEnd) {
  ZipLayout layout;
  const std::string data = PatternBytes(100, 4);
  layout.entries = {Entry("e.bin", data)};
  CZipPackFile* pack = Mount(BuildZip(layout));
  ASSERT_NE(pack, nullptr);
  std::unique_ptr<CFileHandle> handle(pack->OpenEntry("e.bin", "rb"));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->Size(), 100);
  struct Case {
    int64_t offset;
    int origin;
    int expected;
  } cases[] = {
      {10, FILESYSTEM_SEEK_HEAD, 10},   {5, FILESYSTEM_SEEK_CURRENT, 15},  {-20, FILESYSTEM_SEEK_CURRENT, 0},
      {-10, FILESYSTEM_SEEK_TAIL, 90}, {0, FILESYSTEM_SEEK_TAIL, 100},   {5, FILESYSTEM_SEEK_TAIL, 100},
      {-500, FILESYSTEM_SEEK_HEAD, 0}, {1000, FILESYSTEM_SEEK_HEAD, 100},
  };
  // The cases share one handle, so the relative ones depend on the case before: 10, then +5 gives
  // 15, then -20 would give -5 and is clamped to 0. Their order must be kept.
  for (const Case& c : cases) {
    EXPECT_EQ(handle->Seek(c.offset, c.origin), c.expected) << c.offset << " " << c.origin;
    EXPECT_EQ(handle->Tell(), c.expected);
  }
  char buffer[200];
  // The position is clamped to 100, so the read finds nothing left and returns 0 instead of an
  // error.
  handle->Seek(105, FILESYSTEM_SEEK_HEAD);
  EXPECT_EQ(handle->Read(buffer, sizeof(buffer), 10), 0);
  EXPECT_TRUE(handle->EndOfFile());
  handle->Seek(95, FILESYSTEM_SEEK_HEAD);
  ASSERT_EQ(handle->Read(buffer, sizeof(buffer), 50), 5);
  EXPECT_EQ(std::string(buffer, 5), data.substr(95));
  // A destination smaller than the count bounds the read.
  handle->Seek(0, FILESYSTEM_SEEK_HEAD);
  char small[8] = {};
  EXPECT_EQ(handle->Read(small, sizeof(small), 50), 8);
  EXPECT_EQ(std::string(small, 8), data.substr(0, 8));
  EXPECT_EQ(handle->Tell(), 8);
}

// A 'b' anywhere in the mode selects the binary kind; without it the entry is opened as text.
TEST_F(ZipPackImage, OpenModeChoosesTextOrBinaryKind) {
  ZipLayout layout;
  layout.entries = {Entry("t.txt", "ab\r\ncd")};
  CZipPackFile* pack = Mount(BuildZip(layout));
  ASSERT_NE(pack, nullptr);
  struct Case {
    const char* mode;
    int kind;
  } cases[] = {{"rb", FH_OPEN_ZIP_BINARY}, {"r", FH_OPEN_ZIP_TEXT}, {"rt", FH_OPEN_ZIP_TEXT}, {"br", FH_OPEN_ZIP_BINARY}};
  for (const Case& c : cases) {
    std::unique_ptr<CFileHandle> handle(pack->OpenEntry("T.TXT", c.mode));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->m_openKind, c.kind) << c.mode;
    // The handle keeps the name as the caller spelled it, not the stored or normalised one.
    EXPECT_STREQ(handle->m_packEntryName, "T.TXT");
    // The size counts the stored bytes, including the carriage return, even for a text handle.
    EXPECT_EQ(handle->m_size, 6);
  }
}

// A zip of three entries whose second and third have preload bytes: the second
// plain (its first 64 bytes), the third LZMA-compressed (its first 600 bytes).
struct PreloadZip {
  std::string plain = PatternBytes(500, 11);
  // The first 600 bytes are a run of 300 equal bytes and 300 patterned ones, so the preload holds
  // both and a read around offset 300 crosses between them.
  std::string packed = std::string(300, 'z') + PatternBytes(700, 12);
  std::string image;
  explicit PreloadZip(bool corruptLzma = false) {
    ZipLayout layout;
    layout.entries = {Entry("none.bin", PatternBytes(50, 13)), Entry("plain.bin", plain), Entry("packed.bin", packed)};
    std::string block = LzmaBlock(packed.substr(0, 600));
    // The header survives with its full sizes but only three bytes of the stream follow, so the
    // failure comes from decoding and not from the header check.
    if (corruptLzma) block.resize(LZMA_HEADER_SIZE + 3);
    // Records count from the preload section at 0, which makes none.bin 1, plain.bin 2 and
    // packed.bin 3.
    image = BuildZip(WithPreload(layout, {{2, plain.substr(0, 64)}, {3, block}}));
  }
};

TEST_F(ZipPackImage, PlainPreloadBytesServeReadsTheyCover) {
  PreloadZip zip;
  CZipPackFile* pack = Mount(zip.image);
  ASSERT_NE(pack, nullptr);
  EXPECT_TRUE(pack->IsPreloadLoaded());
  EXPECT_EQ(pack->EntryCount(), 3);  // the preload section is no entry
  // With this on, a read prints where its bytes came from, which is how the tests tell a preload
  // from the file.
  fs_monitor_read_from_pack.SetFromInt(1);
  struct Case {
    int position;
    int count;
    const char* source;  // "preload" or "file"
  } cases[] = {{0, 10, "preload"}, {0, 64, "preload"}, {60, 4, "preload"}, {0, 100, "file"}, {60, 5, "file"}};
  // The preload serves a read only if it covers all of it: 60 + 4 = 64 fits, while 60 + 5 = 65
  // goes to the file as a whole. Reads are not split between the two.
  for (const Case& c : cases) {
    std::unique_ptr<CFileHandle> handle(pack->OpenEntry("plain.bin", "rb"));
    ASSERT_NE(handle, nullptr);
    handle->Seek(c.position, FILESYSTEM_SEEK_HEAD);
    SpewCapture spew;
    std::string buffer(static_cast<size_t>(c.count), '\0');
    ASSERT_EQ(handle->Read(buffer.data(), c.count, c.count), c.count);
    EXPECT_EQ(buffer, zip.plain.substr(static_cast<size_t>(c.position), static_cast<size_t>(c.count)));
    char expected[256];
    if (std::string(c.source) == "preload") {
      snprintf(expected, sizeof(expected), "Read From Pack: [Preload] Requested:%d, Total:64, plain.bin\n", c.count);
    } else {
      // The search for the entry's data can't stop in the preload section, though that comes first
      // in the zip: it holds just 64 of the 500 bytes.
      snprintf(expected, sizeof(expected), "Read From Pack: Sync I/O: Requested:%7d, Offset:0x%16.16llx, plain.bin\n",
               c.count, static_cast<unsigned long long>(zip.image.find(zip.plain) + static_cast<size_t>(c.position)));
    }
    EXPECT_EQ(spew.Text(SpewKind::Msg), expected) << c.position << "+" << c.count;
  }
}

TEST_F(ZipPackImage, LzmaPreloadBytesAreDecodedForReadsWithinTheirSize) {
  PreloadZip zip;
  CZipPackFile* pack = Mount(zip.image);
  ASSERT_NE(pack, nullptr);
  // The message reports the size of the stored block, header included, and not the 600 decoded
  // bytes.
  const int compressedLength = static_cast<int>(LzmaBlock(zip.packed.substr(0, 600)).size());
  fs_monitor_read_from_pack.SetFromInt(1);
  struct Case {
    int position;
    int count;
    bool preload;
  } cases[] = {{0, 600, true}, {0, 10, true}, {250, 100, true}, {599, 1, true}, {550, 100, false}, {0, 1000, false}};
  // The limit is the decoded size: 599 + 1 = 600 still comes from the preload, 550 + 100 = 650
  // goes to the file.
  for (const Case& c : cases) {
    std::unique_ptr<CFileHandle> handle(pack->OpenEntry("packed.bin", "rb"));
    ASSERT_NE(handle, nullptr);
    handle->Seek(c.position, FILESYSTEM_SEEK_HEAD);
    SpewCapture spew;
    std::string buffer(static_cast<size_t>(c.count), '\0');
    ASSERT_EQ(handle->Read(buffer.data(), c.count, c.count), c.count);
    EXPECT_EQ(buffer, zip.packed.substr(static_cast<size_t>(c.position), static_cast<size_t>(c.count)));
    const std::string msg = spew.Text(SpewKind::Msg);
    if (c.preload) {
      char expected[256];
      snprintf(expected, sizeof(expected), "Read From Pack: [Preload] Requested:%d, Compressed:%d, packed.bin\n",
               c.count, compressedLength);
      EXPECT_EQ(msg, expected) << c.position << "+" << c.count;
    } else {
      EXPECT_EQ(msg.rfind("Read From Pack: Sync I/O: ", 0), 0u) << msg;
    }
  }
}

// A failed decode must not show up as a read error or as wrong bytes, and it must not disturb the
// preload of the other entry.
TEST_F(ZipPackImage, ACorruptLzmaPreloadFallsBackToTheFileBytes) {
  PreloadZip zip(true);
  CZipPackFile* pack = Mount(zip.image);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(ReadEntry(pack, "packed.bin", 10), zip.packed);
  EXPECT_EQ(ReadEntry(pack, "plain.bin", 10), zip.plain);
}

TEST_F(ZipPackImage, DiscardedPreloadsReadFromTheFileUntilLoadedAgain) {
  PreloadZip zip;
  CZipPackFile* pack = Mount(zip.image);
  ASSERT_NE(pack, nullptr);
  fs_monitor_read_from_pack.SetFromInt(1);
  // True if the first 10 bytes came from the preload. It relies on the monitor setting being on;
  // otherwise there is no message and it would return false for any entry.
  auto readHead = [&](const char* name) {
    std::unique_ptr<CFileHandle> handle(pack->OpenEntry(name, "rb"));
    char buffer[10];
    SpewCapture spew;
    EXPECT_EQ(handle->Read(buffer, sizeof(buffer), 10), 10);
    return spew.Text(SpewKind::Msg).find("[Preload]") != std::string::npos;
  };
  EXPECT_TRUE(readHead("plain.bin"));
  EXPECT_TRUE(readHead("packed.bin"));
  EXPECT_FALSE(readHead("none.bin"));
  // Discarding drops only the preload copy; the entries stay mounted and readable.
  pack->DiscardPreload();
  EXPECT_FALSE(pack->IsPreloadLoaded());
  EXPECT_FALSE(readHead("plain.bin"));
  EXPECT_FALSE(readHead("packed.bin"));
  pack->LoadPreload();
  EXPECT_TRUE(pack->IsPreloadLoaded());
  EXPECT_TRUE(readHead("plain.bin"));
  EXPECT_TRUE(readHead("packed.bin"));
}

TEST_F(ZipPackImage, HostilePreloadSectionsAreIgnoredOrBounded) {
  const std::string data = PatternBytes(100, 21);
  ZipLayout base;
  base.entries = {Entry("a.bin", data)};
  struct Case {
    const char* what;
    std::string section;
    bool loads;
  };
  // Builds the 16-byte section header with both counts in little-endian order, at offsets 4 and 8;
  // the other bytes stay zero. After it come 8 bytes per preload entry (length, data offset), 2
  // bytes per map record, then the data.
  auto header = [](uint32_t mapCount, uint32_t entryCount) {
    std::string s(16, '\0');
    s[4] = static_cast<char>(mapCount & 0xFF), s[5] = static_cast<char>(mapCount >> 8);
    s[6] = static_cast<char>(mapCount >> 16), s[7] = static_cast<char>(mapCount >> 24);
    s[8] = static_cast<char>(entryCount & 0xFF), s[9] = static_cast<char>(entryCount >> 8);
    s[10] = static_cast<char>(entryCount >> 16), s[11] = static_cast<char>(entryCount >> 24);
    return s;
  };
  // One preload entry for record 1 whose bytes lie past the data area.
  std::string pastData = header(2, 1);
  // The explicit length keeps the zero bytes, at which a plain literal would end. Only 10 data
  // bytes follow, so offset 240 lies far outside them.
  pastData += std::string("\x0A\0\0\0\xF0\0\0\0", 8);  // Length 10 at DataOffset 240
  pastData += std::string("\xFF\xFF\0\0", 4);         // map: record 0 none, record 1 -> 0
  pastData += data.substr(0, 10);
  // A map entry naming a preload entry that does not exist.
  std::string badIndex = header(2, 1);
  badIndex += std::string("\x0A\0\0\0\0\0\0\0", 8);
  // Record 1 points to preload entry 7, but the header counts only one.
  badIndex += std::string("\xFF\xFF\x07\0", 4);
  badIndex += data.substr(0, 10);
  // An "LZMA" block too short for its header.
  std::string shortLzma = header(2, 1);
  // The length of 6 is right for the data, so only the check against the LZMA header size can
  // catch it.
  shortLzma += std::string("\x06\0\0\0\0\0\0\0", 8);
  shortLzma += std::string("\xFF\xFF\0\0", 4);
  shortLzma += "LZMA\x01\x02";
  // An LZMA header claiming 4 GiB of output.
  std::string hugeLzma = header(2, 1);
  std::string block = LzmaBlock(data.substr(0, 50));
  // Bytes 4 to 7 hold the uncompressed size; the stream behind it stays intact.
  block[4] = block[5] = block[6] = block[7] = '\xFF';
  // Only the low byte of the length is written, so the block must stay under 256 bytes. The seven
  // zeros complete the length and set the data offset to 0.
  hugeLzma += std::string(1, static_cast<char>(block.size())) + std::string("\0\0\0\0\0\0\0", 7);
  hugeLzma += std::string("\xFF\xFF\0\0", 4);
  hugeLzma += block;
  Case cases[] = {
      {"counts beyond the section", header(0x10000000, 0x10000000), false},
      {"shorter than its header", std::string(10, '\0'), false},
      {"map past the section", header(100, 0), false},
      {"data past the area", pastData, true},
      {"bad preload index", badIndex, true},
      {"short LZMA header", shortLzma, true},
      {"huge LZMA size", hugeLzma, true},
  };
  // A section whose counts don't fit its size is not loaded at all. One that fits counts as
  // loaded, and a bad entry in it is dealt with when it is read.
  for (const Case& c : cases) {
    ZipLayout layout = base;
    ZipEntryLayout preload = Entry("__preload_section.pre", c.section);
    // The section has to be record 0, so that a.bin is record 1 as the maps above assume.
    layout.entries.insert(layout.entries.begin(), preload);
    CZipPackFile* pack = Mount(BuildZip(layout));
    ASSERT_NE(pack, nullptr) << c.what;
    EXPECT_EQ(pack->IsPreloadLoaded(), c.loads) << c.what;
    // Pieces of 3 stay within the lengths the bad entries claim at first, while 100 asks for the
    // whole entry at once. Both have to return the file's bytes.
    EXPECT_EQ(ReadEntry(pack, "a.bin", 3), data) << c.what;
    EXPECT_EQ(ReadEntry(pack, "a.bin", 100), data) << c.what;
  }
}

TEST_F(ZipPackImage, APreloadSectionWithUnreadableLocalHeaderIsIgnored) {
  ZipLayout layout;
  layout.entries = {Entry("a.bin", "abc")};
  layout = WithPreload(layout, {{1, "ab"}});
  // Entry 0 is the section that WithPreload put in front. Losing it costs only the preload; the
  // pack still mounts.
  layout.entries[0].badLocalSignature = true;
  CZipPackFile* pack = Mount(BuildZip(layout));
  ASSERT_NE(pack, nullptr);
  EXPECT_FALSE(pack->IsPreloadLoaded());
  EXPECT_EQ(pack->PreloadSize(), 0u);
  EXPECT_EQ(ReadEntry(pack, "a.bin"), "abc");
}

// Records the largest block asked of the host allocator while alive (one thread).
class CLargestAllocation final : public IMemAlloc {
 public:
  // Takes the place of the global allocator until destroyed. Nested instances must be destroyed in
  // reverse order, or the wrong pointer is restored.
  CLargestAllocation() : m_previous(g_pMemAlloc) { g_pMemAlloc = this; }
  ~CLargestAllocation() { g_pMemAlloc = m_previous; }
  CLargestAllocation(const CLargestAllocation&) = delete;
  CLargestAllocation& operator=(const CLargestAllocation&) = delete;
  void* Alloc(size_t size) override {
    Note(size);
    // Blocks come from the previous allocator itself, so they can still be freed after this object
    // is gone, as happens when TearDown releases the pack.
    return m_previous->Alloc(size);
  }
  void* Realloc(void* block, size_t size) override {
    Note(size);
    return m_previous->Realloc(block, size);
  }
  void Free(void* block) override { m_previous->Free(block); }
  size_t largest = 0;

 private:
  // Keeps the largest single request, not a total, and takes no lock.
  void Note(size_t size) { largest = size > largest ? size : largest; }
  IMemAlloc* m_previous;
};

// A zip claimed to be 4 GiB inside a 2 KB map lump, whose preload record claims
// 0xF0000000 bytes: sizes are checked against the real bytes before the end
// record is scanned for or the section allocated.
TEST_F(ZipPackImage, SizesBeyondTheRealBytesAreRefusedBeforeScanningOrAllocating) {
  ZipLayout layout;
  layout.entries = {Entry("a.bin", "abc")};
  layout = WithPreload(layout, {{1, "ab"}});
  layout.entries[0].centralSize = 0xF0000000;
  const std::string zip = BuildZip(layout);
  const std::string image = std::string(100, 'p') + zip + std::string(1000, 's');

  // Created after the image is built, so that only the mounts and reads below are measured.
  CLargestAllocation allocations;
  EXPECT_EQ(Mount(image, 100, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(Mount(image, 100, static_cast<int64_t>(image.size() - 99)), nullptr);  // one byte past the end
  // The size is given explicitly, since Mount's default would wrap with this start.
  EXPECT_EQ(Mount(image, image.size() + 1, 22), nullptr);                           // starts past the end
  // With its true size the zip mounts, since the oversized record belongs to the preload section
  // and not to the directory's structure.
  CZipPackFile* pack = Mount(image, 100, static_cast<int64_t>(zip.size()));
  ASSERT_NE(pack, nullptr);
  // An explicit second attempt has to be refused as well.
  pack->LoadPreload();
  EXPECT_FALSE(pack->IsPreloadLoaded());
  EXPECT_EQ(ReadEntry(pack, "a.bin"), "abc");
  // 1 MiB is far above what this small zip needs and far below the 3.75 GiB its record claims.
  EXPECT_LT(allocations.largest, size_t{1} << 20);
}

TEST_F(ZipPackImage, DestroyingAPackWithOpenEntriesIsFatal) {
  ZipLayout layout;
  layout.entries = {Entry("a.bin", "abc")};
  CZipPackFile* pack = Mount(BuildZip(layout));
  ASSERT_NE(pack, nullptr);
  // The statement runs in a child process, so in the parent the pack has no open entry and
  // TearDown can release it normally. The handle is never deleted, and the loop drops references
  // until none is left, so the destructor runs with the entry still open.
  EXPECT_DEATH(
      {
        CFileHandle* handle = pack->OpenEntry("a.bin", "rb");
        (void)handle;
        while (pack->Release() > 0) {
        }
      },
      "Closing pack file with 1 open files!");
}

}  // namespace
