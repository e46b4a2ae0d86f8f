// Whole-file reads: ReadWholeFile, ReadFileToBuffer and ReadIntoBuffer, their
// sizes, terminators, offsets and allocators, and direct reads into the buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "common/test_files.h"
#include "rung0/memalloc.h"
#include "rung1/growablebuffer.h"
#include "settings/convars.h"
#include "stdio/filesystem_stdio.h"

namespace {

using test_files::PatternBytes;

// Fixture whose "GAME" search path holds one fresh directory with three small files. The file
// system object, the read hook and the two switches outlive a test, so what a test changes has to
// be put back in TearDown.
class WholeFileReads : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = test_files::MakeTempDir("qfsWholeFile");
    // If this fails, gtest skips the test body but still runs TearDown.
    ASSERT_FALSE(m_dir.empty());
    test_files::WriteFile(m_dir + "/hundred.bin", m_hundred);
    test_files::WriteFile(m_dir + "/empty.bin", "");
    test_files::WriteFile(m_dir + "/crlf.txt", "a\r\nb\r\n");
    m_fs.StartUp();
    m_fs.InsertSearchPath(m_dir.c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  void TearDown() override {
    // Restored here and not at the end of the tests, because TearDown also runs after a failed
    // ASSERT or a skip.
    CWin32ReadOnlyFile::SetReadFunction(nullptr);
    BackendResetUnbufferedIoSwitch();
    // The loops over {1, 0} finish with 0, which would otherwise carry over into the next test.
    filesystem_native.SetFromInt(1);
    m_fs.Terminate();
    // With an error code, remove_all reports a failed deletion instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  const std::string m_hundred = PatternBytes(100, 4);
  CFileSystem_Stdio& m_fs = TheFileSystem();
  std::string m_dir;
};

void* CountingAlloc(const char* fileName, unsigned bytes);
struct AllocCall {
  std::string name;
  unsigned bytes;
};
// Global because the allocator is passed as a plain function pointer, which has no place for test
// state. It keeps its entries between tests, so a test clears it first.
std::vector<AllocCall> g_allocs;
// Takes the memory from g_pMemAlloc, so the test can free the result there. A null name is
// replaced, since a std::string can't be built from one.
void* CountingAlloc(const char* fileName, unsigned bytes) {
  g_allocs.push_back({fileName ? fileName : "<null>", bytes});
  return g_pMemAlloc->Alloc(bytes);
}

TEST_F(WholeFileReads, ReadWholeFileSizesTerminatorsAndOffsets) {
  struct Case {
    const char* what;
    const char* name;
    bool terminate;
    // 0 means no maximum. The terminator counts against a maximum: 10 with a terminator gives 9
    // bytes and a '\0' at index 9, while without a maximum all 100 bytes are read and the '\0'
    // goes to index 100.
    int maxBytes;
    int start;
    bool callerBuffer;  // the caller passes a 100-byte buffer (else the read allocates)
    // 0 stands for an empty file as well as a missing one; the return value does not tell them
    // apart.
    int expected;       // bytes read
    int terminatorAt;   // -1: none
  } cases[] = {
      {"maximum 10 with terminator", "hundred.bin", true, 10, 0, false, 9, 9},
      {"no maximum with terminator", "hundred.bin", true, 0, 0, false, 100, 100},
      {"no maximum into the caller's buffer", "hundred.bin", false, 0, 0, true, 100, -1},
      {"maximum 50 into the caller's buffer", "hundred.bin", false, 50, 0, true, 50, -1},
      {"maximum 10 with terminator into the caller's buffer", "hundred.bin", true, 10, 0, true, 9, 9},
      {"from byte 10", "hundred.bin", false, 0, 10, false, 90, -1},
      {"an empty file", "empty.bin", true, 0, 0, false, 0, -1},
      {"a missing file", "missing.bin", true, 0, 0, false, 0, -1},
  };
  for (int native : {1, 0}) {
    filesystem_native.SetFromInt(native);
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (native ? ", native" : ", stdio");
      // Refilled for each case, so a '\0' at index 9 can only have been put there by the read.
      std::vector<char> mine(101, '#');
      void* buffer = c.callerBuffer ? mine.data() : nullptr;
      const int got = m_fs.ReadWholeFile(c.name, "GAME", &buffer, c.terminate, false, c.maxBytes, c.start, nullptr);
      EXPECT_EQ(got, c.expected) << what;
      if (c.expected == 0) {
        EXPECT_EQ(buffer, nullptr) << what << ": the pointer stays as it was";
        continue;
      }
      ASSERT_NE(buffer, nullptr) << what;
      if (c.callerBuffer) {
        EXPECT_EQ(buffer, mine.data()) << what;
      }
      const char* bytes = static_cast<const char*>(buffer);
      EXPECT_EQ(std::string(bytes, static_cast<size_t>(got)), m_hundred.substr(static_cast<size_t>(c.start), got))
          << what;
      if (c.terminatorAt >= 0) {
        EXPECT_EQ(bytes[c.terminatorAt], '\0') << what;
      }
      // Only a buffer the read allocated is freed; the other belongs to the vector.
      if (!c.callerBuffer) g_pMemAlloc->Free(buffer);
    }
  }
}

TEST_F(WholeFileReads, ReadWholeFileAllocatesThroughTheCallerOrAligned) {
  g_allocs.clear();
  void* buffer = nullptr;
  EXPECT_EQ(m_fs.ReadWholeFile("hundred.bin", "GAME", &buffer, true, false, 0, 0, &CountingAlloc), 100);
  ASSERT_EQ(g_allocs.size(), 1u);
  EXPECT_EQ(g_allocs[0].name, "hundred.bin");
  // The 100 bytes of the file and the terminator, asked for in one call.
  EXPECT_EQ(g_allocs[0].bytes, 101u);
  g_pMemAlloc->Free(buffer);

  for (bool unbuffered : {false, true}) {
    BackendOverrideUnbufferedIoSwitch(unbuffered);
    buffer = nullptr;
    EXPECT_EQ(m_fs.ReadWholeFile("hundred.bin", "GAME", &buffer, false, true, 0, 0, nullptr), 100);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(buffer), 100), m_hundred);
    // A buffer from an aligned read goes back through this call and not through g_pMemAlloc, with
    // either setting of the switch.
    m_fs.FreeAlignedReadBuffer(buffer);
  }
}

TEST_F(WholeFileReads, ReadFileToBufferModesMaximaAndOffsets) {
  struct Case {
    const char* what;
    const char* name;
    // Without TEXT_BUFFER the bytes arrive unchanged. TEXT_BUFFER alone turns the six bytes of
    // crlf.txt into four; CONTAINS_CRLF keeps all six.
    uint8_t flags;
    int maxBytes;
    // The maximum counts from here: start 40 with maximum 8 gives bytes 40 to 47.
    int start;
    std::string expected;
  } cases[] = {
      {"binary, whole file", "hundred.bin", 0, 0, 0, PatternBytes(100, 4)},
      {"binary, maximum 30", "hundred.bin", 0, 30, 0, PatternBytes(100, 4).substr(0, 30)},
      {"binary, from byte 40", "hundred.bin", 0, 0, 40, PatternBytes(100, 4).substr(40)},
      {"binary, from byte 40, maximum 8", "hundred.bin", 0, 8, 40, PatternBytes(100, 4).substr(40, 8)},
      {"text reads as text", "crlf.txt", CGrowableBuffer::TEXT_BUFFER, 0, 0, "a\nb\n"},
      {"text kept with CR LF", "crlf.txt", CGrowableBuffer::TEXT_BUFFER | CGrowableBuffer::CONTAINS_CRLF, 0, 0,
       "a\r\nb\r\n"},
  };
  for (int native : {1, 0}) {
    filesystem_native.SetFromInt(native);
    for (const Case& c : cases) {
      CGrowableBuffer buffer(0, c.flags);
      EXPECT_TRUE(m_fs.ReadFileToBuffer(c.name, "GAME", &buffer, c.maxBytes, c.start, nullptr)) << c.what;
      const std::string got(reinterpret_cast<const char*>(buffer.GetPointer()),
                            static_cast<size_t>(buffer.TellPut() - buffer.TellGet()));
      EXPECT_EQ(got, c.expected) << c.what << (native ? ", native" : ", stdio");
    }
  }
  CGrowableBuffer buffer;
  EXPECT_FALSE(m_fs.ReadFileToBuffer("missing.bin", "GAME", &buffer, 0, 0, nullptr));
  // Unlike ReadWholeFile, the result separates an empty file (true, nothing put) from a missing
  // one (false).
  EXPECT_TRUE(m_fs.ReadFileToBuffer("empty.bin", "GAME", &buffer, 0, 0, nullptr));
  EXPECT_EQ(buffer.TellPut(), 0);
}

// With "-unbuffered_io", a binary whole-file read goes straight from the disk into
// the buffer's aligned memory: every read is a direct one into the buffer.
struct DirectRead {
  bool direct;
  const void* target;
  size_t count;
};
std::vector<DirectRead> g_reads;
// Stands in for the read call: it notes whether the descriptor was opened with O_DIRECT, then does
// the real pread, so the data can still be compared. The count is the size asked for, which may
// exceed what is returned.
ssize_t RecordingRead(int fd, void* buffer, size_t count, off_t offset) {
  g_reads.push_back({(fcntl(fd, F_GETFL) & O_DIRECT) != 0, buffer, count});
  return pread(fd, buffer, count, offset);
}

// Some file systems refuse O_DIRECT when the file is opened, so opening a probe file in the same
// directory answers the question.
bool DirectIoWorksIn(const std::string& dir) {
  const std::string probe = dir + "/.directprobe";
  test_files::WriteFile(probe, std::string(8192, 'p'));
  const int fd = open(probe.c_str(), O_RDONLY | O_DIRECT);
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  return fd >= 0;
}

TEST_F(WholeFileReads, UnbufferedWholeFileReadsGoStraightIntoTheBuffer) {
  if (!DirectIoWorksIn(m_dir)) GTEST_SKIP() << "the test directory's file system has no direct I/O";
  const std::string data = PatternBytes(100000, 8);  // larger than any bounce buffer
  test_files::WriteFile(m_dir + "/large.bin", data);
  BackendOverrideUnbufferedIoSwitch(true);
  CWin32ReadOnlyFile::SetReadFunction(&RecordingRead);
  // 5000 is not a multiple of 4096 but lies 904 bytes past one, so it covers a start that direct
  // I/O can't seek to at that alignment.
  for (int start : {0, 4096, 5000}) {
    g_reads.clear();
    CGrowableBuffer buffer;
    ASSERT_TRUE(m_fs.ReadFileToBuffer("large.bin", "GAME", &buffer, 0, start, nullptr)) << start;
    const std::string got(reinterpret_cast<const char*>(buffer.GetPointer()),
                          static_cast<size_t>(buffer.TellPut() - buffer.TellGet()));
    // Compared inside EXPECT_TRUE so that a failure doesn't print up to 100000 bytes twice.
    EXPECT_TRUE(got == data.substr(static_cast<size_t>(start))) << start;
    // Without this check the loop below would pass even if no read had reached the hook.
    ASSERT_FALSE(g_reads.empty()) << start;
    for (const DirectRead& r : g_reads) {
      EXPECT_TRUE(r.direct) << start;
      EXPECT_GE(r.target, static_cast<const void*>(buffer.Base())) << start << ": read through a bounce buffer";
      EXPECT_LT(r.target, static_cast<const void*>(buffer.Base() + buffer.Capacity())) << start;
    }
  }
  // ReadIntoBuffer on an open handle reads the same way.
  g_reads.clear();
  FsFileHandle_t file = m_fs.Open("large.bin", "rb", "GAME");
  ASSERT_NE(file, nullptr);
  CGrowableBuffer buffer;
  EXPECT_TRUE(m_fs.ReadIntoBuffer(file, &buffer, 0, nullptr));
  // 100000 is 24 * 4096 + 1696, so the position must be the file's true end and not one rounded up
  // to a whole block.
  EXPECT_EQ(m_fs.Tell(file), 100000u);
  m_fs.Close(file);
  EXPECT_EQ(buffer.TellPut() - buffer.TellGet(), 100000);
  ASSERT_FALSE(g_reads.empty());
  for (const DirectRead& r : g_reads) EXPECT_TRUE(r.direct);
}

}  // namespace
