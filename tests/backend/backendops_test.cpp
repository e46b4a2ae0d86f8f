/*
 * Drives the backend's file operations against real files in a temporary directory and checks
 * results, notices, object placement, permissions and read-buffer alignment. The notice receiver
 * and the unbuffered switch are process-wide, so the fixture resets both around each test. Notices
 * become strings in one vector, which lets a single comparison check kind, arguments and order.
 * Several tests create a file under its mixed-case path and open it through CoreForm's lower-case,
 * backslashed one, so they also depend on a lookup that ignores case.
 */
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend_test_util.h"
#include "rung0/commandline.h"

using namespace backend_test;

namespace {

// Records every notice in order.
class RecordingNotify final : public IBackendFileNotify {
 public:
  // One string per notice, arguments included, so comparing the whole vector also fails on an
  // extra, missing or reordered notice.
  std::vector<std::string> events;
  // The size is left out of the event; the name is recorded as it arrives, which the tests expect
  // to be the CoreForm path they opened.
  void OnBackendFileOpened(CStdFilesystemFile* file, const char* fixedName, const char* mode, size_t) override {
    events.push_back(std::string("opened ") + mode + " " + fixedName);
  }
  void OnBackendFileClosing(CStdFilesystemFile* file) override { events.push_back("closing"); }
  void OnBackendFclose(CStdFilesystemFile* file) override { events.push_back("fclose"); }
  void OnBackendFseek(CStdFilesystemFile* file, int64_t offset, int origin) override {
    events.push_back("seek " + std::to_string(offset) + " " + std::to_string(origin));
  }
  // The destination has no terminator, so the text is built with an explicit length: 3 bytes of
  // "cde" give "read 3/3 cde". A negative count is clamped to 0, since it would otherwise convert
  // to a huge length.
  void OnBackendFread(CStdFilesystemFile* file, const void* dest, int bytesRead, int count) override {
    events.push_back("read " + std::to_string(bytesRead) + "/" + std::to_string(count) + " " +
                     std::string(static_cast<const char*>(dest), bytesRead > 0 ? bytesRead : 0));
  }
};

class BackendOps : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    BackendOverrideUnbufferedIoSwitch(false);
  }
  // Receivers live on a test's stack, and a failed ASSERT leaves the test before it unregisters
  // its own. Clearing the pointer here keeps the next test's operations from calling a destroyed
  // object.
  void TearDown() override {
    BackendSetFileNotify(nullptr);
    BackendOverrideUnbufferedIoSwitch(false);
    TempDirTest::TearDown();
  }
};

TEST_F(BackendOps, NoticesComeInOrderAroundTheOperations) {
  WriteFile(Path("Notes.txt"), "abcdef");
  RecordingNotify notify;
  // The setter returns the receiver it replaces: null here, and &notify at the end, which shows
  // that the registration lasted through the whole test.
  EXPECT_EQ(BackendSetFileNotify(&notify), nullptr);
  const std::string name = CoreForm(Path("Notes.txt"));
  int64_t size = 0;
  CStdFilesystemFile* f = BackendOpenFile(name.c_str(), "rb", 0, &size, BackendOptions());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(size, 6);
  char buf[8];
  EXPECT_EQ(BackendFseek(f, 2, 0), 0);
  // The destination size and the count are separate arguments: 8 bytes of room, 3 asked for.
  // Starting at offset 2 of "abcdef" that yields "cde".
  EXPECT_EQ(BackendFread(buf, sizeof(buf), 3, f), 3);
  BackendCloseFile(f);
  EXPECT_EQ(notify.events, (std::vector<std::string>{"opened rb " + name, "seek 2 0", "read 3/3 cde", "closing",
                                                     "fclose"}));
  EXPECT_EQ(BackendSetFileNotify(nullptr), &notify);
}

TEST_F(BackendOps, WithoutAReceiverNothingIsNoticed) {
  WriteFile(Path("quiet.txt"), "q");
  CStdFilesystemFile* f = BackendOpenFile(Path("quiet.txt").c_str(), "rb", 0, nullptr, BackendOptions());
  ASSERT_NE(f, nullptr);
  char c;
  EXPECT_EQ(BackendFread(&c, 1, 1, f), 1);
  BackendCloseFile(f);
  // Both closing calls must accept null and do nothing, so callers need no check after a failed
  // open.
  BackendCloseFile(nullptr);
  BackendFclose(nullptr);
  EXPECT_EQ(BackendFopen(nullptr, "rb", 0, nullptr, BackendOptions()), nullptr);
  EXPECT_EQ(BackendOpenFile(Path("none").c_str(), "rb", 0, nullptr, BackendOptions()), nullptr);
}

TEST_F(BackendOps, ReadsAreUnbufferedByDefaultAndWritesBuffered) {
  WriteFile(Path("r.txt"), PatternBytes(100000));
  BackendOptions options;
  options.native = false;  // CStdioFile, whose buffer is visible
  auto* r = dynamic_cast<CStdioFile*>(BackendOpenFile(Path("r.txt").c_str(), "rb", 0, nullptr, options));
  ASSERT_NE(r, nullptr);
  char c;
  // The read must come before the size check, because stdio sets up its buffer at the first
  // transfer. An unbuffered glibc stream reports a size of 1, hence the limit.
  EXPECT_EQ(r->FS_fread(&c, 1, 1), 1);
  EXPECT_LE(__fbufsize(r->Stream()), 1u);
  BackendCloseFile(r);

  // The stream ends up with 32768 bytes although 4096 is asked for, so the option does not give
  // the exact buffer size.
  options.bufferSize = 4096;
  r = dynamic_cast<CStdioFile*>(BackendOpenFile(Path("r.txt").c_str(), "rt", 0, nullptr, options));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->FS_fread(&c, 1, 1), 1);
  EXPECT_EQ(__fbufsize(r->Stream()), 32768u);
  BackendCloseFile(r);

  // Back to the value that left the first read unbuffered; a stream opened for writing gets the
  // 32768-byte buffer all the same.
  options.bufferSize = 0;
  auto* w = dynamic_cast<CStdioFile*>(BackendOpenFile(Path("w.txt").c_str(), "wb", 0, nullptr, options));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(BackendFwrite("x", 1, w), 1);
  EXPECT_EQ(__fbufsize(w->Stream()), 32768u);
  BackendCloseFile(w);
  // The single byte sits in the stream's buffer until the close flushes it, so the file can only
  // be compared after the close.
  EXPECT_EQ(ReadFile(Path("w.txt")), "x");
}

// The opener's storage: asked once per native read-only file made, never for a
// miss or a stdio file; a file made there is destroyed by the close and the
// storage left to its owner (ASan tells a wrong free).
TEST_F(BackendOps, ANativeFileIsMadeInTheStorageItsOpenerProvides) {
  WriteFile(Path("placed.bin"), "placed bytes");
  struct Storage {
    // The file object is constructed directly in these bytes, so they need an alignment that suits
    // it and enough room for it.
    alignas(16) unsigned char bytes[256];
    int asked = 0;
    size_t size = 0;
    bool refuse = false;
  };
  // All state comes in through the context pointer. Null means refusal, and the open must then
  // allocate for itself; an object larger than 256 bytes would be refused the same way instead of
  // overrunning the storage.
  const auto place = [](void* context, size_t size) -> void* {
    auto* storage = static_cast<Storage*>(context);
    ++storage->asked;
    storage->size = size;
    return storage->refuse || size > sizeof(storage->bytes) ? nullptr : storage->bytes;
  };
  struct Case {
    const char* name;
    bool native;
    bool refuse;
    int asked;
    bool inPlace;
  } cases[] = {
      {"placed.bin", true, false, 1, true},    // made in the storage
      {"placed.bin", true, true, 1, false},    // refused: an allocation of its own
      {"placed.bin", false, false, 0, false},  // a stdio file is never placed
      {"missing.bin", true, false, 0, false},  // nothing made, nothing asked
  };
  for (const Case& c : cases) {
    // Fresh storage for each case starts the call count at 0. It must outlive the file placed in
    // it, so the file is closed before the loop body ends.
    Storage storage;
    storage.refuse = c.refuse;
    BackendOptions options;
    options.native = c.native;
    options.placeFile = place;
    options.placeContext = &storage;
    CStdFilesystemFile* f = BackendOpenFile(Path(c.name).c_str(), "rb", 0, nullptr, options);
    EXPECT_EQ(storage.asked, c.asked) << c.name << " " << c.native << c.refuse;
    if (std::string(c.name) == "missing.bin") {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->m_inPlace, c.inPlace);
    // The flag and the actual address must agree, since the close has to know whether to destroy
    // the object in place or free it.
    EXPECT_EQ(static_cast<void*>(f) == storage.bytes, c.inPlace);
    // The size is recorded only when the callback ran; in the stdio case it is still 0.
    if (c.asked) {
      EXPECT_EQ(storage.size, sizeof(CWin32ReadOnlyFile));
    }
    // Zero-filled, so that the 6 bytes read are followed by a terminator for the string
    // comparison.
    char buf[16] = {};
    EXPECT_EQ(BackendFread(buf, sizeof(buf), 6, f), 6);
    EXPECT_STREQ(buf, "placed");
    BackendCloseFile(f);
  }
}

// The core's close of a native read-only file, in one call: the descriptor is
// closed, the notices are those of the general close, in its order, and the
// object is destroyed in its opener's storage or deleted (ASan checks which).
TEST_F(BackendOps, AReadOnlyFileClosesWithTheGeneralClosesNotices) {
  WriteFile(Path("ro.bin"), "read only");
  // Walking the directory opens a descriptor too. It is counted in every call, so it cancels out
  // when two counts are compared.
  const auto openDescriptors = [] {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  // A first open may leave descriptors of the name index's own behind.
  BackendCloseFile(BackendOpenFile(CoreForm(Path("ro.bin")).c_str(), "rb", 0, nullptr, BackendOptions()));
  alignas(16) unsigned char storage[sizeof(CWin32ReadOnlyFile)];
  for (const bool placed : {true, false}) {
    RecordingNotify notify;
    BackendSetFileNotify(&notify);
    BackendOptions options;
    // The context is itself the storage address, so the callback only hands it back. The size
    // needs no check, as the array has exactly the size of the class.
    options.placeFile = [](void* context, size_t) -> void* { return context; };
    options.placeContext = placed ? storage : nullptr;
    if (!placed) options.placeFile = nullptr;
    const int before = openDescriptors();
    const std::string name = CoreForm(Path("ro.bin"));
    CStdFilesystemFile* f = BackendOpenFile(name.c_str(), "rb", 0, nullptr, options);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(openDescriptors(), before + 1);
    // Yields the object only if it lives in its opener's storage, and null for one allocated by
    // the open. The second round therefore needs the cast below to reach the same close.
    CWin32ReadOnlyFile* readOnly = PlacedReadOnlyFile(f);
    EXPECT_EQ(readOnly != nullptr, placed);
    if (!readOnly) readOnly = static_cast<CWin32ReadOnlyFile*>(f);  // a native "rb" open makes one either way
    BackendCloseReadOnlyFile(readOnly);
    // The object is gone after the close, so only the descriptor count and the recorded notices
    // can be examined.
    EXPECT_EQ(openDescriptors(), before) << placed;
    EXPECT_EQ(notify.events, (std::vector<std::string>{"opened rb " + name, "closing", "fclose"})) << placed;
    BackendSetFileNotify(nullptr);
  }
}

TEST_F(BackendOps, StatReportsModeSizeAndTime) {
  WriteFile(Path("Dir/File.BIN"), "12345678");
  FsStat_t st{};
  // Starts true so that finding it false proves the call wrote it; the failing call with a null
  // name is checked the same way.
  bool flag = true;
  EXPECT_EQ(BackendStat(CoreForm(Path("Dir/File.BIN")).c_str(), &st, &flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(st.size, 8);
  EXPECT_EQ(st.mode & FS_STAT_DIRECTORY, 0u);
  struct stat sys;
  ASSERT_EQ(stat(Path("Dir/File.BIN").c_str(), &sys), 0);
  EXPECT_EQ(st.modifyTime, sys.st_mtime);
  // The flag pointer is optional, so null is passed where the flag is of no interest.
  EXPECT_EQ(BackendStat(CoreForm(Path("Dir")).c_str(), &st, nullptr), 0);
  EXPECT_EQ(st.mode & FS_STAT_DIRECTORY, FS_STAT_DIRECTORY);

  flag = true;
  EXPECT_EQ(BackendStat(nullptr, &st, &flag), -1);
  EXPECT_FALSE(flag);
  EXPECT_EQ(BackendStat(Path("none").c_str(), &st, nullptr), -1);
}

TEST_F(BackendOps, ChmodMakesFilesWritableOrReadOnly) {
  WriteFile(Path("Perm.txt"), "p");
  const std::string name = CoreForm(Path("Perm.txt"));
  FsStat_t st{};
  // The two modes used here, 0x100 and 0x180, differ only in the bit 0x80, and the owner-write bit
  // that the stat reports must follow it.
  ASSERT_EQ(BackendChmod(name.c_str(), 0x100), 0);
  ASSERT_EQ(BackendStat(name.c_str(), &st, nullptr), 0);
  EXPECT_EQ(st.mode & FS_STAT_OWNER_WRITE, 0u);
  ASSERT_EQ(BackendChmod(name.c_str(), 0x180), 0);
  ASSERT_EQ(BackendStat(name.c_str(), &st, nullptr), 0);
  EXPECT_EQ(st.mode & FS_STAT_OWNER_WRITE, FS_STAT_OWNER_WRITE);
  EXPECT_EQ(BackendChmod(nullptr, 0x180), -1);
  EXPECT_EQ(BackendChmod(Path("none").c_str(), 0x180), -1);
}

// ---- aligned read buffers -------------------------------------------------------

struct AlignmentCase {
  // False passes a null target, which must give alignment 1 even with the switch on.
  bool haveTarget;
  bool unbufferedSwitch;
  unsigned sectorSize;
  bool inZip;
  // Only for a zip entry does the offset below count. With 4096-byte sectors, 8192 is exactly two
  // sectors and keeps the alignment, while 8200 leaves a remainder of 8 and drops it to 1.
  int64_t packDataOffset;
  // The one value expected for offset, size and buffer alike; 1 means no constraint and goes with
  // a false return.
  unsigned expected;
};

TEST_F(BackendOps, IoAlignmentTable) {
  const AlignmentCase cases[] = {
      {false, true, 512, false, 0, 1},      // no handle
      {true, false, 512, false, 0, 1},      // no switch
      {true, true, 512, false, 0, 512},     // a file's sector size
      {true, true, 0, false, 0, 1},         // sector size 0
      {true, true, 4096, true, 8192, 4096}, // zip entry on a sector boundary
      {true, true, 4096, true, 8200, 1},    // zip entry off it
      {true, true, 1, false, 0, 1},
  };
  for (const AlignmentCase& c : cases) {
    BackendOverrideUnbufferedIoSwitch(c.unbufferedSwitch);
    BackendAlignTarget target;
    target.sectorSize = c.sectorSize;
    target.inZipPack = c.inZip;
    target.packDataOffset = c.packDataOffset;
    // Zero is expected by no case, so an output left unwritten fails the comparison.
    unsigned offsetAlign = 0, sizeAlign = 0, bufferAlign = 0;
    const bool result = BackendGetIoAlignment(c.haveTarget ? &target : nullptr, &offsetAlign, &sizeAlign, &bufferAlign);
    EXPECT_EQ(offsetAlign, c.expected) << "sector " << c.sectorSize << " zip " << c.inZip;
    EXPECT_EQ(sizeAlign, c.expected);
    EXPECT_EQ(bufferAlign, c.expected);
    EXPECT_EQ(result, c.expected > 1);
    // Each output pointer may be null; the return value must not depend on them.
    EXPECT_EQ(BackendGetIoAlignment(c.haveTarget ? &target : nullptr, nullptr, nullptr, nullptr), c.expected > 1);
  }
}

TEST_F(BackendOps, AlignedBuffersFollowTheSectorSizeAtAlignedOffsets) {
  // Needed for the sector size to count at all; with the switch off the required alignment is 1.
  BackendOverrideUnbufferedIoSwitch(true);
  BackendAlignTarget target;
  target.sectorSize = 512;

  // Offset 1000 is not on a sector: exactly the size, minimally aligned.
  void* a = BackendAllocAlignedReadBuffer(&target, 1000, 1000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % sizeof(void*), 0u);
  // Filling the whole requested size lets ASan report a block that is too short.
  memset(a, 1, 1000);
  BackendFreeAlignedReadBuffer(a);

  // Offset 1024 is: the size rounds up to 512 multiples, the block aligns to 512.
  void* b = BackendAllocAlignedReadBuffer(&target, 1000, 1024);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 512, 0u);
  memset(b, 2, 1024);  // all of the rounded size is usable
  BackendFreeAlignedReadBuffer(b);

  // Size 0 takes the file's size; a zip entry's offset counts from the pack's start.
  target.fileSize = 3000;
  target.inZipPack = true;
  target.packDataOffset = 24;
  void* c = BackendAllocAlignedReadBuffer(&target, 0, 1000);  // 1024 in the pack: aligned
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 512, 0u);
  // The requested size of 0 becomes 3000 and is rounded up to 6 * 512 = 3072 bytes, all of which
  // must be writable.
  memset(c, 3, 3072);
  BackendFreeAlignedReadBuffer(c);

  // Without a target: alignment 4 (a pointer here), at any offset.
  void* d = BackendAllocAlignedReadBuffer(nullptr, 10, 3);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % sizeof(void*), 0u);
  memset(d, 4, 10);
  BackendFreeAlignedReadBuffer(d);

  // A sector size that is no power of two leaves the minimum alignment.
  target = BackendAlignTarget();
  // Offset 0 is a multiple of any sector size, so the offset rule cannot reject this value; only
  // the power-of-two rule does.
  target.sectorSize = 0xFFFFFFFFu;
  void* e = BackendAllocAlignedReadBuffer(&target, 64, 0);
  ASSERT_NE(e, nullptr);
  memset(e, 5, 64);
  BackendFreeAlignedReadBuffer(e);

  // A negative size is refused with null, not converted to a huge unsigned one.
  EXPECT_EQ(BackendAllocAlignedReadBuffer(&target, -1, 0), nullptr);
  BackendFreeAlignedReadBuffer(nullptr);
}

TEST_F(BackendOps, WithoutTheSwitchBuffersArePlain) {
  BackendOverrideUnbufferedIoSwitch(false);
  BackendAlignTarget target;
  target.sectorSize = 512;
  // The same size and offset gave a 512-aligned, rounded-up block with the switch on. Here only
  // the 1000 bytes asked for are written, and the address is not checked, since a plain block may
  // happen to be aligned.
  void* p = BackendAllocAlignedReadBuffer(&target, 1000, 1024);
  ASSERT_NE(p, nullptr);
  memset(p, 0, 1000);
  BackendFreeAlignedReadBuffer(p);
  BackendFreeAlignedReadBuffer(nullptr);
}

TEST_F(BackendOps, TheAlignedAllocatorKeepsTheRawAddressBeforeTheBlock) {
  for (unsigned alignment : {1u, 2u, 4u, 8u, 16u, 512u, 4096u, 65536u}) {
    void* p = BackendAllocAligned(100, alignment);
    ASSERT_NE(p, nullptr) << alignment;
    // Alignments below the size of a pointer are raised to it, so 1, 2 and 4 give pointer-aligned
    // blocks as well.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % std::max<unsigned>(alignment, sizeof(void*)), 0u);
    void* raw;
    // The slot directly before the block holds the raw address. It is copied out with memcpy,
    // which avoids reading it through a pointer of another type.
    memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof(raw));
    EXPECT_LT(reinterpret_cast<uintptr_t>(raw), reinterpret_cast<uintptr_t>(p));
    // The padding is bounded: with alignment 512 and 8-byte pointers the block starts at most 520
    // bytes after the raw address.
    EXPECT_LE(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(raw), alignment + sizeof(void*));
    memset(p, 0xAB, 100);
    BackendFreeAligned(p);
  }
  // Zero and 24 are not powers of two, and both are refused with null.
  EXPECT_EQ(BackendAllocAligned(100, 0), nullptr);
  EXPECT_EQ(BackendAllocAligned(100, 24), nullptr);
}

TEST_F(BackendOps, TheSwitchIsAnyCaseSubstringOfTheCommandLineReadOnce) {
  // Copied into a string, because the loop replaces the command line and the original has to be
  // restored for later tests.
  const std::string saved = CommandLine_Rung0()->GetCmdLine();
  struct Case {
    const char* commandLine;
    bool on;
  };
  // The third row matches in the middle of a longer word, and the fourth fails because the text is
  // only a part of the switch.
  const Case cases[] = {{"game -unbuffered_io", true},
                        {"game -UNBUFFERED_IO -w 640", true},
                        {"game +x-unbuffered_iox", true},
                        {"game -unbuffered", false},
                        {"game", false}};
  for (const Case& c : cases) {
    CommandLine_Rung0()->CreateCmdLine(c.commandLine);
    // Drops the remembered answer, including the override made by the fixture's SetUp. Without
    // this the first row's true would carry over to the rows that expect false.
    BackendResetUnbufferedIoSwitch();
    EXPECT_EQ(BackendUnbufferedIoSwitch(), c.on) << c.commandLine;
    // The answer stays, whatever the command line becomes.
    CommandLine_Rung0()->CreateCmdLine(c.on ? "game" : "game -unbuffered_io");
    EXPECT_EQ(BackendUnbufferedIoSwitch(), c.on) << c.commandLine;
  }
  CommandLine_Rung0()->CreateCmdLine(saved.c_str());
}

}  // namespace
