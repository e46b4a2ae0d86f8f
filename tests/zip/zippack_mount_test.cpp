// Zip packs mounted through the file system: explicit zips written by real tools,
// a directory's numbered zips, map packs and their hold bracket, the preload
// operations and the read monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/filehandle.h"
#include "packs/zippackfile.h"
#include "settings/convars.h"
#include "stdio/filesystem_stdio.h"
#include "zip_test_util.h"

using namespace zip_test;

namespace {

// The file system's own form of a path: '\\' separators, lower case.
std::string CoreForm(std::string path) {
  // tolower takes an int that must be in unsigned char range, so the cast keeps a byte above 0x7F
  // from going in negative. "/tmp/Ab" becomes "\\tmp\\ab", the form the search path strings and
  // warnings are compared in.
  for (char& c : path) c = c == '/' ? '\\' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return path;
}

// Zip fields are little-endian at any offset, so they are put together byte by byte. Going through
// uint8_t stops a byte such as 0x90 from being sign-extended over the upper half: bytes 0x34 0x12
// give 0x1234.
uint32_t Le16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}
uint32_t Le32(const std::string& s, size_t at) { return Le16(s, at) | Le16(s, at + 2) << 16; }

// Records of a zip without archive comment whose local extra field length
// differs from the central one.
int CountDifferingExtraFields(const std::string& zip) {
  // The end record is 22 bytes when no comment follows it, so it starts exactly there. With a
  // comment this offset would point into the comment text, which is why the caller counts only for
  // the uncommented zip.
  const size_t end = zip.size() - 22;
  size_t pos = Le32(zip, end + 16);
  const uint32_t total = Le16(zip, end + 10);
  int differing = 0;
  for (uint32_t i = 0; i < total; ++i) {
    const uint32_t local = Le32(zip, pos + 42);
    // Both headers carry an extra field length of their own: at offset 28 in the local header, at
    // 30 in the central record. A reader that used the central one to find the data would land a
    // few bytes off where they differ.
    if (Le16(zip, local + 28) != Le16(zip, pos + 30)) ++differing;
    // A central record is 46 fixed bytes followed by name, extra field and comment, all of
    // variable length, so the next record is found only by adding the three lengths.
    pos += 46 + Le16(zip, pos + 28) + Le16(zip, pos + 30) + Le16(zip, pos + 32);
  }
  return differing;
}

// Runs each test between StartUp and Terminate of one file system object that all tests share.
// What a test leaves in it, such as search paths or the monitor setting, would reach the next
// test, so TearDown undoes it.
class ZipPackMount : public ::testing::Test {
 protected:
  void SetUp() override { m_fs.StartUp(); }
  void TearDown() override {
    // The monitor setting is a global variable outside the file system object. A test that stops
    // early at a failed ASSERT would otherwise leave it on, and later tests that count messages
    // would see extra ones.
    fs_monitor_read_from_pack.SetFromInt(0);
    m_fs.Terminate();
  }

  // The whole file through the file system's handle operations.
  std::string ReadThroughFs(const char* name, const char* pathId = "GAME", const char* mode = "rb") {
    FsFileHandle_t file = m_fs.Open(name, mode, pathId);
    // A marker rather than an empty string, so that a file that cannot be opened is told apart
    // from one that opens and delivers nothing.
    if (!file) return "<missing>";
    std::string out;
    char buffer[1000];
    for (;;) {
      // The buffer is smaller than the larger test files, so the file position has to advance
      // correctly between calls. With full reads, 12345 bytes come as twelve reads of 1000 and one
      // of 345, and the next read returns 0 and ends the loop.
      const int n = m_fs.Read(buffer, sizeof(buffer), file);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    m_fs.Close(file);
    return out;
  }

  // Returns the entries of one path ID in search order, joined by ';' and each ending in '\\'. An
  // empty result means that nothing is mounted under that ID.
  std::string SearchPaths(const char* pathId = "GAME") {
    char text[4096];
    m_fs.BuildSearchPathString(pathId, true, text, sizeof(text));
    return text;
  }

  // The packs of the current search paths, in list order.
  std::vector<CPackFile*> Packs() {
    // The pointers take no reference. They stay usable only while a search path or an open file
    // keeps the pack alive, so they must not be used after ClearSearchPaths. A pack mounted under
    // two path IDs is listed twice.
    std::vector<CPackFile*> packs;
    for (const CSearchPathEntry& entry : m_fs.SnapshotSearchPaths())
      if (entry.Pack()) packs.push_back(entry.Pack());
    return packs;
  }

  CFileSystem_Stdio& m_fs = TheFileSystem();
  TempDir m_dir;
};

TEST_F(ZipPackMount, InfoZipStoredZipsReadByteExact) {
  const std::string foo = PatternBytes(5000, 1), wav = PatternBytes(12345, 2), readme = "read me\n";
  m_dir.Write("src/materials/Foo.qmt", foo);
  m_dir.Write("src/sound/a.wav", wav);
  m_dir.Write("src/readme.txt", readme);
  // Kept outside src, so that it does not become an entry of the zip made from that directory.
  m_dir.Write("comment.txt", "an archive comment written by zip -z\n");
  for (bool withComment : {false, true}) {
    const std::string zip = m_dir.File(withComment ? "commented.zip" : "pack.zip");
    // The shell changes into src so that entry names are relative to it. With -z the tool reads
    // the comment from standard input, hence the redirection; without -z the input is simply not
    // used.
    ASSERT_EQ(RunShell("cd '" + m_dir.File("src") + "' && zip -0 -r -q " + (withComment ? "-z " : "") + "'" + zip +
                       "' . < '" + m_dir.File("comment.txt") + "'"),
              0);
    const std::string bytes = ReadFile(zip);
    if (!withComment) {
      // Info-ZIP's default extra fields differ between local and central headers;
      // the data must still be found.
      ASSERT_GT(CountDifferingExtraFields(bytes), 0);
    } else {
      ASSERT_NE(bytes.find("an archive comment"), std::string::npos);
    }

    ASSERT_TRUE(m_fs.MountZipFile(zip.c_str(), "GAME")) << zip;
    EXPECT_EQ(ReadThroughFs("materials/foo.qmt"), foo);
    // The entry was stored as Foo.qmt with a forward slash. Lookup has to ignore both case and
    // separator style, so both spellings reach the same bytes.
    EXPECT_EQ(ReadThroughFs("MATERIALS\\FOO.QMT"), foo);
    EXPECT_EQ(ReadThroughFs("sound/a.wav"), wav);
    EXPECT_EQ(ReadThroughFs("readme.txt"), readme);
    // The pack belongs to "GAME" alone; asking under another path ID must not find it.
    EXPECT_EQ(ReadThroughFs("materials/foo.qmt", "MOD"), "<missing>");
    EXPECT_EQ(SearchPaths(), CoreForm(zip) + "\\");

    const std::vector<CPackFile*> packs = Packs();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_FALSE(packs[0]->m_isMapPack);
    EXPECT_NE(packs[0]->m_file, nullptr);  // a zip file stays open
    // A plain zip fills its file from the first byte. For a zip inside a map this is the offset of
    // the lump instead.
    EXPECT_EQ(packs[0]->m_startOffset, 0u);
    EXPECT_NE(packs[0]->m_fileTime, 0);
    // The second pass expects exactly one pack and one search path, so the first zip has to go
    // before the loop continues.
    m_fs.ClearSearchPaths();
  }
}

TEST_F(ZipPackMount, PythonStoredZipsWithAndWithoutCommentMount) {
  for (int commentLength : {0, 100}) {
    const std::string zip = m_dir.File("py" + std::to_string(commentLength) + ".zip");
    // The first argument is the zip to write and the second the comment length. One.bin holds the
    // byte values 0 to 255 forty times, 10240 bytes, so a text conversion or a stop at a NUL
    // anywhere on the way would show.
    const std::string script =
        "import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED) as z:\n"
        "    z.comment=b'c'*int(sys.argv[2])\n"
        "    z.writestr('Data/One.bin', bytes(range(256))*40)\n"
        "    z.writestr('data/two.txt', 'two\\n')\n";
    m_dir.Write("make.py", script);
    ASSERT_EQ(RunShell("python3 '" + m_dir.File("make.py") + "' '" + zip + "' " + std::to_string(commentLength)), 0);
    ASSERT_TRUE(m_fs.MountZipFile(zip.c_str(), "GAME")) << commentLength;
    std::string expected;
    for (int i = 0; i < 40; ++i)
      for (int b = 0; b < 256; ++b) expected += static_cast<char>(b);
    EXPECT_EQ(ReadThroughFs("data/one.bin"), expected) << commentLength;
    EXPECT_EQ(ReadThroughFs("data/two.txt"), "two\n") << commentLength;
    m_fs.ClearSearchPaths();
  }
}

TEST_F(ZipPackMount, CompressedAndMissingZipsAreNotMounted) {
  // A long run of one letter compresses well, which makes the tool really use deflate. For data
  // that does not shrink it would store the entry, and the zip would mount.
  m_dir.Write("src/big.txt", std::string(20000, 'a'));
  ASSERT_EQ(RunShell("cd '" + m_dir.File("src") + "' && zip -q -9 ../deflated.zip big.txt"), 0);
  {
    // Each block has a capture of its own, so the warning about the compressed zip is not counted
    // in the block below, where silence is expected.
    SpewCapture spew;
    EXPECT_FALSE(m_fs.MountZipFile(m_dir.File("deflated.zip").c_str(), "GAME"));
    EXPECT_EQ(spew.Text(SpewKind::Warning), "Incompatible pack file detected!  File is compressed\n");
  }
  {
    SpewCapture spew;
    EXPECT_FALSE(m_fs.MountZipFile(m_dir.File("missing.zip").c_str(), "GAME"));
    // Nine bytes are fewer than the 22 of an end record, so there is no directory to find. Like a
    // missing file, this is refused without a message.
    m_dir.Write("notazip.zip", "just text");
    EXPECT_FALSE(m_fs.MountZipFile(m_dir.File("notazip.zip").c_str(), "GAME"));
    EXPECT_EQ(spew.All(), "");
  }
  EXPECT_EQ(SearchPaths(), "");
}

class ZipPackNumbered : public ZipPackMount {
 protected:
  // zip0, zip1 and zip3: zip3 is never reached because zip2 is missing.
  void SetUp() override {
    ZipPackMount::SetUp();
    // which.txt is in every zip and names the zip it came from, so reading it tells which pack won
    // the search. The onlyN.txt entries tell whether zip N is mounted at all.
    for (int n : {0, 1, 3}) {
      ZipLayout layout;
      layout.entries = {Entry("which.txt", "zip" + std::to_string(n)),
                      Entry("only" + std::to_string(n) + ".txt", "only in zip" + std::to_string(n))};
      m_dir.Write("content/zip" + std::to_string(n) + ".zip", BuildZip(layout));
    }
    m_dir.Write("content/loose.txt", "loose");
    m_dir.Write("other/x.txt", "x");
    // Search path strings are in the core form and end with a separator, so the expected directory
    // names are built the same way once.
    m_content = CoreForm(m_dir.File("content")) + "\\";
    m_other = CoreForm(m_dir.File("other")) + "\\";
  }
  std::string m_content, m_other;
};

TEST_F(ZipPackNumbered, AtTheHeadTheHighestNumberComesFirst) {
  m_fs.InsertSearchPath(m_dir.File("other").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs.InsertSearchPath(m_dir.File("content").c_str(), "GAME", PATH_ADD_TO_HEAD);
  // Inserting at the head puts the zips in front of their directory, the higher number first, so a
  // later zip overrides an earlier one and both override loose files. The whole group goes before
  // the path that was there already.
  EXPECT_EQ(SearchPaths(), m_content + "zip1.zip\\;" + m_content + "zip0.zip\\;" + m_content + ";" + m_other);
  EXPECT_EQ(ReadThroughFs("which.txt"), "zip1");
  EXPECT_EQ(ReadThroughFs("only0.txt"), "only in zip0");
  EXPECT_EQ(ReadThroughFs("only3.txt"), "<missing>");
  EXPECT_EQ(ReadThroughFs("loose.txt"), "loose");
}

TEST_F(ZipPackNumbered, AtTheTailTheDirectoryPrecedesItsZips) {
  m_fs.InsertSearchPath(m_dir.File("other").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs.InsertSearchPath(m_dir.File("content").c_str(), "GAME", PATH_ADD_TO_TAIL);
  // At the tail the directory comes before its zips, so loose files win over packed ones. Among
  // the zips the order is unchanged: zip1 still hides zip0.
  EXPECT_EQ(SearchPaths(), m_other + ";" + m_content + ";" + m_content + "zip1.zip\\;" + m_content + "zip0.zip\\");
  EXPECT_EQ(ReadThroughFs("which.txt"), "zip1");
}

TEST_F(ZipPackNumbered, AnUnreadableZipIsLeftOutAndTheOthersStay) {
  ZipLayout compressed;
  compressed.entries = {Entry("which.txt", "bad")};
  // Only the method field says 8, deflate; that alone is enough for the zip to be refused.
  compressed.entries[0].method = 8;
  m_dir.Write("content/zip1.zip", BuildZip(compressed));
  SpewCapture spew;
  m_fs.InsertSearchPath(m_dir.File("content").c_str(), "GAME", PATH_ADD_TO_HEAD);
  // The refused zip1 leaves no entry behind, and unlike a gap in the numbers it does not hide the
  // zip below it.
  EXPECT_EQ(SearchPaths(), m_content + "zip0.zip\\;" + m_content);
  EXPECT_EQ(ReadThroughFs("which.txt"), "zip0");
  EXPECT_EQ(spew.Text(SpewKind::Warning), "Incompatible pack file detected!  File is compressed\n");
}

TEST_F(ZipPackNumbered, TheSameZipUnderTwoPathIdsSharesOnePack) {
  m_fs.InsertSearchPath(m_dir.File("content").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs.InsertSearchPath(m_dir.File("content").c_str(), "MOD", PATH_ADD_TO_TAIL);
  const std::vector<CPackFile*> packs = Packs();
  // Two zips under two path IDs give four entries: zip1 and zip0 for GAME, then zip1 and zip0 for
  // MOD. Entries 0 and 2, and 1 and 3, must therefore be the same object, not two packs of one
  // file.
  ASSERT_EQ(packs.size(), 4u);
  EXPECT_EQ(packs[0], packs[2]);
  EXPECT_EQ(packs[1], packs[3]);
  EXPECT_EQ(ReadThroughFs("which.txt", "MOD"), "zip1");
}

class ZipPackMap : public ZipPackMount {
 protected:
  std::string WriteMap(const std::string& name, const std::string& marker, MapLayout layout = {}) {
    // Without a zip of its own the map gets two entries: one whose name is the same in every map
    // but whose text holds the marker, and one named after the marker. Together they show which
    // map answers a lookup. A caller's zip is left as it is.
    if (layout.zip.empty()) {
      ZipLayout zip;
      zip.entries = {Entry("materials/map.qmt", "map material of " + marker), Entry("maps/" + marker + ".txt", marker)};
      layout.zip = BuildZip(zip);
    }
    m_dir.Write(name, BuildMap(layout));
    return m_dir.File(name);
  }
  // Returns the first map pack, or null when none is mounted. It takes no reference, so a test
  // that looks at the pack after replacing its map must add one.
  CPackFile* MapPack() {
    for (const CSearchPathEntry& entry : m_fs.SnapshotSearchPaths())
      if (entry.IsMapPack()) return entry.Pack();
    return nullptr;
  }
  int MapEntryCount() {
    int n = 0;
    for (const CSearchPathEntry& entry : m_fs.SnapshotSearchPaths()) n += entry.IsMapPack();
    return n;
  }
};

// Versions 19 and 20 with the magic "QBSP" are accepted, and their neighbours 18 and 21 are
// refused. A lump of 16 bytes cannot hold even the 22-byte end record. Each refusal is silent,
// since a map without a usable zip is not an error.
TEST_F(ZipPackMap, HeaderRulesDecideWhetherTheEmbeddedZipMounts) {
  struct Case {
    const char* what;
    MapLayout layout;
    bool mounts;
  } cases[] = {
      {"version 20", MapLayout{20, "", -1, "QBSP"}, true},
      {"version 19", MapLayout{19, "", -1, "QBSP"}, true},
      {"version 21", MapLayout{21, "", -1, "QBSP"}, false},
      {"version 18", MapLayout{18, "", -1, "QBSP"}, false},
      {"other magic", MapLayout{20, "", -1, "VBSP"}, false},
      {"lump of 16 bytes", MapLayout{20, "", 16, "QBSP"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SpewCapture spew;
    const std::string path = WriteMap("map" + std::to_string(n++) + ".bsp", "m", c.layout);
    m_fs.InsertSearchPath(path.c_str(), "GAME", PATH_ADD_TO_TAIL);
    EXPECT_EQ(MapEntryCount(), c.mounts ? 1 : 0) << c.what;
    EXPECT_EQ(ReadThroughFs("materials/map.qmt"), c.mounts ? "map material of m" : "<missing>") << c.what;
    EXPECT_EQ(spew.All(), "") << c.what;
    m_fs.ClearSearchPaths();
  }
}

// The map file is BuildMap's header, 100 bytes, the zip and 200 bytes.
TEST_F(ZipPackMap, APackLumpReachingPastTheFileIsRefusedWithAWarning) {
  ZipLayout zip;
  zip.entries = {Entry("materials/map.qmt", "map material")};
  const std::string zipBytes = BuildZip(zip);
  struct Case {
    const char* what;
    // Wide enough to keep 0xFFFFFFFF positive. In a 32-bit int it would become -1, the value the
    // other cases pass when they ask for no particular length.
    int64_t lumpLength;
    bool mounts;
  } cases[] = {
      {"4 GiB", 0xFFFFFFFF, false},
      {"one byte past the end", static_cast<int64_t>(zipBytes.size()) + 201, false},
      {"up to the end", static_cast<int64_t>(zipBytes.size()) + 200, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SpewCapture spew;
    const std::string path = WriteMap("damaged" + std::to_string(n++) + ".bsp", "", MapLayout{20, zipBytes, c.lumpLength, "QBSP"});
    m_fs.InsertSearchPath(path.c_str(), "GAME", PATH_ADD_TO_TAIL);
    EXPECT_EQ(MapEntryCount(), c.mounts ? 1 : 0) << c.what;
    EXPECT_EQ(ReadThroughFs("materials/map.qmt"), c.mounts ? "map material" : "<missing>") << c.what;
    if (c.mounts) {
      EXPECT_EQ(spew.All(), "") << c.what;
    } else {
      EXPECT_NE(spew.All().find("pack lump lies outside the file"), std::string::npos) << c.what;
      // The warning has to name the map, in the core form of its path, so that the damaged file
      // can be found.
      EXPECT_NE(spew.All().find(CoreForm(path)), std::string::npos) << c.what << ": " << spew.All();
    }
    m_fs.ClearSearchPaths();
  }
}

TEST_F(ZipPackMap, MapPacksReadTheLumpAndKeepTheirFileClosedWhenIdle) {
  const std::string path = WriteMap("maps/town.bsp", "town");
  m_fs.InsertSearchPath(path.c_str(), "GAME", PATH_ADD_TO_TAIL);
  CPackFile* pack = MapPack();
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->m_startOffset, kMapZipOffset);
  EXPECT_EQ(pack->m_file, nullptr);
  EXPECT_EQ(ReadThroughFs("maps/town.txt"), "town");
  // The map was inserted under GAME only, yet its entries also answer to the path ID "BSP".
  EXPECT_EQ(ReadThroughFs("maps/town.txt", "BSP"), "town");
  EXPECT_EQ(pack->m_file, nullptr);

  // Two open entries share one file handle of the pack, and m_openFileCount counts them. The first
  // Close brings 2 down to 1 and must leave the handle open for the other entry; the one that
  // reaches 0 closes it.
  FsFileHandle_t a = m_fs.Open("materials/map.qmt", "rb", "GAME");
  FsFileHandle_t b = m_fs.Open("maps/town.txt", "rb", "GAME");
  ASSERT_TRUE(a && b);
  EXPECT_NE(pack->m_file, nullptr);
  EXPECT_EQ(pack->m_openFileCount, 2);
  m_fs.Close(a);
  EXPECT_NE(pack->m_file, nullptr);
  m_fs.Close(b);
  EXPECT_EQ(pack->m_file, nullptr);
  EXPECT_EQ(pack->m_openFileCount, 0);
}

TEST_F(ZipPackMap, ReadsDeliverNothingWhenTheMapFileCannotBeReopened) {
  const std::string path = WriteMap("maps/gone.bsp", "gone");
  m_fs.InsertSearchPath(path.c_str(), "GAME", PATH_ADD_TO_TAIL);
  // Removing the file makes a reopen fail because the idle pack holds no handle. Had it kept one,
  // a POSIX system would go on reading the deleted file through it.
  ASSERT_EQ(remove(path.c_str()), 0);
  FsFileHandle_t file = m_fs.Open("maps/gone.txt", "rb", "GAME");
  ASSERT_NE(file, nullptr);  // the directory is in memory
  char buffer[8];
  EXPECT_EQ(m_fs.Read(buffer, sizeof(buffer), file), 0);
  // The size comes from the directory in memory, so it stays right, 4 bytes for "gone", even
  // though no data can be read.
  EXPECT_EQ(m_fs.Size(file), 4u);
  m_fs.Close(file);
  // The count must return to 0 after a failed reopen as well; one left over would keep the pack
  // from ever counting as idle.
  EXPECT_EQ(MapPack()->m_openFileCount, 0);
}

TEST_F(ZipPackMap, TheSameMapTwiceGivesOneSearchPathAndAnotherMapReplacesIt) {
  const std::string first = WriteMap("maps/first.bsp", "first");
  const std::string second = WriteMap("maps/second.bsp", "second");
  m_fs.InsertSearchPath(first.c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs.InsertSearchPath(first.c_str(), "GAME", PATH_ADD_TO_TAIL);
  EXPECT_EQ(MapEntryCount(), 1);
  EXPECT_EQ(ReadThroughFs("maps/first.txt"), "first");
  // Map packs are not stacked: a different map takes the place of the mounted one, even when it is
  // added at the tail. The shared name map.qmt then has to come from the second map.
  m_fs.InsertSearchPath(second.c_str(), "GAME", PATH_ADD_TO_TAIL);
  EXPECT_EQ(MapEntryCount(), 1);
  EXPECT_EQ(ReadThroughFs("maps/first.txt"), "<missing>");
  EXPECT_EQ(ReadThroughFs("maps/second.txt"), "second");
  EXPECT_EQ(ReadThroughFs("materials/map.qmt"), "map material of second");
}

TEST_F(ZipPackMap, AHoldKeepsTheMapFileOpenAcrossOpensAndCloses) {
  const std::string path = WriteMap("maps/held.bsp", "held");
  m_fs.InsertSearchPath(path.c_str(), "GAME", PATH_ADD_TO_TAIL);
  CPackFile* pack = MapPack();
  ASSERT_NE(pack, nullptr);
  // Counted after a first walk: the file system's shared copy of the list holds a
  // reference of its own from then on.
  EXPECT_EQ(ReadThroughFs("maps/held.txt"), "held");
  const int refs = pack->GetRefCount();

  // A hold takes one open count and one reference on the mounted map pack, so the handle survives
  // the gap between one file's Close and the next Open.
  m_fs.BeginMapPackHold();
  EXPECT_NE(pack->m_file, nullptr);
  EXPECT_EQ(pack->m_openFileCount, 1);
  EXPECT_EQ(pack->GetRefCount(), refs + 1);
  CStdFilesystemFile* held = pack->m_file;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadThroughFs("maps/held.txt"), "held");
  EXPECT_EQ(pack->m_file, held);  // never reopened

  m_fs.BeginMapPackHold();  // nested: nothing more is taken
  EXPECT_EQ(pack->m_openFileCount, 1);
  // Closes only the inner bracket. Holds are counted, so the pack is let go by the End that
  // matches the first Begin.
  m_fs.EndMapPackHold();
  EXPECT_NE(pack->m_file, nullptr);

  FsFileHandle_t open = m_fs.Open("maps/held.txt", "rb", "GAME");
  ASSERT_NE(open, nullptr);
  m_fs.EndMapPackHold();
  EXPECT_NE(pack->m_file, nullptr);  // an entry is still open
  // The hold's reference is gone and the one taken by the open entry remains: refs + 1 + 1 - 1.
  // That reference keeps the pack alive until the entry is closed.
  EXPECT_EQ(pack->GetRefCount(), refs + 1);
  m_fs.Close(open);
  EXPECT_EQ(pack->m_file, nullptr);
  EXPECT_EQ(pack->m_openFileCount, 0);
  EXPECT_EQ(pack->GetRefCount(), refs);

  // If the hold count went below zero here, the next Begin would only bring it back to 0 and take
  // nothing. The check after that Begin would then find the file closed.
  m_fs.EndMapPackHold();  // unbalanced: ignored
  m_fs.BeginMapPackHold();
  EXPECT_NE(pack->m_file, nullptr);
  m_fs.EndMapPackHold();
  EXPECT_EQ(pack->m_file, nullptr);
}

TEST_F(ZipPackMap, EndingAHoldGivesBackWhatItTookAfterTheMapChanged) {
  const std::string first = WriteMap("maps/a.bsp", "a");
  const std::string second = WriteMap("maps/b.bsp", "b");
  m_fs.InsertSearchPath(first.c_str(), "GAME", PATH_ADD_TO_TAIL);
  CPackFile* a = MapPack();
  ASSERT_NE(a, nullptr);
  m_fs.BeginMapPackHold();
  a->AddRef();  // observe it past its search path
  m_fs.InsertSearchPath(second.c_str(), "GAME", PATH_ADD_TO_TAIL);
  CPackFile* b = MapPack();
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  // The hold stays with the pack it was taken on; replacing the map neither moves it to b nor
  // drops it. Ending the hold must therefore give back a's count and leave b's at 0, not lower.
  EXPECT_EQ(a->m_openFileCount, 1);
  EXPECT_EQ(b->m_openFileCount, 0);
  m_fs.EndMapPackHold();
  EXPECT_EQ(a->m_openFileCount, 0);
  EXPECT_EQ(a->m_file, nullptr);
  // Search path and hold have both let go, so only the test's own reference is left. The Release
  // below gives it up, and a must not be used after it.
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(b->m_openFileCount, 0);
  a->Release();
  EXPECT_EQ(ReadThroughFs("maps/b.txt"), "b");
}

ZipLayout PreloadedLayout(const std::string& data) {
  ZipLayout layout;
  layout.entries = {Entry("pre/loaded.bin", data)};
  // The preload section takes record 0, so the only entry is record 1. Its first 32 bytes are kept
  // in the section.
  return WithPreload(layout, {{1, data.substr(0, 32)}});
}

TEST_F(ZipPackMap, PreloadOperationsLoadAndFreeEveryPacksSection) {
  const std::string data = PatternBytes(400, 31);
  m_dir.Write("pre.zip", BuildZip(PreloadedLayout(data)));
  ASSERT_TRUE(m_fs.MountZipFile(m_dir.File("pre.zip").c_str(), "GAME"));
  MapLayout map;
  map.zip = BuildZip(PreloadedLayout(data));
  m_fs.InsertSearchPath(WriteMap("maps/pre.bsp", "pre", map).c_str(), "GAME", PATH_ADD_TO_TAIL);
  std::vector<CPackFile*> packs = Packs();
  ASSERT_EQ(packs.size(), 2u);
  auto* zip = static_cast<CZipPackFile*>(packs[0]);
  auto* mapPack = static_cast<CZipPackFile*>(packs[1]);
  ASSERT_TRUE(mapPack->m_isMapPack);
  EXPECT_TRUE(zip->IsPreloadLoaded());
  EXPECT_TRUE(mapPack->IsPreloadLoaded());  // loaded while the directory was read

  m_fs.FreePackPreloads();
  EXPECT_FALSE(zip->IsPreloadLoaded());
  EXPECT_FALSE(mapPack->IsPreloadLoaded());
  m_fs.LoadPackPreloads();
  EXPECT_TRUE(zip->IsPreloadLoaded());
  // Loading the section again needs an open file. The plain zip always has one; the map pack has
  // one only during a hold or while an entry is open, so it is passed over here and loaded inside
  // the hold below.
  EXPECT_FALSE(mapPack->IsPreloadLoaded());  // its file is closed outside a hold
  m_fs.BeginMapPackHold();
  m_fs.LoadPackPreloads();
  m_fs.EndMapPackHold();
  EXPECT_TRUE(mapPack->IsPreloadLoaded());

  fs_monitor_read_from_pack.SetFromInt(1);
  SpewCapture spew;
  FsFileHandle_t file = m_fs.Open("pre/loaded.bin", "rb", "GAME");
  ASSERT_NE(file, nullptr);
  char head[16];
  // 16 bytes from the start lie within the 32 preloaded ones, so the read is served from memory.
  // The monitor reports a preload line with both numbers and no file read.
  EXPECT_EQ(m_fs.Read(head, sizeof(head), file), 16);
  EXPECT_EQ(std::string(head, 16), data.substr(0, 16));
  m_fs.Close(file);
  EXPECT_EQ(spew.Text(SpewKind::Msg), "Read From Pack: [Preload] Requested:16, Total:32, pre\\loaded.bin\n");
}

TEST_F(ZipPackMap, TheReadMonitorReportsFileReadsByThreadAsSet) {
  const std::string path = WriteMap("maps/mon.bsp", "mon");
  m_fs.InsertSearchPath(path.c_str(), "GAME", PATH_ADD_TO_TAIL);
  const std::string mapBytes = ReadFile(path);
  // The data of maps/mon.txt follows its name in its local header (no extra field).
  const size_t dataAt = mapBytes.find("maps/mon.txt", kMapZipOffset) + strlen("maps/mon.txt");
  char expected[200];
  // The offset reported is the one in the map file, not in the embedded zip, and 3 is the length
  // of "mon".
  snprintf(expected, sizeof(expected), "Read From Pack: Sync I/O: Requested:%7d, Offset:0x%16.16llx, maps\\mon.txt\n", 3,
           static_cast<unsigned long long>(dataAt));
  auto readOnThisThread = [&] {
    SpewCapture spew;
    EXPECT_EQ(ReadThroughFs("maps/mon.txt"), "mon");
    return spew.Text(SpewKind::Msg);
  };
  auto readOnAWorker = [&] {
    SpewCapture spew;
    std::thread worker([&] { EXPECT_EQ(ReadThroughFs("maps/mon.txt"), "mon"); });
    // The worker has to finish before the text is taken, or its message could be missed.
    worker.join();
    return spew.Text(SpewKind::Msg);
  };
  EXPECT_EQ(readOnThisThread(), "");
  fs_monitor_read_from_pack.SetFromInt(1);
  EXPECT_EQ(readOnThisThread(), expected);
  EXPECT_EQ(readOnAWorker(), expected);
  // Setting 1 reports reads on both threads, setting 2 only those on this one. The worker's
  // message was captured under setting 1, so the empty result here comes from the setting and not
  // from the capture.
  fs_monitor_read_from_pack.SetFromInt(2);
  EXPECT_EQ(readOnThisThread(), expected);
  EXPECT_EQ(readOnAWorker(), "");
}

TEST_F(ZipPackMount, CoreHandleOperationsOnZipEntries) {
  ZipLayout layout;
  layout.entries = {Entry("cfg/lines.txt", "ab\r\ncd"), Entry("data/blob.bin", PatternBytes(3000, 41))};
  m_dir.Write("ops.zip", BuildZip(layout));
  ASSERT_TRUE(m_fs.MountZipFile(m_dir.File("ops.zip").c_str(), "GAME"));

  FsFileHandle_t blob = m_fs.Open("data/blob.bin", "rb", "GAME");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(m_fs.Size(blob), 3000u);
  // 100 back from the end of 3000 is 2900. The read then asks for 200 bytes but gets the 100 that
  // are left; reaching the end this way sets end of file without making the handle bad.
  m_fs.Seek(blob, -100, FILESYSTEM_SEEK_TAIL);
  EXPECT_EQ(m_fs.Tell(blob), 2900u);
  char buffer[200];
  EXPECT_EQ(m_fs.Read(buffer, sizeof(buffer), blob), 100);
  EXPECT_EQ(std::string(buffer, 100), PatternBytes(3000, 41).substr(2900));
  EXPECT_TRUE(m_fs.EndOfFile(blob));
  EXPECT_TRUE(m_fs.IsOk(blob));
  m_fs.Close(blob);
  EXPECT_EQ(m_fs.Size("data/blob.bin", "GAME"), 3000u);

  struct Case {
    const char* mode;
    // ReadLine keeps the line end. Text mode turns "\r\n" into "\n" and binary mode leaves it
    // alone. The last line has no line end and is still delivered.
    const char* firstLine;
  } cases[] = {{"rt", "ab\n"}, {"rb", "ab\r\n"}};
  for (const Case& c : cases) {
    FsFileHandle_t lines = m_fs.Open("cfg/lines.txt", c.mode, "GAME");
    ASSERT_NE(lines, nullptr);
    char line[32];
    ASSERT_NE(m_fs.ReadLine(line, sizeof(line), lines), nullptr);
    EXPECT_STREQ(line, c.firstLine) << c.mode;
    ASSERT_NE(m_fs.ReadLine(line, sizeof(line), lines), nullptr);
    EXPECT_STREQ(line, "cd") << c.mode;
    m_fs.Close(lines);
  }
}

}  // namespace
