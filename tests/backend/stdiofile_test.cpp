/*
 * Tests the file class that works on a C stdio stream: opening, line and block reads, writes,
 * seeks, text mode and buffering. Most tests open real files in a temporary directory, while one
 * hands the class a custom stream to see the size of each write that comes out of it. Position,
 * mode and buffer belong to the open stream, so the steps inside a test depend on their order.
 */
#include <gtest/gtest.h>
#include <stdio_ext.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend_test_util.h"

using namespace backend_test;

namespace {

class StdioFile : public TempDirTest {
 protected:
  std::unique_ptr<CStdioFile> Open(const std::string& name, const char* mode, int64_t* size = nullptr) {
    return std::unique_ptr<CStdioFile>(CStdioFile::Open(name.c_str(), mode, size));
  }
};

// FS_vfprintf takes a va_list, which only a variadic function can build, so the tests go through
// this wrapper. It passes on the number of characters written.
int Printf(CStdFilesystemFile* f, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = f->FS_vfprintf(fmt, args);
  va_end(args);
  return n;
}

TEST_F(StdioFile, WritesReadsSeeksAndReportsEnd) {
  const std::string name = CoreForm(Path("Out.txt"));
  {
    auto f = Open(name, "wb");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->FS_fwrite("hello ", 6), 6);
    // "world 42" and its line break make 9 characters, which with the 6 before them gives the
    // position 15 below.
    EXPECT_EQ(Printf(f.get(), "%s %d\n", "world", 42), 9);
    EXPECT_EQ(f->FS_ftell(), 15);
    EXPECT_EQ(f->FS_fflush(), 0);
    EXPECT_EQ(f->FS_ferror(), 0);
    f->FS_fclose();
  }
  EXPECT_EQ(ReadFile(Path("out.txt")), "hello world 42\n");  // the new leaf keeps the spelling given

  int64_t size = -1;
  auto f = Open(name, "rb", &size);
  ASSERT_TRUE(f);
  EXPECT_EQ(size, 15);
  char buf[32] = {};
  EXPECT_EQ(f->FS_fread(buf, -1, 5), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(f->FS_fseek(6, 0), 0);
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 5), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(f->FS_fseek(-3, 2), 0);  // a stream seeks from the end by adding
  EXPECT_EQ(f->FS_ftell(), 12);
  EXPECT_EQ(f->FS_fseek(1, 1), 0);
  EXPECT_EQ(f->FS_ftell(), 13);
  EXPECT_EQ(f->FS_feof(), 0);
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 10), 2);
  // A stream sets this flag only when a read runs into the end: 2 bytes were left at position 13
  // and 10 were asked for.
  EXPECT_NE(f->FS_feof(), 0);
  EXPECT_TRUE(f->FS_SetMode(true));
  EXPECT_TRUE(f->FS_SetMode(false));
  EXPECT_EQ(f->FS_SectorSize(), 1u);
}

TEST_F(StdioFile, ReadsLines) {
  WriteFile(Path("lines.txt"), "first\nsecond line\nlast");
  auto f = Open(Path("lines.txt"), "rt");
  ASSERT_TRUE(f);
  char buf[8];
  EXPECT_STREQ(f->FS_fgets(buf, sizeof(buf)), "first\n");
  // 8 bytes hold 7 characters and the terminator, so the rest of the line is left for the next
  // call.
  EXPECT_STREQ(f->FS_fgets(buf, sizeof(buf)), "second ");  // cut at the buffer
  EXPECT_STREQ(f->FS_fgets(buf, sizeof(buf)), "line\n");
  EXPECT_STREQ(f->FS_fgets(buf, sizeof(buf)), "last");
  EXPECT_EQ(f->FS_fgets(buf, sizeof(buf)), nullptr);
}

TEST_F(StdioFile, TextModeReadsCrLfAsLf) {
  WriteFile(Path("crlf.txt"), "one\r\ntwo\rthree\r\n");
  auto f = Open(Path("crlf.txt"), "rt");
  ASSERT_TRUE(f);
  char buf[32];
  EXPECT_STREQ(f->FS_fgets(buf, sizeof(buf)), "one\n");
  EXPECT_STREQ(f->FS_fgets(buf, 5), "two\r");  // a lone CR stays
  EXPECT_STREQ(f->FS_fgets(buf, 7), "three\n");  // cut at the CR of a pair: the pair still ends the line
  EXPECT_EQ(f->FS_fgets(buf, sizeof(buf)), nullptr);
  // Binary mode (set on the open file or by the mode) keeps the bytes.
  EXPECT_EQ(f->FS_fseek(0, 0), 0);
  EXPECT_TRUE(f->FS_SetMode(false));
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 5), 5);
  EXPECT_EQ(std::string(buf, 5), "one\r\n");
  EXPECT_TRUE(f->FS_SetMode(true));
  // The 11 bytes left after the first line become 10, since only the final CR LF pair shrinks to
  // one character.
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 20), 10);
  EXPECT_EQ(std::string(buf, 10), "two\rthree\n");
  EXPECT_NE(f->FS_feof(), 0);
}

TEST_F(StdioFile, ANameIsCutAtItsLineBreak) {
  WriteFile(Path("list.txt"), "x");
  // The name ends at the first CR or LF, and whatever follows it, as in the last case, is dropped.
  for (const char* tail : {"\r\n", "\n", "\r", "\rjunk"}) {
    int64_t size = -1;
    auto f = Open(Path("list.txt") + tail, "rb", &size);
    ASSERT_TRUE(f) << "tail " << tail;
    EXPECT_EQ(size, 1);
  }
}

TEST_F(StdioFile, FailuresLeaveTheSizeUntouched) {
  int64_t size = 77;
  EXPECT_FALSE(Open(Path("missing.txt"), "rb", &size));
  EXPECT_FALSE(Open(m_dir, "rb", &size));  // a directory is not a file
  EXPECT_EQ(size, 77);
  // A null mode makes the open fail before any stream exists.
  EXPECT_FALSE(Open(Path("missing.txt"), nullptr));
}

TEST_F(StdioFile, AnyBufferSizeGivesA32KiBBufferAndZeroNone) {
  WriteFile(Path("b.bin"), PatternBytes(100000));
  for (unsigned asked : {1u, 512u, 32768u, 65536u}) {
    auto f = Open(Path("b.bin"), "rb");
    ASSERT_TRUE(f);
    f->FS_SetBufferSize(asked);
    char c;
    // The buffer may be set up only at the first transfer, so its size is asked for after a read.
    EXPECT_EQ(f->FS_fread(&c, 1, 1), 1);
    EXPECT_EQ(__fbufsize(f->Stream()), 32768u) << "asked " << asked;
  }
  auto f = Open(Path("b.bin"), "rb");
  ASSERT_TRUE(f);
  f->FS_SetBufferSize(0);
  char c;
  EXPECT_EQ(f->FS_fread(&c, 1, 1), 1);
  // glibc gives an unbuffered stream a buffer of one byte, hence at most 1 and not exactly 0.
  EXPECT_LE(__fbufsize(f->Stream()), 1u);
  // Changing the buffer after reading keeps the stream's position and bytes.
  f->FS_SetBufferSize(4096);
  char buf[10];
  EXPECT_EQ(f->FS_fread(buf, sizeof(buf), 10), 10);
  EXPECT_EQ(std::string(buf, 10), PatternBytes(100000).substr(1, 10));
}

// A stream that records the size of each write it receives.
struct WriteLog {
  std::vector<size_t> writes;
  std::string bytes;
};
ssize_t RecordWrite(void* cookie, const char* buf, size_t size) {
  auto* log = static_cast<WriteLog*>(cookie);
  log->writes.push_back(size);
  log->bytes.append(buf, size);
  // Returning the full size tells the stream that every byte was taken.
  return static_cast<ssize_t>(size);
}

TEST_F(StdioFile, LargeWritesGoInPiecesOf256KiB) {
  WriteLog log;
  // The order is read, write, seek, close. The log lives on the stack, so there is nothing for a
  // close function to release.
  cookie_io_functions_t io = {nullptr, &RecordWrite, nullptr, nullptr};
  FILE* stream = fopencookie(&log, "w", io);
  ASSERT_NE(stream, nullptr);
  CStdioFile file(stream);
  file.FS_SetBufferSize(0);  // every fwrite reaches the stream's sink as one write
  const std::string data = PatternBytes(600000);
  EXPECT_EQ(file.FS_fwrite(data.data(), static_cast<int>(data.size())), 600000);
  // Two full pieces make 524288 bytes, which leaves 75712 of the 600000.
  EXPECT_EQ(log.writes, (std::vector<size_t>{262144, 262144, 75712}));
  log.writes.clear();
  EXPECT_EQ(file.FS_fwrite(data.data(), 262144), 262144);
  // An exact multiple ends with its last full piece, without an empty write behind it.
  EXPECT_EQ(log.writes, (std::vector<size_t>{262144}));
  EXPECT_EQ(file.FS_fwrite(data.data(), 0), 0);
  file.FS_fclose();
  EXPECT_EQ(log.bytes, data + data.substr(0, 262144));
}

TEST_F(StdioFile, ErrorsShowInTheErrorFlag) {
  WriteFile(Path("ro.txt"), "abc");
  auto f = Open(Path("ro.txt"), "rb");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->FS_fwrite("x", 1), 0);  // the stream was opened for reading
  EXPECT_NE(f->FS_ferror(), 0);
}

TEST_F(StdioFile, SeeksPastFourGiB) {
  auto f = Open(Path("sparse.bin"), "w+b");
  ASSERT_TRUE(f);
  // 5 GiB + 3 does not fit in 32 bits. The skipped range stays a hole where the file system
  // supports sparse files, so the test does not fill the disk.
  const int64_t far = (int64_t{5} << 30) + 3;
  ASSERT_EQ(f->FS_fseek(far, 0), 0);
  ASSERT_EQ(f->FS_fwrite("z", 1), 1);
  ASSERT_EQ(f->FS_fseek(far, 0), 0);
  char c = 0;
  EXPECT_EQ(f->FS_fread(&c, 1, 1), 1);
  EXPECT_EQ(c, 'z');
  // The stream reports the whole position, whereas the native reader's tell gives only the low 32
  // bits.
  EXPECT_EQ(f->FS_ftell(), far + 1);
}

}  // namespace
