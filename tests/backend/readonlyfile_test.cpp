/*
 * Tests how plain binary files are opened, read, seeked and sized, down to the single read calls
 * that a request turns into. The base fixture resets settings that are shared by the whole
 * process, and the other fixtures build on it. One group swaps in a recording read function, so a
 * read is judged by descriptor, count, offset and buffer as well as by its bytes. Another reads
 * through real O_DIRECT descriptors where the file system takes them and compares every byte. The
 * last group opens files without their size and checks when it is taken and that it then holds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend_test_util.h"
#include "platform/posixdirectio.h"

using namespace backend_test;

namespace {

// The read function, the maximum single read, the direct I/O probe and the unbuffered switch are
// not tied to one file object, so a value set in one test would carry into the next. SetUp and
// TearDown reset them for that reason.
class ReadOnlyFile : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    CWin32ReadOnlyFile::ResetMaxSingleRead();
    BackendOverrideUnbufferedIoSwitch(false);
  }
  void TearDown() override {
    // RecordingRead serves from a descriptor that belongs to the test that installed it, so it
    // must not stay in place for the next test.
    CWin32ReadOnlyFile::SetReadFunction(nullptr);
    CWin32ReadOnlyFile::ResetMaxSingleRead();
    PlatformSetDirectIoProbe(PlatformDirectIoProbe::Auto);
    BackendOverrideUnbufferedIoSwitch(false);
    TempDirTest::TearDown();
  }

  std::unique_ptr<CStdFilesystemFile> Fopen(const std::string& name, const char* mode,
                                            const BackendOptions& options = BackendOptions(), int64_t* size = nullptr) {
    return std::unique_ptr<CStdFilesystemFile>(BackendFopen(name.c_str(), mode, 0, size, options));
  }
  // Null when the open chose another class. Tests use it both to check that choice and to reach
  // members that the base interface lacks.
  CWin32ReadOnlyFile* Native(const std::unique_ptr<CStdFilesystemFile>& f) {
    return dynamic_cast<CWin32ReadOnlyFile*>(f.get());
  }
};

TEST_F(ReadOnlyFile, OnlyPlainBinaryReadsOpenNatively) {
  struct Case {
    const char* mode;
    bool native;
    bool expectNative;
  };
  // Only "rb" together with the option gives the native class. A missing "b", a "+" or a writing
  // mode falls back to the stdio class even with the option on.
  const Case cases[] = {{"rb", true, true},  {"rb", false, false}, {"rt", true, false}, {"r", true, false},
                        {"rb+", true, false}, {"wb", true, false},  {"ab", true, false}};
  for (const Case& c : cases) {
    // Written anew in each round: the "wb" case empties the file, and the "ab" case after it
    // expects 10 bytes again.
    WriteFile(Path("Data.bin"), "0123456789");
    BackendOptions options;
    options.native = c.native;
    int64_t size = -1;
    auto f = Fopen(CoreForm(Path("Data.bin")), c.mode, options, &size);
    ASSERT_TRUE(f) << c.mode;
    EXPECT_EQ(Native(f) != nullptr, c.expectNative) << c.mode << " native " << c.native;
    EXPECT_EQ(dynamic_cast<CStdioFile*>(f.get()) != nullptr, !c.expectNative) << c.mode;
    // The size is the one after the open took effect, so "wb" reports 0 for the truncated file
    // while "ab" still reports the 10 bytes it will append to.
    EXPECT_EQ(size, c.mode[0] == 'w' ? 0 : 10) << c.mode;
    f->FS_fclose();
  }
}

TEST_F(ReadOnlyFile, DirectoriesAndMissingFilesDoNotOpen) {
  // 5 is a marker that no open here could report; finding it at the end shows that the refused
  // opens did not write to the size.
  int64_t size = 5;
  EXPECT_EQ(OpenWin32ReadOnlyFile(m_dir.c_str(), "rb", &size, BackendOptions()), nullptr);
  EXPECT_EQ(OpenWin32ReadOnlyFile(Path("none").c_str(), "rb", &size, BackendOptions()), nullptr);
  EXPECT_FALSE(Fopen(m_dir, "rb"));
  EXPECT_EQ(size, 5);
}

TEST_F(ReadOnlyFile, ReadsSeeksAndEndOfFile) {
  const std::string data = PatternBytes(100);
  WriteFile(Path("f.bin"), data);
  auto f = Fopen(Path("f.bin"), "rb");
  ASSERT_TRUE(Native(f));
  EXPECT_FALSE(Native(f)->IsUnbuffered());
  EXPECT_EQ(f->FS_SectorSize(), 1u);
  char buf[200];
  // A destination size of -1 sets no limit, so the count alone decides how much is read.
  EXPECT_EQ(f->FS_fread(buf, -1, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
  EXPECT_EQ(f->FS_ftell(), 10);

  EXPECT_EQ(f->FS_fseek(10, 2), 0);  // from the end the offset is subtracted
  EXPECT_EQ(f->FS_ftell(), 90);
  EXPECT_EQ(f->FS_fseek(-20, 1), 0);
  EXPECT_EQ(f->FS_ftell(), 70);
  // 7 is not a valid origin: the seek is refused and the position stays at 70.
  EXPECT_EQ(f->FS_fseek(0, 7), -1);
  EXPECT_EQ(f->FS_ftell(), 70);
  EXPECT_EQ(f->FS_feof(), 0);

  // 100 - 70 leaves 30 bytes, so the request for 50 comes back short without being an error.
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 50), 30);  // only what exists
  EXPECT_EQ(std::string(buf, 30), data.substr(70));
  EXPECT_EQ(f->FS_feof(), 1);
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 10), 0);
  EXPECT_EQ(f->FS_ftell(), 100);
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 0), 0);

  // The position is 64-bit; the tell reports its low 32 bits.
  EXPECT_EQ(f->FS_fseek((int64_t{1} << 32) + 5, 0), 0);
  EXPECT_EQ(f->FS_ftell(), 5);
  // The end test uses the full 64-bit position. The 5 that the tell reports would lie inside the
  // 100 bytes and give 0.
  EXPECT_EQ(f->FS_feof(), 1);
  EXPECT_EQ(Native(f)->Position(), (uint64_t{1} << 32) + 5);

  // Writing is refused by returning 0, and the error flag stays clear; the stdio class sets its
  // flag in the same case.
  EXPECT_EQ(f->FS_fwrite("x", 1), 0);
  EXPECT_EQ(f->FS_ferror(), 0);
  EXPECT_EQ(f->FS_fflush(), 0);
  f->FS_SetBufferSize(4096);  // no effect
  f->FS_fclose();
  // FS_fclose does not delete the object, which the unique_ptr still owns, so a later call is
  // valid and simply reads nothing.
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 10), 0);  // both descriptors closed
}

TEST_F(ReadOnlyFile, ReadsLines) {
  WriteFile(Path("lines.bin"), "ab\nc");
  auto f = Fopen(Path("lines.bin"), "rb");
  ASSERT_TRUE(Native(f));
  char buf[80];
  EXPECT_STREQ(f->FS_fgets(buf, sizeof(buf)), "ab\n");
  // The tell stands just behind the line break, 3 bytes in, however far the line read looked ahead
  // in the file.
  EXPECT_EQ(f->FS_ftell(), 3);
  EXPECT_STREQ(f->FS_fgets(buf, sizeof(buf)), "c");
  EXPECT_EQ(f->FS_ftell(), 4);
  EXPECT_EQ(f->FS_fgets(buf, sizeof(buf)), nullptr);

  WriteFile(Path("long.bin"), "abcdef");
  auto g = Fopen(Path("long.bin"), "rb");
  ASSERT_TRUE(Native(g));
  char small[3];
  EXPECT_STREQ(g->FS_fgets(small, sizeof(small)), "ab");  // size - 1 characters
  EXPECT_EQ(g->FS_ftell(), 2);
  // With a size of 0 there is no room even for the terminator, so the result is null and not an
  // empty string.
  EXPECT_EQ(g->FS_fgets(small, 0), nullptr);
}

TEST_F(ReadOnlyFile, SettingAModeIsFatal) {
  WriteFile(Path("m.bin"), "m");
  // The statement runs in a child process, so the fatal exit ends that child and the test goes on
  // with the message it printed.
  EXPECT_DEATH(
      {
        auto f = Fopen(Path("m.bin"), "rb");
        f->FS_SetMode(true);
      },
      "Can't set mode, open a second file in right mode");
}

TEST_F(ReadOnlyFile, OverlappedFlagFollowsTheOption) {
  WriteFile(Path("o.bin"), "o");
  BackendOptions options;
  auto a = Fopen(Path("o.bin"), "rb", options);
  ASSERT_TRUE(Native(a));
  // Relies on the option being on by default; only the second open changes it.
  EXPECT_TRUE(Native(a)->IsOverlapped());
  options.useOverlappedIo = false;
  auto b = Fopen(Path("o.bin"), "rb", options);
  ASSERT_TRUE(Native(b));
  EXPECT_FALSE(Native(b)->IsOverlapped());
}

// ---- read plans, observed through a recording read function ------------------

struct ReadCall {
  int fd;
  size_t count;
  off_t offset;
  // Kept as a number because it is only compared, never followed; the buffer may be gone when the
  // test looks at it.
  uintptr_t buffer;
};
std::vector<ReadCall> g_calls;
int g_servingFd = -1;     // every read is served from this descriptor
int g_directFd = -1;      // reads on this one must be aligned to g_directAlign
unsigned g_directAlign = 512;
// Stays set once a bad call was seen, so one check at the end of a test covers all its reads.
// ReadPlan::SetUp clears it.
bool g_misaligned = false;
// Failure injection: reads larger than g_failAbove fail with g_failErrno.
size_t g_failAbove = SIZE_MAX;
int g_failErrno = 0;

// Stands in for the positioned read. It records the call first, so refused attempts are counted
// too, then applies the alignment rule of a direct descriptor, then the injected failure. What
// remains is served from g_servingFd whatever descriptor was asked for, which lets a test tell
// direct from buffered reads by number without needing real O_DIRECT support.
ssize_t RecordingRead(int fd, void* buf, size_t count, off_t offset) {
  g_calls.push_back({fd, count, offset, reinterpret_cast<uintptr_t>(buf)});
  // Offset, count and buffer address must all be multiples of the alignment. Without a direct
  // descriptor g_directFd is -1, which matches no open descriptor, so buffered reads skip this
  // rule.
  if (fd == g_directFd && (count % g_directAlign || offset % g_directAlign ||
                           reinterpret_cast<uintptr_t>(buf) % g_directAlign)) {
    g_misaligned = true;
    errno = EINVAL;
    return -1;
  }
  // The limit itself still passes: with 262144 a read of exactly 262144 bytes succeeds. With 0
  // each read that asks for at least one byte fails.
  if (count > g_failAbove) {
    errno = g_failErrno;
    return -1;
  }
  return pread(g_servingFd, buf, count, offset);
}

// Runs reads against RecordingRead. The globals are cleared before each test because they outlive
// the fixture, and the base TearDown takes the function out again.
class ReadPlan : public ReadOnlyFile {
 protected:
  void SetUp() override {
    ReadOnlyFile::SetUp();
    g_calls.clear();
    g_misaligned = false;
    g_failAbove = SIZE_MAX;
    g_failErrno = 0;
    CWin32ReadOnlyFile::SetReadFunction(&RecordingRead);
  }
  // A file read with a sector size of 512 on a pretended direct descriptor.
  std::unique_ptr<CWin32ReadOnlyFile> Make(const std::string& data, bool unbuffered = true, int maxReadMiB = 16) {
    WriteFile(Path("plan.bin"), data);
    const int fd = open(Path("plan.bin").c_str(), O_RDONLY | O_CLOEXEC);
    // A duplicate has its own number but refers to the same open file, without O_DIRECT. That is
    // enough to see which of the two the read chose.
    const int direct = unbuffered ? dup(fd) : -1;
    g_servingFd = fd;
    g_directFd = direct;
    // The sector size is 1 when there is no direct descriptor, which makes every position and
    // count aligned.
    return std::make_unique<CWin32ReadOnlyFile>(fd, direct, static_cast<int64_t>(data.size()), unbuffered ? 512 : 1,
                                                true, maxReadMiB);
  }
};

TEST_F(ReadPlan, SmallMisalignedReadGoesThroughTheBounceBuffer) {
  const std::string data = PatternBytes(5000);
  auto f = Make(data);
  ASSERT_EQ(f->FS_fseek(10, 0), 0);
  char buf[100];
  // The bytes 10 to 110 lie inside the first sector, so the span widens to 0 to 512 and is read
  // whole. The caller gets only its 100 bytes out of it.
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 100), 100);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].fd, g_directFd);
  EXPECT_EQ(g_calls[0].count, 512u);
  EXPECT_EQ(g_calls[0].offset, 0);
  EXPECT_FALSE(g_misaligned);
  EXPECT_EQ(std::string(buf, 100), data.substr(10, 100));
  // The position moves by what the caller received, 10 + 100, not by the 512 bytes that were read.
  EXPECT_EQ(f->FS_ftell(), 110);
}

TEST_F(ReadPlan, AlignedReadGoesStraightIntoTheDestination) {
  const std::string data = PatternBytes(5000);
  auto f = Make(data);
  alignas(512) char buf[1024];
  // 1000 is rounded up to two sectors, 1024 bytes, which just fits the stated destination size.
  // The 24 extra bytes land in buf behind the result and are not counted in the return value or
  // the position.
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 1000), 1000);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].fd, g_directFd);
  EXPECT_EQ(g_calls[0].count, 1024u);
  EXPECT_EQ(g_calls[0].buffer, reinterpret_cast<uintptr_t>(buf));
  EXPECT_EQ(std::string(buf, 1000), data.substr(0, 1000));
  EXPECT_EQ(f->FS_ftell(), 1000);
}

TEST_F(ReadPlan, LargeMisalignedReadTakesTheBufferedDescriptor) {
  const std::string data = PatternBytes(100000);
  auto f = Make(data);
  ASSERT_EQ(f->FS_fseek(10, 0), 0);
  std::vector<char> buf(40000);
  // The bytes 10 to 40010 widen to 0 to 40448, more than the bounce buffer takes. The buffered
  // descriptor has no alignment rule, so the call keeps the exact offset 10 and count 40000.
  EXPECT_EQ(f->FS_fread(buf.data(), static_cast<int>(buf.size()), 40000), 40000);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_NE(g_calls[0].fd, g_directFd);
  EXPECT_EQ(g_calls[0].count, 40000u);
  EXPECT_EQ(g_calls[0].offset, 10);
  EXPECT_EQ(std::string(buf.data(), 40000), data.substr(10, 40000));
}

TEST_F(ReadPlan, TheBounceBufferTakesSpansUpTo32KiBLessOneSector) {
  const std::string data = PatternBytes(100000);
  auto f = Make(data);
  std::vector<char> buf(40000);
  ASSERT_EQ(f->FS_fseek(1, 0), 0);
  // From position 1 this ends at 32256, which is 63 sectors exactly. One byte more ends at 32257
  // and rounds up to 64 sectors, the first span that no longer bounces.
  EXPECT_EQ(f->FS_fread(buf.data(), -1, 32768 - 512 - 1), 32768 - 512 - 1);  // span 32256: bounce
  ASSERT_EQ(f->FS_fseek(1, 0), 0);
  EXPECT_EQ(f->FS_fread(buf.data(), -1, 32768 - 512), 32768 - 512);  // span 32768: buffered
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].fd, g_directFd);
  EXPECT_EQ(g_calls[0].count, 32768u - 512u);
  EXPECT_NE(g_calls[1].fd, g_directFd);
  EXPECT_EQ(std::string(buf.data(), 32768 - 512), data.substr(1, 32768 - 512));
}

TEST_F(ReadPlan, MisalignedDestinationAtAnAlignedPositionBounces) {
  const std::string data = PatternBytes(5000);
  auto f = Make(data);
  ASSERT_EQ(f->FS_fseek(512, 0), 0);
  alignas(512) char buf[1025];
  // The position is aligned but buf + 1 cannot be, since buf itself is aligned to 512. The file
  // span of 512 to 1536 is therefore read elsewhere and copied.
  EXPECT_EQ(f->FS_fread(buf + 1, 1024, 1000), 1000);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].fd, g_directFd);
  EXPECT_EQ(g_calls[0].offset, 512);
  EXPECT_NE(g_calls[0].buffer, reinterpret_cast<uintptr_t>(buf + 1));
  EXPECT_FALSE(g_misaligned);
  EXPECT_EQ(std::string(buf + 1, 1000), data.substr(512, 1000));
}

TEST_F(ReadPlan, ReadsThatReachTheEndReturnWhatExists) {
  const std::string data = PatternBytes(1000);  // not a multiple of 512
  auto f = Make(data);
  ASSERT_EQ(f->FS_fseek(512, 0), 0);
  alignas(512) char buf[1024];
  // The request rounds up to 1024 bytes from 512, but the file ends at 1000, so the read comes
  // back short and 1000 - 512 = 488 is returned.
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 600), 488);
  EXPECT_EQ(std::string(buf, 488), data.substr(512));
  // The position is now 1000, the end of the file, so nothing is left.
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 600), 0);
  ASSERT_EQ(f->FS_fseek(990, 0), 0);
  EXPECT_EQ(f->FS_fread(buf + 3, 100, 100), 10);  // bounced
  EXPECT_EQ(std::string(buf + 3, 10), data.substr(990));
  ASSERT_EQ(f->FS_fseek(5000, 0), 0);
  EXPECT_EQ(f->FS_fread(buf + 3, 100, 100), 0);  // wholly past the end
  // A read past the end moves nothing; the position is not pulled back to the file size.
  EXPECT_EQ(f->FS_ftell(), 5000);
  EXPECT_FALSE(g_misaligned);
}

TEST_F(ReadPlan, ACountAboveTheDestinationSizeIsCut) {
  const std::string data = PatternBytes(5000);
  auto f = Make(data);
  alignas(512) char buf[1024 + 16];
  // The fill value shows up any byte written into the 16 guard bytes behind the stated
  // destination.
  memset(buf, 0x5A, sizeof(buf));
  EXPECT_EQ(f->FS_fread(buf, 1024, 2000), 1024);
  EXPECT_EQ(std::string(buf + 1024, 16), std::string(16, '\x5A'));  // nothing past the destination
}

TEST_F(ReadPlan, ReadsAreSplitAtTheMaximumSingleRead) {
  const std::string data = PatternBytes(3 * 1048576 + 5);
  // The last argument limits a single read to 1 MiB. No direct descriptor is used, so the pieces
  // need no alignment and the final one can be 5 bytes.
  auto f = Make(data, false, 1);
  std::vector<char> buf(data.size());
  EXPECT_EQ(f->FS_fread(buf.data(), static_cast<int>(buf.size()), static_cast<int>(buf.size())),
            static_cast<int>(data.size()));
  EXPECT_EQ(CWin32ReadOnlyFile::MaxSingleRead(), 1048576);
  ASSERT_EQ(g_calls.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g_calls[i].count, 1048576u);
    EXPECT_EQ(g_calls[i].offset, i * 1048576);
  }
  EXPECT_EQ(g_calls[3].count, 5u);
  EXPECT_TRUE(std::string(buf.begin(), buf.end()) == data);
}

TEST_F(ReadPlan, LackOfResourcesHalvesTheMaximumSingleRead) {
  for (int err : {ENOMEM, ENOBUFS, EAGAIN}) {
    // The lowered maximum is shared by all files, so without the reset the second error code would
    // start at 262144 and never be refused.
    CWin32ReadOnlyFile::ResetMaxSingleRead();
    g_calls.clear();
    const std::string data = PatternBytes(1048576);
    auto f = Make(data, false, 1);
    g_failAbove = 262144;
    g_failErrno = err;
    std::vector<char> buf(data.size());
    SpewCapture spew;
    // The reads of 1048576 and then 524288 bytes are refused and each halves the maximum. 262144
    // is not above the limit, so the data arrives in four pieces of that size.
    EXPECT_EQ(f->FS_fread(buf.data(), -1, static_cast<int>(buf.size())), 1048576) << err;
    EXPECT_TRUE(std::string(buf.begin(), buf.end()) == data);
    EXPECT_EQ(CWin32ReadOnlyFile::MaxSingleRead(), 262144);
    ASSERT_EQ(spew.lines().size(), 2u);
    EXPECT_EQ(spew.lines()[0].kind, SpewKind::DevMsg);
    EXPECT_EQ(spew.lines()[0].text, "ERROR_NO_SYSTEM_RESOURCES: Reducing max read to 524288 bytes\n");
    EXPECT_EQ(spew.lines()[1].text, "ERROR_NO_SYSTEM_RESOURCES: Reducing max read to 262144 bytes\n");
    EXPECT_EQ(g_calls.size(), 2u + 4u);  // two refused, then four pieces
  }
}

TEST_F(ReadPlan, HalvingStopsAt64KiBAndTheReadFails) {
  const std::string data = PatternBytes(200000);
  auto f = Make(data, false, 1);
  // With 0 no piece size is small enough, so the halving runs down to its floor.
  g_failAbove = 0;
  g_failErrno = ENOMEM;
  std::vector<char> buf(data.size());
  // Starting at 7 tells an unmoved position apart from one that was reset to 0.
  ASSERT_EQ(f->FS_fseek(7, 0), 0);
  SpewCapture spew;
  EXPECT_EQ(f->FS_fread(buf.data(), -1, 150000), 0);
  EXPECT_EQ(f->FS_ftell(), 7);  // a failed read does not move
  EXPECT_EQ(CWin32ReadOnlyFile::MaxSingleRead(), 65536);
  std::vector<std::string> texts;
  for (const auto& line : spew.lines()) texts.push_back(line.text);
  // The first message says 524288 although the request was only 150000: it is the shared maximum
  // that is halved, not the request. At 65536 the halving ends and the error is reported like any
  // other.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "ERROR_NO_SYSTEM_RESOURCES: Reducing max read to 524288 bytes\n",
                       "ERROR_NO_SYSTEM_RESOURCES: Reducing max read to 262144 bytes\n",
                       "ERROR_NO_SYSTEM_RESOURCES: Reducing max read to 131072 bytes\n",
                       "ERROR_NO_SYSTEM_RESOURCES: Reducing max read to 65536 bytes\n",
                       "Unknown read error " + std::to_string(ENOMEM) + "\n",
                   }));
}

TEST_F(ReadPlan, OtherErrorsFailTheRead) {
  const std::string data = PatternBytes(1000);
  auto f = Make(data, false);
  g_failAbove = 0;
  g_failErrno = EIO;
  char buf[100];
  SpewCapture spew;
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 100), 0);
  EXPECT_EQ(f->FS_ftell(), 0);
  ASSERT_EQ(spew.lines().size(), 1u);
  EXPECT_EQ(spew.lines()[0].kind, SpewKind::DevMsg);
  EXPECT_EQ(spew.lines()[0].text, "Unknown read error " + std::to_string(EIO) + "\n");
  // EIO is not a lack of resources, so nothing is retried in smaller pieces and the maximum stays
  // at the 16 MiB that Make passes by default.
  EXPECT_EQ(CWin32ReadOnlyFile::MaxSingleRead(), 16 * 1048576);
}

TEST_F(ReadPlan, AZeroMaximumStillReads) {
  const std::string data = PatternBytes(200000);
  auto f = Make(data, false, 0);
  std::vector<char> buf(data.size());
  EXPECT_EQ(f->FS_fread(buf.data(), -1, 200000), 200000);
  // The maximum is raised to a floor, since pieces of 0 bytes would never get through the file.
  EXPECT_EQ(CWin32ReadOnlyFile::MaxSingleRead(), CWin32ReadOnlyFile::kMinMaxRead);
}

// ---- real direct reads ---------------------------------------------------------

// Whether the file system under dir accepts O_DIRECT at all (judged independently
// of the code under test).
bool DirectIoWorksIn(const std::string& dir) {
  const std::string probe = dir + "/.directprobe";
  WriteFile(probe, std::string(8192, 'p'));
  // Only the open is judged, as a file system without direct I/O refuses the flag there.
  const int fd = open(probe.c_str(), O_RDONLY | O_DIRECT);
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  return fd >= 0;
}

// Reads at many offsets and sizes, aligned and not, and compares every byte.
void CheckReadsAreByteExact(CStdFilesystemFile* f, const std::string& data) {
  // Room for the largest count of 65536, up to 4095 bytes lost to the alignment and the largest
  // shift of 7.
  std::vector<char> storage(70000 + 8192);
  // Rounds the address up to the next multiple of 4096, so 0x1001 becomes 0x2000 and 0x1000 stays.
  // Such an address is aligned for 512-byte sectors too.
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(storage.data()) + 4095) & ~uintptr_t{4095});
  const size_t size = data.size();
  // Values on both sides of a 512-byte sector, of a 4096-byte block and of the end of the file.
  // The data must not be empty, or size - 1 would wrap around.
  const uint64_t offsets[] = {0, 1, 511, 512, 513, 4095, 4096, 4097, 12345, size / 2, size - 1, size, size + 10};
  const int counts[] = {1, 3, 100, 511, 512, 513, 4096, 5000, 32768, 65536};
  for (uint64_t off : offsets) {
    for (int count : counts) {
      for (int shift : {0, 1, 7}) {
        char* dest = aligned + shift;
        // An aligned destination gets room for whole blocks, for example 8192 for a count of 5000,
        // so the read may round up and go straight into it. A shifted one gets exactly the count,
        // which leaves no slack.
        const int destSize = shift ? count : (count + 4095) / 4096 * 4096;
        ASSERT_EQ(f->FS_fseek(static_cast<int64_t>(off), 0), 0);
        const int n = f->FS_fread(dest, destSize, count);
        // Past the end the subtraction size - off would wrap, so that case is answered with 0
        // first.
        const size_t expect = off >= size ? 0 : std::min<size_t>(static_cast<size_t>(count), size - off);
        ASSERT_EQ(n, static_cast<int>(expect)) << "offset " << off << " count " << count << " shift " << shift;
        // Skipped for empty results, where data.data() + off may point outside the string.
        if (expect) {
          ASSERT_EQ(memcmp(dest, data.data() + off, expect), 0)
              << "offset " << off << " count " << count << " shift " << shift;
        }
        ASSERT_EQ(f->FS_ftell(), static_cast<long>(off + expect));
      }
    }
  }
}

class DirectReads : public ReadOnlyFile {
 protected:
  // Writes files of several sizes into dir and checks how each is opened and what it reads. An
  // expectAlignment of 0 leaves the sector size of a direct file unchecked, for callers that
  // cannot tell it beforehand.
  void CheckDirectory(const std::string& dir, bool expectDirect, unsigned expectAlignment) {
    BackendOverrideUnbufferedIoSwitch(true);
    // None of these sizes is a multiple of 512, so each file ends inside a sector and its last
    // direct read comes back short.
    for (size_t size : {size_t{1}, size_t{511}, size_t{4097}, size_t{100000}, size_t{1048576 + 123}}) {
      const std::string data = PatternBytes(size, static_cast<unsigned>(size));
      const std::string name = dir + "/Direct" + std::to_string(size) + ".BIN";
      WriteFile(name, data);
      auto f = Fopen(CoreForm(name), "rb");
      ASSERT_TRUE(Native(f)) << name;
      EXPECT_EQ(Native(f)->IsUnbuffered(), expectDirect) << name;
      if (expectDirect && expectAlignment) {
        EXPECT_EQ(f->FS_SectorSize(), expectAlignment);
      }
      if (!expectDirect) {
        EXPECT_EQ(f->FS_SectorSize(), 1u);
      }
      CheckReadsAreByteExact(f.get(), data);
      // An unlinked file stays readable through its open descriptor, so f may still be open here.
      // The directory must end up empty for a caller that removes it.
      unlink(name.c_str());
    }
  }
};

TEST_F(DirectReads, UnalignedReadsThroughODirectAreByteExact) {
  const bool direct = DirectIoWorksIn(m_dir);
  const int fd = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // A file system may take O_DIRECT and yet report no alignment. Reads are then expected to stay
  // buffered, so both conditions go into the expectation below.
  const unsigned alignment = direct ? PlatformDirectIoAlignment(fd) : 0;
  close(fd);
  CheckDirectory(m_dir, direct && alignment != 0, 0);
}

TEST_F(DirectReads, WithoutAnAlignmentReportTheBlockSizeServes) {
  PlatformSetDirectIoProbe(PlatformDirectIoProbe::NoAlignmentReport);
  struct stat st;
  ASSERT_EQ(stat(m_dir.c_str(), &st), 0);
  // With the alignment report switched off, a direct file is expected to use this preferred block
  // size as its sector size.
  const unsigned blockSize = static_cast<unsigned>(st.st_blksize);
  CheckDirectory(m_dir, DirectIoWorksIn(m_dir), blockSize);
}

TEST_F(DirectReads, UnsupportedDirectReadsFallBackToBuffered) {
  PlatformSetDirectIoProbe(PlatformDirectIoProbe::Unsupported);
  // The file must still open natively; only the direct descriptor is given up, and the sector size
  // becomes 1.
  CheckDirectory(m_dir, false, 0);
}

TEST_F(DirectReads, OnTmpfs) {
  struct statfs sfs;
  if (statfs("/dev/shm", &sfs) != 0 || static_cast<unsigned long>(sfs.f_type) != TMPFS_MAGIC) {
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  }
  const std::string dir = MakeTempDir("/dev/shm");
  ASSERT_FALSE(dir.empty());
  // Whether tmpfs takes O_DIRECT depends on the kernel, so it is asked and not assumed.
  CheckDirectory(dir, DirectIoWorksIn(dir), 0);
  // This directory lies outside m_dir and is removed by hand. rmdir only takes an empty one, which
  // it is once CheckDirectory has unlinked its files.
  rmdir(dir.c_str());
}

TEST_F(DirectReads, NeedBothTheSwitchAndTheVariable) {
  WriteFile(Path("s.bin"), PatternBytes(5000));
  BackendOptions options;
  BackendOverrideUnbufferedIoSwitch(false);
  auto a = Fopen(Path("s.bin"), "rb", options);
  ASSERT_TRUE(Native(a));
  EXPECT_FALSE(Native(a)->IsUnbuffered());
  BackendOverrideUnbufferedIoSwitch(true);
  options.unbufferedIo = false;
  auto b = Fopen(Path("s.bin"), "rb", options);
  ASSERT_TRUE(Native(b));
  EXPECT_FALSE(Native(b)->IsUnbuffered());
  options.unbufferedIo = true;
  auto c = Fopen(Path("s.bin"), "rb", options);
  ASSERT_TRUE(Native(c));
  EXPECT_EQ(Native(c)->IsUnbuffered(), DirectIoWorksIn(m_dir));
}

}  // namespace

namespace {

// Opens with the size left to its first need, as the core opens loose files.
class DeferredSize : public ReadOnlyFile {
 protected:
  // The size is set to kBackendSizeDeferred when the open leaves it for later, and to the real
  // length when the open had to take it after all.
  std::unique_ptr<CStdFilesystemFile> OpenDeferred(const std::string& name, int64_t* size) {
    BackendOptions options;
    options.deferSize = true;
    return Fopen(name, "rb", options, size);
  }
};

TEST_F(DeferredSize, AnIndexedFileTakesItsSizeWhenFirstNeeded) {
  // Each way of needing the size: asking for it, the end-of-file test, a seek from
  // the end, a read that meets the end of the file.
  enum Need { Ask, EndOfFile, SeekFromEnd, ReadToEnd };
  for (Need need : {Ask, EndOfFile, SeekFromEnd, ReadToEnd}) {
    // Restores the 10 bytes in each round, because the end of the round before left 16.
    WriteFile(Path("sized.bin"), "0123456789");
    std::string name = Path("sized.bin");
    int64_t size = 0;
    auto f = OpenDeferred(name, &size);
    ASSERT_NE(Native(f), nullptr);
    EXPECT_EQ(size, kBackendSizeDeferred) << need;
    char buf[32];
    switch (need) {
      case Ask: EXPECT_EQ(f->FS_Size(), 10); break;
      case EndOfFile:
        EXPECT_EQ(f->FS_feof(), 0);
        // No read follows this seek, so the end test has to fetch the size and compare the
        // position with it.
        EXPECT_EQ(f->FS_fseek(10, 0), 0);
        EXPECT_EQ(f->FS_feof(), 1);
        break;
      case SeekFromEnd:
        // Native seeks from the end subtract the offset: 10 - 4 = 6.
        EXPECT_EQ(f->FS_fseek(4, 2), 0);
        EXPECT_EQ(f->FS_ftell(), 6);
        EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 4), 4);
        EXPECT_EQ(std::string(buf, 4), "6789");
        break;
      case ReadToEnd:
        // 32 bytes are asked for and 10 exist; the short result is what shows the end.
        EXPECT_EQ(f->FS_fread(buf, sizeof(buf), sizeof(buf)), 10);
        EXPECT_EQ(f->FS_fread(buf, sizeof(buf), sizeof(buf)), 0);
        break;
    }
    EXPECT_EQ(f->FS_Size(), 10) << need;
    // Once taken, the size holds for the life of the handle.
    WriteFile(Path("sized.bin"), "0123456789abcdef");
    EXPECT_EQ(f->FS_Size(), 10) << need;
    f->FS_fclose();
  }
}

TEST_F(DeferredSize, WhatTheIndexCannotVouchForIsCheckedAtOpen) {
  WriteFile(Path("dir/inner.bin"), "abc");
  int64_t size = 0;
  // A directory is refused at open, as without deferring.
  EXPECT_EQ(OpenDeferred(Path("dir"), &size), nullptr);
  // A symbolic link's target is not known to the index: its size is taken at open.
  ASSERT_EQ(symlink(Path("dir/inner.bin").c_str(), Path("link.bin").c_str()), 0);
  auto f = OpenDeferred(Path("link.bin"), &size);
  ASSERT_NE(Native(f), nullptr);
  // 3 is the length of the target, not of the link itself.
  EXPECT_EQ(size, 3);
  f->FS_fclose();
  // Without deferring, the size is always taken at open.
  size = 0;
  auto g = Fopen(Path("dir/inner.bin"), "rb", BackendOptions(), &size);
  ASSERT_NE(Native(g), nullptr);
  EXPECT_EQ(size, 3);
  g->FS_fclose();
}

TEST_F(DeferredSize, AnIndexedFileLeavesItsSizeInEveryReadModeAndReadsDirectlyWhereAsked) {
  const std::string data = PatternBytes(10000, 7);
  WriteFile(Path("modes.bin"), data);
  struct Case {
    bool unbufferedSwitch;
    bool unbufferedVariable;
    bool expectDirect;
  };
  const bool direct = DirectIoWorksIn(m_dir);
  // Direct reads need the switch and the variable together, and even then only happen where the
  // file system takes them.
  const Case cases[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, direct}};
  for (const Case& c : cases) {
    BackendOverrideUnbufferedIoSwitch(c.unbufferedSwitch);
    BackendOptions options;
    options.deferSize = true;
    options.unbufferedIo = c.unbufferedVariable;
    int64_t size = 0;
    auto f = Fopen(Path("modes.bin"), "rb", options, &size);
    ASSERT_NE(Native(f), nullptr);
    // Choosing direct reads must not force the size to be taken at open.
    EXPECT_EQ(size, kBackendSizeDeferred) << c.unbufferedSwitch << c.unbufferedVariable;
    EXPECT_EQ(Native(f)->IsUnbuffered(), c.expectDirect) << c.unbufferedSwitch << c.unbufferedVariable;
    EXPECT_EQ(f->FS_Size(), 10000);
    CheckReadsAreByteExact(f.get(), data);
    f->FS_fclose();
  }
}

TEST_F(DeferredSize, AFileReplacedByADirectoryReadsAsEmpty) {
  WriteFile(Path("swap"), "abc");
  int64_t size = 0;
  // The index learns of the file; the replacement below comes after the open's
  // check, as a race with another process would.
  auto probe = OpenDeferred(Path("swap"), &size);
  ASSERT_NE(probe, nullptr);
  probe->FS_fclose();
  auto f = OpenDeferred(Path("swap"), &size);
  ASSERT_NE(Native(f), nullptr);
  f->FS_fclose();
  ASSERT_EQ(unlink(Path("swap").c_str()), 0);
  ASSERT_EQ(mkdir(Path("swap").c_str(), 0755), 0);
  // An open that raced with the swap holds the directory: it reads nothing.
  const int fd = open(Path("swap").c_str(), O_RDONLY | O_CLOEXEC);
  // POSIX lets a directory be opened for reading, which is how such a descriptor can reach the
  // class at all.
  ASSERT_GE(fd, 0);
  CWin32ReadOnlyFile raced(fd, -1, kBackendSizeDeferred, 1, false, 16);
  char buf[8];
  EXPECT_EQ(raced.FS_fread(buf, sizeof(buf), sizeof(buf)), 0);
  // A directory often has a length of its own, so 0 shows that this length is not passed off as a
  // file size.
  EXPECT_EQ(raced.FS_Size(), 0);
}

}  // namespace
