// The zip archive object through its interface: layouts of saved archives,
// alignment and formats, text entries, parsing back from memory and from disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/test_files.h"
#include "rung1/checksum_crc.h"
#include "rung1/growablebuffer.h"
#include "ziparchive/izip.h"
#include "ziparchive/ziparchive.h"
#include "ziparchive/ziprecords.h"

namespace {

using test_files::MakeTempDir;
using test_files::PatternBytes;
using test_files::ReadFile;
using test_files::WriteFile;

struct ZipDeleter {
  // An archive is given back through the interface's own release function, not with delete, so it
  // is also what the live count in the temporary file test depends on.
  void operator()(IZip* zip) const { IZip::ReleaseZip(zip); }
};
using ZipPtr = std::unique_ptr<IZip, ZipDeleter>;

ZipPtr NewZip(const char* tempDirectory = nullptr, bool sortByName = true) {
  return ZipPtr(IZip::CreateZip(tempDirectory, sortByName));
}

// Copies the bytes out before the buffer is destroyed. The length is passed explicitly because an
// archive is full of NULs.
std::string Saved(IZip* zip) {
  CGrowableBuffer buffer;
  zip->WriteToBuffer(&buffer);
  return std::string(reinterpret_cast<const char*>(buffer.Base()), static_cast<size_t>(buffer.TellPut()));
}

uint32_t U32(const std::string& s, size_t at) {
  uint32_t v;
  // Record fields lie at odd offsets, and memcpy reads them without an aligned pointer. The value
  // is taken in the machine's own byte order, which has to be little-endian to match the archive.
  memcpy(&v, s.data() + at, 4);
  return v;
}
uint16_t U16(const std::string& s, size_t at) {
  uint16_t v;
  memcpy(&v, s.data() + at, 2);
  return v;
}

// What a saved archive holds, read with the record offsets of the zip format.
struct SavedLayout {
  uint32_t directoryStart = 0;
  uint32_t directorySize = 0;
  uint16_t entries = 0;
  std::string comment;
  struct Entry {
    std::string name;
    uint32_t localHeader, dataStart, size, crc;
    uint16_t localExtra, centralExtra;
  };
  std::vector<Entry> list;
};

// The checks in here are EXPECTs because an ASSERT cannot be used in a function that returns a
// value. After a bad signature the walk therefore goes on, and the later failures follow from the
// first one.
SavedLayout Inspect(const std::string& zip, bool compatible = true) {
  SavedLayout out;
  // Archives saved by the object end in a 22-byte end record and a comment of exactly 32 bytes, so
  // the end record starts 54 bytes before the end. Other archives cannot be inspected this way.
  const size_t end = zip.size() - 22 - 32;
  EXPECT_EQ(U32(zip, end), 0x06054B50u);
  out.entries = U16(zip, end + 10);
  out.directorySize = U32(zip, end + 12);
  out.directoryStart = U32(zip, end + 16);
  EXPECT_EQ(U16(zip, end + 20), 32);
  out.comment = zip.substr(end + 22, 32);
  size_t at = out.directoryStart;
  for (int i = 0; i < out.entries; ++i) {
    EXPECT_EQ(U32(zip, at), 0x02014B50u);
    SavedLayout::Entry e;
    const uint16_t nameLength = U16(zip, at + 28);
    e.centralExtra = U16(zip, at + 30);
    e.size = U32(zip, at + 24);
    e.crc = U32(zip, at + 16);
    e.localHeader = U32(zip, at + 42);
    e.name = zip.substr(at + 46, nameLength);
    // In the compatible format extra field and comment follow the name in the directory and have
    // to be skipped; with false the next record is taken to follow the name directly.
    at += 46 + nameLength + (compatible ? e.centralExtra + U16(zip, at + 32) : 0);
    EXPECT_EQ(U32(zip, e.localHeader), 0x04034B50u);
    e.localExtra = U16(zip, e.localHeader + 28);
    // The start of the data is worked out from the local header's own name and extra lengths,
    // since those are the bytes that really lie in front of it.
    e.dataStart = e.localHeader + 30 + U16(zip, e.localHeader + 26) + e.localExtra;
    out.list.push_back(e);
  }
  return out;
}

std::string ReadFromMemory(IZip* zip, const char* name, bool text) {
  CGrowableBuffer buffer;
  if (!zip->ReadEntryFromMemory(name, text, &buffer)) return "<missing>";
  return std::string(reinterpret_cast<const char*>(buffer.Base()), static_cast<size_t>(buffer.TellPut()));
}

class ZipArchive : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = MakeTempDir("ziparchive"); }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  // The archive writes to a descriptor that the caller opens and closes. O_TRUNC matters when a
  // name is used again: the end record is looked for from the back, and an older, longer file
  // would leave its tail there.
  std::string SaveToFile(IZip* zip, const std::string& name) {
    const std::string path = Path(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    zip->WriteToNativeFile(fd);
    close(fd);
    return path;
  }
  std::string m_dir;
};

TEST(ZipRecords, LayoutsDescribeEveryFieldAndTheSwapperReversesEachByItsWidth) {
  // A typed null pointer is enough to choose the layout; no record has to exist.
  EXPECT_EQ(ZipLayoutOf(static_cast<ZIP_FileHeader*>(nullptr)).fieldCount, 17);
  EXPECT_EQ(ZipLayoutOf(static_cast<ZIP_LocalFileHeader*>(nullptr)).fieldCount, 11);
  EXPECT_EQ(ZipLayoutOf(static_cast<ZIP_EndOfCentralDirRecord*>(nullptr)).fieldCount, 8);
  EXPECT_EQ(ZipLayoutOf(static_cast<ZIP_PreloadHeader*>(nullptr)).fieldCount, 4);
  EXPECT_EQ(ZipLayoutOf(static_cast<ZIP_PreloadDirectoryEntry*>(nullptr)).fieldCount, 2);
  for (const ZipRecordLayout* layout :
       {&ZipLayoutOf(static_cast<ZIP_FileHeader*>(nullptr)), &ZipLayoutOf(static_cast<ZIP_LocalFileHeader*>(nullptr)),
        &ZipLayoutOf(static_cast<ZIP_EndOfCentralDirRecord*>(nullptr))}) {
    int covered = 0;
    // Adds up the field widths and compares them with the record size, so a forgotten field or a
    // wrong width shows. The local header has four 32-bit and seven 16-bit fields: 16 + 14 = 30
    // bytes.
    for (int i = 0; i < layout->fieldCount; ++i) covered += layout->fields[i].kind == ZipFieldKind::Int32 ? 4 : 2;
    EXPECT_EQ(covered, layout->size) << layout->name;
  }
  ZIP_LocalFileHeader h{};
  // On a little-endian machine the signature lies in memory as 50 4B 03 04 and must come out as 04
  // 03 4B 50. The 16-bit version is reversed within its own two bytes, so the fields after it keep
  // their places.
  h.signature = 0x04034B50;
  h.versionNeededToExtract = 0x0A0B;
  h.crc32 = 0x11223344;
  CZipByteSwap swap;
  swap.SetSwap(true);
  swap.Apply(&h);
  const auto* b = reinterpret_cast<const unsigned char*>(&h);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x50);
  EXPECT_EQ(b[4], 0x0A);
  EXPECT_EQ(b[5], 0x0B);
  const uint32_t crc = h.crc32;  // packed: read by value
  EXPECT_EQ(crc, 0x44332211u);
}

TEST(ZipArchiveSlots, OperationsSitInTheirPositions) {
  // The two words of a pointer to member function in the Itanium C++ ABI. For a virtual function
  // ptr is 1 plus the byte offset in the virtual table, so with 8-byte pointers 25 means (25 - 1)
  // / 8 = slot 3. The check holds only for platforms with this encoding.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  auto slot = [&](auto pmf) {
    memcpy(&rep, &pmf, sizeof(rep));
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
  };
  // Callers built against the interface reach its functions by position. Adding, removing or
  // reordering a virtual function shifts the ones behind it and shows up here.
  EXPECT_EQ(slot(&IZip::ClearArchive), 0);
  EXPECT_EQ(slot(&IZip::AddDiskFile), 1);
  EXPECT_EQ(slot(&IZip::ReadEntryFromHandle), 3);
  EXPECT_EQ(slot(&IZip::NextEntryName), 6);
  EXPECT_EQ(slot(&IZip::PredictSavedSize), 8);
  EXPECT_EQ(slot(&IZip::AddBufferEntry), 9);
  EXPECT_EQ(slot(&IZip::WriteToNativeFile), 12);
  EXPECT_EQ(slot(&IZip::OpenArchiveFile), 14);
  EXPECT_EQ(slot(&IZip::EnableByteSwap), 18);
}

TEST_F(ZipArchive, AlignedCompatibleArchivesStartEveryDataBlockAndTheDirectoryOnTheAlignment) {
  ZipPtr zip = NewZip();
  zip->SetAlignment(true, true, 2048);
  // Names of 1, 19, 200 and 11 characters and data of different lengths make each header start at
  // a different distance from the next boundary, so each entry needs its own padding.
  const std::vector<std::string> names = {"a", "materials/brick.qmt", std::string(200, 'n'), "sound/x.wav"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string data = PatternBytes(100 + 997 * i, static_cast<unsigned>(i));
    zip->AddBufferEntry(names[i].c_str(), data.data(), static_cast<int>(data.size()), false);
  }
  const std::string saved = Saved(zip.get());
  const SavedLayout layout = Inspect(saved);
  // The comment records format and alignment as text, nine characters here, and is filled with
  // NULs to its fixed 32 bytes.
  EXPECT_EQ(layout.comment, std::string("XZP1 2048") + std::string(23, '\0'));
  EXPECT_EQ(layout.directoryStart % 2048, 0u);
  // The directory is padded as well, so the end record behind it starts on a boundary too.
  EXPECT_EQ((layout.directoryStart + layout.directorySize) % 2048, 0u);
  ASSERT_EQ(layout.list.size(), names.size());
  for (const auto& e : layout.list) {
    EXPECT_EQ(e.dataStart % 2048, 0u) << e.name;
    EXPECT_GE(e.localExtra, 1);
    // Padding runs from 1 to the alignment and is never 0: a header that already ends on a
    // boundary gets a whole block more.
    EXPECT_LE(e.localExtra, 2048);
    EXPECT_EQ(e.centralExtra, e.localExtra);
    EXPECT_EQ(e.crc, CRC32_ProcessSingleBuffer(saved.data() + e.dataStart, e.size));
  }
  EXPECT_EQ(zip->PredictSavedSize(), saved.size());
}

// The padding P = alignment - ((name length + header offset + 30) mod alignment), so the
// first entry's data (its header at 0) starts at the first multiple past the header.
TEST_F(ZipArchive, PaddingFollowsTheRuleForATableOfNameLengthsAndAlignments) {
  // For 5 and 512 the header ends at 35, so 512 - 35 = 477. For 482 it ends exactly at 512 and a
  // full 512 is added. Alignments of 0, of 3, which is not a power of two, and of 65536 give no
  // padding. The extra field length has 16 bits, so a full block of 65536 could not be written
  // down, while 32768 still works.
  const struct {
    int nameLength, alignment, padding;
  } cases[] = {
      {1, 0, 0},    {1, 2, 1},      {2, 2, 2},   {1, 4, 1},   {2, 4, 4},      {5, 512, 477},
      {482, 512, 512}, {483, 512, 511}, {10, 2048, 2008}, {1, 32768, 32737}, {100, 3, 0}, {100, 65536, 0},
  };
  for (const auto& c : cases) {
    ZipPtr zip = NewZip();
    zip->SetAlignment(true, true, c.alignment);
    const std::string name(static_cast<size_t>(c.nameLength), 'x');
    zip->AddBufferEntry(name.c_str(), "data", 4, false);
    const SavedLayout layout = Inspect(Saved(zip.get()));
    ASSERT_EQ(layout.list.size(), 1u);
    EXPECT_EQ(layout.list[0].localExtra, c.padding) << c.nameLength << " / " << c.alignment;
  }
}

TEST_F(ZipArchive, SavedSizeIsPredictedForEveryFormatAndAlignment) {
  for (bool compatible : {true, false}) {
    for (int alignment : {0, 1, 16, 512, 4096}) {
      ZipPtr zip = NewZip();
      zip->SetAlignment(alignment != 0, compatible, alignment);
      for (int i = 0; i < 7; ++i) {
        // The first of the seven has no data. Such an entry is left out of the saved archive, so
        // the prediction has to leave it out too.
        const std::string data = PatternBytes(static_cast<size_t>(i * 311), static_cast<unsigned>(i));
        zip->AddBufferEntry(("f" + std::to_string(i)).c_str(), data.data(), static_cast<int>(data.size()), false);
      }
      EXPECT_EQ(zip->PredictSavedSize(), Saved(zip.get()).size()) << compatible << " " << alignment;
    }
  }
}

TEST_F(ZipArchive, TextEntriesStoreCrLfAndReadBackAsAddedFollowedByANul) {
  ZipPtr zip = NewZip();
  zip->AddBufferEntry("t.txt", "a\nb", 3, true);
  EXPECT_EQ(ReadFromMemory(zip.get(), "t.txt", false), "a\r\nb");
  CGrowableBuffer text;
  // The name is matched without regard to case.
  ASSERT_TRUE(zip->ReadEntryFromMemory("T.TXT", true, &text));
  ASSERT_EQ(text.TellPut(), 3);
  // Four bytes are compared although the length is 3: the fourth is the NUL put behind the text,
  // which is not counted in TellPut.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.Base()), 4), std::string("a\nb\0", 4));
  EXPECT_TRUE(text.IsText());

  // Adding as text turns "\n" into "\r\n", and reading as text turns that pair back. A lone '\r'
  // is kept, also as the last byte, where there is no next character to look at.
  const struct {
    const char* added;
    bool textAdd;
    const char* binary;
    const char* asText;
  } cases[] = {
      {"x\r\ny", false, "x\r\ny", "x\ny"},
      {"x\ry", false, "x\ry", "x\ry"},
      {"x\r", false, "x\r", "x\r"},
      {"\n\n", true, "\r\n\r\n", "\n\n"},
      {"end\r\n", false, "end\r\n", "end\n"},
  };
  for (const auto& c : cases) {
    // Adding under the same name replaces the entry, so each case reads only its own data.
    zip->AddBufferEntry("c", c.added, static_cast<int>(strlen(c.added)), c.textAdd);
    EXPECT_EQ(ReadFromMemory(zip.get(), "c", false), c.binary);
    EXPECT_EQ(ReadFromMemory(zip.get(), "c", true), c.asText);
  }
}

TEST_F(ZipArchive, EmptyEntriesAreNotWrittenAndNamesAreReplacedLowerCased) {
  ZipPtr zip = NewZip();
  // An entry without data is known to the archive in memory but gets no record when saved, which
  // is why the layout below has one entry and not two.
  zip->AddBufferEntry("Empty.txt", "", 0, false);
  zip->AddBufferEntry("Dir/File.TXT", "first", 5, false);
  zip->AddBufferEntry("dir/file.txt", "second", 6, false);
  EXPECT_TRUE(zip->ContainsEntry("DIR/FILE.txt"));
  EXPECT_TRUE(zip->ContainsEntry("empty.txt"));
  const SavedLayout layout = Inspect(Saved(zip.get()));
  ASSERT_EQ(layout.list.size(), 1u);
  EXPECT_EQ(layout.list[0].name, "dir/file.txt");
  EXPECT_EQ(ReadFromMemory(zip.get(), "dir/file.txt", false), "second");
  zip->DeleteEntry("Dir/file.txt");
  EXPECT_FALSE(zip->ContainsEntry("dir/file.txt"));
  zip->ClearArchive();
  // -1 is both the id that starts a walk and the answer when there is nothing further, so an empty
  // archive returns it at once.
  EXPECT_EQ(zip->NextEntryName(-1, nullptr, 0, nullptr), -1);
}

TEST_F(ZipArchive, EntriesAreWalkedByNameOrInTheOrderTheirNamesWereFirstSeen) {
  for (bool byName : {true, false}) {
    ZipPtr zip = NewZip(nullptr, byName);
    // "A" is stored as "a". Sorted by name the walk gives "abc"; otherwise it keeps the order of
    // adding, "cab".
    for (const char* name : {"c", "A", "b"}) zip->AddBufferEntry(name, name, 1, false);
    std::string walk;
    char name[8];
    int size = -1;
    // Each id is passed back to get the one after it, so the walk needs no state in the archive.
    for (int id = zip->NextEntryName(-1, name, sizeof(name), &size); id != -1;
         id = zip->NextEntryName(id, name, sizeof(name), &size)) {
      walk += name;
      EXPECT_EQ(size, 1);
    }
    EXPECT_EQ(walk, byName ? "abc" : "cab");
  }
  ZipPtr zip = NewZip();
  zip->AddBufferEntry("a-long-name", "x", 1, false);
  // Room for three characters and the NUL: a longer name is cut, not refused, and the call still
  // returns the entry's id.
  char cut[4];
  EXPECT_EQ(zip->NextEntryName(-1, cut, sizeof(cut), nullptr), 0);
  EXPECT_STREQ(cut, "a-l");
}

TEST_F(ZipArchive, BuffersParseBackWithTheirCommentsRulesAndByteOrder) {
  for (bool swap : {false, true}) {
    ZipPtr zip = NewZip();
    // Nothing here tells the reader which byte order was used, so writer and reader have to be set
    // alike before saving and loading.
    zip->EnableByteSwap(swap);
    zip->SetAlignment(true, false, 512);
    const std::string data = PatternBytes(3000, 7);
    zip->AddBufferEntry("maps/town.bsp", data.data(), static_cast<int>(data.size()), false);
    zip->AddBufferEntry("readme.txt", "hello", 5, false);
    const std::string saved = Saved(zip.get());

    ZipPtr back = NewZip();
    back->EnableByteSwap(swap);
    back->LoadFromBuffer(saved.data(), static_cast<int>(saved.size()));
    // The reader was given no alignment or format; both come from the archive comment.
    EXPECT_EQ(back->QueryAlignment(), 512);
    EXPECT_FALSE(static_cast<CZip*>(back.get())->IsCompatibleFormat());
    EXPECT_EQ(ReadFromMemory(back.get(), "maps/town.bsp", false), data) << swap;
    EXPECT_EQ(ReadFromMemory(back.get(), "readme.txt", false), "hello");
  }
  // A forced alignment is not overridden by the comment.
  ZipPtr zip = NewZip();
  zip->SetAlignment(true, true, 4096);
  zip->AddBufferEntry("x", "y", 1, false);
  const std::string saved = Saved(zip.get());
  ZipPtr forced = NewZip();
  // The first argument forces the alignment, so 64 stays although the comment says 4096. The
  // archive below, with nothing forced, takes the 4096.
  forced->SetAlignment(true, true, 64);
  forced->LoadFromBuffer(saved.data(), static_cast<int>(saved.size()));
  EXPECT_EQ(forced->QueryAlignment(), 64);
  ZipPtr parsed = NewZip();
  parsed->LoadFromBuffer(saved.data(), static_cast<int>(saved.size()));
  EXPECT_EQ(parsed->QueryAlignment(), 4096);
}

TEST_F(ZipArchive, ArchivesOnDiskInTheCompactFormatReadOnDemand) {
  ZipPtr zip = NewZip();
  zip->SetAlignment(true, false, 512);
  std::vector<std::string> datas;
  for (int i = 0; i < 5; ++i) {
    datas.push_back(PatternBytes(static_cast<size_t>(1 + i * 1000), static_cast<unsigned>(i)));
    zip->AddBufferEntry(("e" + std::to_string(i)).c_str(), datas.back().data(), static_cast<int>(datas.back().size()),
                        false);
  }
  const std::string path = SaveToFile(zip.get(), "compact.zip");
  // The comment is the last 32 bytes. "XZP2" marks the compact format, where aligned compatible
  // archives have "XZP1".
  EXPECT_EQ(ReadFile(path).substr(ReadFile(path).size() - 32, 8), "XZP2 512");

  ZipPtr back = NewZip();
  // Opening reads the directory and returns a file descriptor. The caller passes it to each read
  // and closes it at the end.
  const ZipFile_t file = back->OpenArchiveFile(path.c_str());
  ASSERT_NE(file, kInvalidZipFile);
  EXPECT_EQ(back->QueryAlignment(), 512);
  for (int i = 0; i < 5; ++i) {
    CGrowableBuffer buffer;
    ASSERT_TRUE(back->ReadEntryFromHandle(file, ("e" + std::to_string(i)).c_str(), false, &buffer));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Base()), static_cast<size_t>(buffer.TellPut())),
              datas[static_cast<size_t>(i)]);
  }
  CGrowableBuffer none;
  EXPECT_FALSE(back->ReadEntryFromHandle(file, "missing", false, &none));
  // Opening brings in only the directory, so the entry is known but its data is still on disk and
  // can be read through the handle alone.
  EXPECT_FALSE(back->ReadEntryFromMemory("e0", false, &none));
  close(file);
}

TEST_F(ZipArchive, OpeningRefusesCompressedMissingAndMalformedArchives) {
  ZipPtr zip = NewZip();
  zip->AddBufferEntry("a.txt", "aaaa", 4, false);
  zip->AddBufferEntry("b.txt", "bbbb", 4, false);
  std::string saved = Saved(zip.get());
  const SavedLayout layout = Inspect(saved);
  // The first record is 46 bytes plus the five of "a.txt". Without an alignment it has no extra
  // field, so the second record follows directly. Damaging the second one shows whether the first,
  // already accepted, is kept.
  const size_t secondRecord = layout.directoryStart + 46 + 5;

  std::string compressed = saved;
  // Offset 10 of a central record is the compression method.
  compressed[secondRecord + 10] = 8;  // deflate
  std::string badSignature = saved;
  badSignature[secondRecord] = 'X';
  // Keeps ten bytes of the directory and the 54 bytes of end record and comment. The end record
  // still promises two entries, but not even one whole record is left.
  std::string truncated = saved.substr(0, layout.directoryStart + 10) + saved.substr(saved.size() - 54);
  for (const auto& [name, bytes] : {std::pair{"compressed.zip", compressed}, std::pair{"bad.zip", badSignature}}) {
    WriteFile(Path(name), bytes);
    ZipPtr back = NewZip();
    EXPECT_EQ(back->OpenArchiveFile(Path(name).c_str()), kInvalidZipFile) << name;
    // A refused archive leaves nothing behind, not even the good entry read before the bad one.
    EXPECT_EQ(back->NextEntryName(-1, nullptr, 0, nullptr), -1);
  }
  ZipPtr back = NewZip();
  EXPECT_EQ(back->OpenArchiveFile(Path("missing.zip").c_str()), kInvalidZipFile);
  // From a buffer, what can be found is taken.
  back->LoadFromBuffer(badSignature.data(), static_cast<int>(badSignature.size()));
  EXPECT_TRUE(back->ContainsEntry("a.txt"));
  EXPECT_FALSE(back->ContainsEntry("b.txt"));
  back->LoadFromBuffer(truncated.data(), static_cast<int>(truncated.size()));
  // The first record cannot be read, so nothing is taken, and a.txt from the load before is gone
  // too: loading replaces what the archive held.
  EXPECT_EQ(back->NextEntryName(-1, nullptr, 0, nullptr), -1);
}

// The end record is looked for from the back in large pieces; a comment of 65,535 bytes puts
// it beyond the first piece.
TEST_F(ZipArchive, TheEndRecordIsFoundBehindTheLongestComment) {
  ZipPtr zip = NewZip();
  const std::string data = PatternBytes(70000, 3);
  zip->AddBufferEntry("big", data.data(), static_cast<int>(data.size()), false);
  std::string saved = Saved(zip.get());
  // Without the 32-byte comment, the archive ends with the end record's comment length field.
  // Setting both its bytes to 0xFF makes it 65535, the most the field can hold, and that many
  // bytes are then appended. The end record now starts 65557 bytes before the end.
  saved.resize(saved.size() - 32);
  saved[saved.size() - 2] = static_cast<char>(0xFF);
  saved[saved.size() - 1] = static_cast<char>(0xFF);
  saved += std::string(65535, 'c');
  WriteFile(Path("comment.zip"), saved);
  ZipPtr back = NewZip();
  const ZipFile_t file = back->OpenArchiveFile(Path("comment.zip").c_str());
  ASSERT_NE(file, kInvalidZipFile);
  CGrowableBuffer buffer;
  ASSERT_TRUE(back->ReadEntryFromHandle(file, "big", false, &buffer));
  EXPECT_EQ(buffer.TellPut(), 70000);
  close(file);
}

TEST_F(ZipArchive, TemporaryFilesSpillEntriesAndNeverShareAName) {
  std::vector<ZipPtr> zips;
  std::vector<std::string> names;
  // The count covers the whole process, so the test compares against its value at the start and
  // not against 0.
  const int before = IZip::LiveZipCount();
  for (int i = 0; i < 8; ++i) {
    zips.push_back(NewZip(m_dir.c_str()));
    names.push_back(static_cast<CZip*>(zips.back().get())->TempFileName());
    ASSERT_FALSE(names.back().empty());
    for (int j = 0; j < i; ++j) EXPECT_NE(names[static_cast<size_t>(j)], names.back());
  }
  EXPECT_EQ(IZip::LiveZipCount(), before + 8);
  const std::string data = PatternBytes(100000, 9);
  zips[0]->AddBufferEntry("spilled", data.data(), static_cast<int>(data.size()), false);
  // The data goes to the temporary file when it is added, not when the archive is saved, and the
  // file holds nothing else: its size is exactly that of the entry.
  EXPECT_EQ(std::filesystem::file_size(names[0]), data.size());
  EXPECT_EQ(ReadFromMemory(zips[0].get(), "spilled", false), data);
  {
    // The block releases this archive before the live count is compared with its starting value.
    ZipPtr back = NewZip();
    const std::string saved = Saved(zips[0].get());
    back->LoadFromBuffer(saved.data(), static_cast<int>(saved.size()));
    EXPECT_EQ(ReadFromMemory(back.get(), "spilled", false), data);
  }
  // Releasing an archive also deletes its temporary file, which the loop below checks for all
  // eight names.
  zips.clear();
  EXPECT_EQ(IZip::LiveZipCount(), before);
  for (const std::string& name : names) EXPECT_FALSE(std::filesystem::exists(name));
  ZipPtr systemTemp = NewZip("");
  EXPECT_TRUE(std::filesystem::exists(static_cast<CZip*>(systemTemp.get())->TempFileName()));
}

TEST_F(ZipArchive, DiskFilesAreAddedWholeAndUnreadableOnesAreNot) {
  const std::string data = PatternBytes(12345, 4);
  WriteFile(Path("src.bin"), data);
  ZipPtr zip = NewZip();
  zip->AddDiskFile("Copy.bin", Path("src.bin").c_str());
  zip->AddDiskFile("missing.bin", Path("nothing-here").c_str());
  // On POSIX systems a directory can be opened for reading but not read. The failure comes later
  // than for a missing file, and must not leave an empty entry either.
  zip->AddDiskFile("dir.bin", m_dir.c_str());
  EXPECT_EQ(ReadFromMemory(zip.get(), "copy.bin", false), data);
  EXPECT_FALSE(zip->ContainsEntry("missing.bin"));
  EXPECT_FALSE(zip->ContainsEntry("dir.bin"));
}

// Archives the object writes in the compatible format are ordinary stored zips.
TEST_F(ZipArchive, RealZipToolsReadTheArchivesByteExact) {
  // The two macros hold the paths of the tools; an empty string means the tool was not found, and
  // the test is skipped instead of failing.
  if (!*QFS_UNZIP || !*QFS_PYTHON3) GTEST_SKIP() << "unzip or python3 is not installed";
  for (int alignment : {0, 4, 2048}) {
    ZipPtr zip = NewZip(m_dir.c_str());
    zip->SetAlignment(alignment != 0, true, alignment);
    for (int i = 0; i < 6; ++i) {
      const std::string data = PatternBytes(static_cast<size_t>(1 + i * 4001), static_cast<unsigned>(i));
      // The same bytes are written to src under the entry's name, so the script can compare each
      // entry with a file that never went through the archive.
      WriteFile(Path("src/d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".bin"), data);
      zip->AddBufferEntry(("d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".bin").c_str(), data.data(),
                          static_cast<int>(data.size()), false);
    }
    const std::string path = SaveToFile(zip.get(), "tools" + std::to_string(alignment) + ".zip");
    // With -t unzip reads every entry and checks its CRC without writing files, and returns 0 only
    // if nothing was wrong. Padding that a strict reader would reject shows here.
    const std::string unzip = std::string(QFS_UNZIP) + " -tqq " + path + " >/dev/null 2>&1";
    EXPECT_EQ(system(unzip.c_str()), 0) << alignment;
    // The script goes further than the CRC check: it compares contents, requires the stored method
    // and counts six entries, so a missing entry fails as well. A failed assert ends Python with a
    // non-zero status, which the test sees.
    WriteFile(Path("check.py"),
              "import sys, zipfile, os\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "assert z.testzip() is None\n"
              "for info in z.infolist():\n"
              "    want = open(os.path.join(sys.argv[2], info.filename), 'rb').read()\n"
              "    assert z.read(info) == want, info.filename\n"
              "    assert info.compress_type == zipfile.ZIP_STORED\n"
              "assert len(z.infolist()) == 6\n");
    const std::string python =
        std::string(QFS_PYTHON3) + " " + Path("check.py") + " " + path + " " + Path("src") + " >/dev/null 2>&1";
    EXPECT_EQ(system(python.c_str()), 0) << alignment;
  }
}

}  // namespace
