// Writes and reads under injected disk failures: what the file system reports as
// written is in the file, in order, and every failure reaches the caller.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/win32readonlyfile.h"
#include "common/test_files.h"
#include "platform/faultinjection.h"
#include "rung1/growablebuffer.h"
#include "settings/convars.h"
#include "stdio/filesystem_stdio.h"

namespace {

using test_files::PatternBytes;
using test_files::ReadFile;

// A disk failure to inject: one operation (nth from 1) or a space limit (>= 0).
struct Fault {
  PlatformFaultOp op = PlatformFaultOp::Write;
  int nth = 0;
  int error = 0;
  int64_t spaceLimit = -1;
};
Fault Nth(PlatformFaultOp op, int nth, int error) { return {op, nth, error, -1}; }
Fault DiskHolds(int64_t bytes) { return {PlatformFaultOp::Write, 0, 0, bytes}; }

class WriteFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = test_files::MakeTempDir("qfsWriteFail");
    ASSERT_FALSE(m_dir.empty());
    m_fs.StartUp();
    m_fs.SetWarningOutput(&CaptureWarning);
    m_fs.InsertSearchPath(m_dir.c_str(), "GAME", PATH_ADD_TO_TAIL);
    s_warnings.clear();
  }
  void TearDown() override {
    PlatformClearFaults();
    CWin32ReadOnlyFile::SetReadFunction(nullptr);
    filesystem_native.SetFromInt(1);
    m_fs.SetWarningOutput(nullptr);
    m_fs.Terminate();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  static void Inject(const Fault& fault) {
    if (fault.spaceLimit >= 0) PlatformInjectSpaceLimit(fault.spaceLimit);
    if (fault.nth > 0) PlatformInjectFault(fault.op, fault.nth, fault.error);
  }
  std::string OnDisk(const char* name) const { return ReadFile(m_dir + "/" + name); }
  static bool IsPrefix(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
  }

  static void CaptureWarning(const char* text) { s_warnings += text; }
  static std::string s_warnings;
  CFileSystem_Stdio& m_fs = TheFileSystem();
  std::string m_dir;
};
std::string WriteFailures::s_warnings;

// Unbuffered writes (as async writes make them): the result of Write is exactly
// the file's prefix that it wrote, and a failure leaves the handle in error.
TEST_F(WriteFailures, AnUnbufferedWriteReportsExactlyTheBytesInTheFile) {
  const std::string data = PatternBytes(600000, 3);
  struct Case {
    const char* what;
    Fault fault;
    int expected;
  } cases[] = {
      {"no failure", {}, 600000},
      {"first piece fails", Nth(PlatformFaultOp::Write, 1, ENOSPC), 0},
      {"second piece fails", Nth(PlatformFaultOp::Write, 2, EIO), 262144},
      {"last piece fails", Nth(PlatformFaultOp::Write, 3, ENOSPC), 524288},
      {"disk fills inside the second piece", DiskHolds(337856), 337856},
      {"disk already full", DiskHolds(0), 0},
  };
  for (const Case& c : cases) {
    PlatformClearFaults();
    Inject(c.fault);
    FsFileHandle_t file = m_fs.Open("out.bin", "wb", "GAME");
    ASSERT_NE(file, nullptr) << c.what;
    m_fs.SetBufferSize(file, 0);
    const int written = m_fs.Write(data.data(), static_cast<int>(data.size()), file);
    EXPECT_EQ(written, c.expected) << c.what;
    EXPECT_EQ(m_fs.IsOk(file), c.expected == 600000) << c.what;
    // Nothing more is accepted once bytes went missing: it would land after the gap.
    if (c.expected != 600000) {
      EXPECT_EQ(m_fs.Write("tail", 4, file), 0) << c.what;
      EXPECT_EQ(m_fs.FPrintf(file, "%s", "tail"), 0) << c.what;
    }
    m_fs.Close(file);
    const std::string disk = OnDisk("out.bin");
    EXPECT_EQ(disk.size(), static_cast<size_t>(written)) << c.what;
    EXPECT_TRUE(IsPrefix(disk, data)) << c.what << ": the file holds bytes out of order";
  }
}

// Buffered writes (32 KiB): a failure may surface only at the flush or the close,
// but it always surfaces, and the file never holds bytes out of order.
TEST_F(WriteFailures, BufferedWriteFailuresSurfaceAtTheLatestAtFlushOrClose) {
  struct Case {
    const char* what;
    Fault fault;
    std::vector<int> writes;  // sizes of successive Write calls
    bool flush;               // Flush before Close
    size_t onDisk;            // expected file size
    const char* warning;      // expected in the warnings ("" none)
    bool exact;               // what the writes report is the file's size
  } cases[] = {
      {"no failure", {}, {20000, 100, 50000}, true, 70100, "", true},
      {"disk fills before the flush", DiskHolds(8192), {20000}, true, 8192, "Flush of ", false},
      {"the flush fails", Nth(PlatformFaultOp::Flush, 1, ENOSPC), {20000}, true, 0, "Flush of ", false},
      {"the close's flush fails", Nth(PlatformFaultOp::Flush, 1, EIO), {20000}, false, 0, "Close of ", false},
      {"disk fills before the close", DiskHolds(8192), {20000}, false, 8192, "Close of ", false},
      {"the close itself fails", Nth(PlatformFaultOp::Close, 1, EIO), {20000}, false, 20000, "Close of ", false},
      // A write larger than the buffer reaches the failing system call itself.
      {"a large write's second system call fails", Nth(PlatformFaultOp::Write, 2, EIO), {600000}, true, 262144,
       "", true},
      {"disk fills during small writes", DiskHolds(50000), std::vector<int>(1000, 100), true, 50000, "", false},
  };
  for (const Case& c : cases) {
    PlatformClearFaults();
    s_warnings.clear();
    Inject(c.fault);
    FsFileHandle_t file = m_fs.Open("buffered.bin", "wb", "GAME");
    ASSERT_NE(file, nullptr) << c.what;
    std::string data;
    int64_t reported = 0;
    bool shortWrite = false;
    for (int size : c.writes) {
      const std::string piece = PatternBytes(static_cast<size_t>(size), static_cast<unsigned>(data.size() + 7));
      const int n = m_fs.Write(piece.data(), size, file);
      if (shortWrite) {
        EXPECT_EQ(n, 0) << c.what << ": a write after a failed one";
      }
      if (n < size) shortWrite = true;
      reported += n;
      data += piece;
    }
    bool okAfterFlush = true;
    if (c.flush) {
      m_fs.Flush(file);
      okAfterFlush = m_fs.IsOk(file);
    }
    m_fs.Close(file);
    const std::string disk = OnDisk("buffered.bin");
    EXPECT_TRUE(IsPrefix(disk, data)) << c.what << ": the file holds bytes out of order";
    if (c.exact) {
      EXPECT_EQ(reported, static_cast<int64_t>(disk.size())) << c.what;
    }
    EXPECT_EQ(disk.size(), c.onDisk) << c.what;
    const bool visible = shortWrite || !okAfterFlush || !s_warnings.empty();
    if (disk.size() < data.size() || *c.warning) {
      EXPECT_TRUE(visible) << c.what << ": the loss was not reported";
    } else {
      EXPECT_EQ(reported, static_cast<int64_t>(data.size())) << c.what;
      EXPECT_TRUE(okAfterFlush) << c.what;
    }
    if (*c.warning) {
      EXPECT_NE(s_warnings.find(c.warning), std::string::npos) << c.what << ": " << s_warnings;
      EXPECT_NE(s_warnings.find("buffered.bin"), std::string::npos) << c.what << ": " << s_warnings;
    } else if (disk.size() == data.size()) {
      EXPECT_EQ(s_warnings, "") << c.what;
    }
  }
}

// Appends count from the end of the file, whatever the stream's position says.
TEST_F(WriteFailures, AnAppendReportsOnlyWhatItAddedToTheFile) {
  const std::string old = PatternBytes(1000, 11);
  const std::string data = PatternBytes(300000, 12);
  for (const char* mode : {"ab", "ab+"}) {
    test_files::WriteFile(m_dir + "/log.bin", old);
    PlatformClearFaults();
    PlatformInjectSpaceLimit(270000);
    FsFileHandle_t file = m_fs.Open("log.bin", mode, "GAME");
    ASSERT_NE(file, nullptr) << mode;
    m_fs.SetBufferSize(file, 0);
    EXPECT_EQ(m_fs.Write(data.data(), static_cast<int>(data.size()), file), 270000) << mode;
    EXPECT_FALSE(m_fs.IsOk(file)) << mode;
    m_fs.Close(file);
    const std::string disk = OnDisk("log.bin");
    EXPECT_EQ(disk.size(), old.size() + 270000) << mode;
    EXPECT_TRUE(disk == old + data.substr(0, 270000)) << mode;
  }
}

// After a failure a seek gives writes a known place again; the handle stays in
// the error state.
TEST_F(WriteFailures, ASeekAfterAFailureLetsWritesLandInPlaceAgain) {
  PlatformInjectFault(PlatformFaultOp::Write, 1, EIO);
  FsFileHandle_t file = m_fs.Open("again.bin", "wb", "GAME");
  ASSERT_NE(file, nullptr);
  m_fs.SetBufferSize(file, 0);
  EXPECT_EQ(m_fs.Write("abc", 3, file), 0);
  EXPECT_EQ(m_fs.Write("abc", 3, file), 0);
  m_fs.Seek(file, 0, FILESYSTEM_SEEK_HEAD);
  EXPECT_EQ(m_fs.Write("xyz", 3, file), 3);
  EXPECT_FALSE(m_fs.IsOk(file));
  m_fs.Close(file);
  EXPECT_EQ(OnDisk("again.bin"), "xyz");
}

// A whole-file write answers true only when the file holds the whole buffer.
TEST_F(WriteFailures, AWholeFileWriteIsTrueOnlyWhenTheFileHoldsTheBuffer) {
  const std::string data = PatternBytes(20000, 5);
  struct Case {
    const char* what;
    Fault fault;
    bool result;
  } cases[] = {
      {"no failure", {}, true},
      {"disk holds 8192 bytes", DiskHolds(8192), false},
      {"the first write fails", Nth(PlatformFaultOp::Write, 1, ENOSPC), false},
      {"the close's flush fails", Nth(PlatformFaultOp::Flush, 1, EIO), false},
      {"the close fails", Nth(PlatformFaultOp::Close, 1, EIO), false},
  };
  for (const Case& c : cases) {
    PlatformClearFaults();
    Inject(c.fault);
    CGrowableBuffer buffer;
    ASSERT_TRUE(buffer.EnsureCapacity(static_cast<int>(data.size())));
    memcpy(buffer.Base(), data.data(), data.size());
    buffer.SeekPut(static_cast<int>(data.size()));
    EXPECT_EQ(m_fs.WriteFileFromBuffer("whole.bin", "GAME", &buffer), c.result) << c.what;
    const std::string disk = OnDisk("whole.bin");
    EXPECT_TRUE(IsPrefix(disk, data)) << c.what;
    if (c.result) {
      EXPECT_EQ(disk.size(), data.size()) << c.what;
    }
  }
}

// A failed read shows in the count and, for streams, in the handle's error state.
TEST_F(WriteFailures, AFailedReadShowsInTheCountAndTheErrorState) {
  test_files::WriteFile(m_dir + "/in.txt", PatternBytes(5000, 9));
  for (const char* mode : {"rb", "rt"}) {
    filesystem_native.SetFromInt(0);  // "rb" through a stream too
    PlatformClearFaults();
    PlatformInjectFault(PlatformFaultOp::Read, 1, EIO);
    FsFileHandle_t file = m_fs.Open("in.txt", mode, "GAME");
    ASSERT_NE(file, nullptr) << mode;
    char buffer[100];
    EXPECT_EQ(m_fs.Read(buffer, sizeof(buffer), file), 0) << mode;
    EXPECT_FALSE(m_fs.IsOk(file)) << mode;
    m_fs.Close(file);
  }
  // Native read-only files read through the injected reader.
  filesystem_native.SetFromInt(1);
  PlatformClearFaults();
  PlatformInjectFault(PlatformFaultOp::Read, 1, EIO);
  CWin32ReadOnlyFile::SetReadFunction(&PlatformFaultPread);
  FsFileHandle_t file = m_fs.Open("in.txt", "rb", "GAME");
  ASSERT_NE(file, nullptr);
  char buffer[100];
  EXPECT_EQ(m_fs.Read(buffer, sizeof(buffer), file), 0);
  EXPECT_FALSE(m_fs.EndOfFile(file));
  EXPECT_EQ(m_fs.Read(buffer, sizeof(buffer), file), 100);  // the next read succeeds
  m_fs.Close(file);
}

// Without a plan, streams are the C library's own.
TEST_F(WriteFailures, WithoutAPlanStreamsAreNotWrapped) {
  PlatformClearFaults();
  EXPECT_FALSE(PlatformFaultsActive());
  FILE* stream = fopen((m_dir + "/plain.bin").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  int fd = -1;
  EXPECT_EQ(PlatformFaultWrapStream(stream, "wb", &fd), stream);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(PlatformFclose(stream), 0);
}

}  // namespace
