// Fixtures of the packed-store tests: temporary directories, hand-built directory
// files, a base file system over stdio, and exact fatal-message checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filesystem/ibasefilesystem.h"
#include "packs/packedstore.h"
#include "packs/packedstoreformat.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/checksum_crc.h"
#include "rung1/growablebuffer.h"

#include "common/test_files.h"

namespace qpk_test {

inline std::string MakeTempDir() { return test_files::MakeTempDir("qfsQpk"); }

// Owns one temporary directory for the life of the object. Keep a single object per directory: a
// copy would hold the same path, and whichever object died first would remove the directory under
// the other.
class TempDir {
 public:
  TempDir() : m_path(MakeTempDir()) {}
  ~TempDir() {
    // With an error_code, remove_all reports failure through ec for I/O errors such as a path that
    // is already gone or locked, so a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }
  // The result is a plain string, so a deeper path goes into one name, as in dir / "a/b.txt".
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

using test_files::PatternBytes;
using test_files::ReadFile;
using test_files::WriteFile;

inline uint32_t Crc(const std::string& s) { return CRC32_ProcessSingleBuffer(s.data(), s.size()); }

// IBaseFileSystem over stdio: what a store needs of its owning file system
// (open "rb" by absolute name, read, seek, size, close). Counts opens.
class CStdioBaseFileSystem final : public IBaseFileSystem {
 public:
  int opens = 0;
  // Holds the names that really opened, with forward slashes. A failed attempt still raises the
  // opens counter but adds nothing here.
  std::vector<std::string> opened;

  int Read(void* output, int count, FsFileHandle_t file) override {
    // An element size of 1 makes fread return a byte count, so a read that crosses the end gives
    // the bytes that were left.
    return static_cast<int>(fread(output, 1, static_cast<size_t>(count), static_cast<FILE*>(file)));
  }
  int Write(const void*, int, FsFileHandle_t) override { return 0; }
  FsFileHandle_t Open(const char* fileName, const char* options, const char*) override {
    std::string name = fileName;
    // Stdio on POSIX takes a backslash as an ordinary character of a name, so both separators are
    // turned into '/' before the open.
    for (char& c : name)
      if (c == '\\') c = '/';
    ++opens;
    FILE* f = fopen(name.c_str(), options);
    if (f) opened.push_back(name);
    return f;
  }
  void Close(FsFileHandle_t file) override { fclose(static_cast<FILE*>(file)); }
  void Seek(FsFileHandle_t file, int offset, FsSeekOrigin origin) override {
    // The enum value goes to fseek unchanged, so FsSeekOrigin has to number its members as
    // SEEK_SET, SEEK_CUR and SEEK_END do.
    fseek(static_cast<FILE*>(file), offset, static_cast<int>(origin));
  }
  unsigned Tell(FsFileHandle_t file) override { return static_cast<unsigned>(ftell(static_cast<FILE*>(file))); }
  unsigned Size(const char*, const char*) override { return 0; }
  // Asks fstat for the size, which leaves the read position where it was. A failed call and an
  // empty file both give 0.
  unsigned Size(FsFileHandle_t file) override {
    struct stat st;
    return fstat(fileno(static_cast<FILE*>(file)), &st) == 0 ? static_cast<unsigned>(st.st_size) : 0;
  }
  void Flush(FsFileHandle_t) override {}
  bool PrefetchFile(const char*, const char*) override { return false; }
  bool FileExists(const char*, const char*) override { return false; }
  bool IsFileWritable(const char*, const char*) override { return false; }
  bool SetFileWritable(const char*, bool, const char*) override { return false; }
  long GetFileTime(const char*, const char*) override { return 0; }
  // Whole-file reads by absolute name (the signature check reads the signed bytes so).
  int wholeReads = 0;
  // Reads from startingByte to the end, cut to maxBytes when that is above 0. For a 10-byte file,
  // start 4 and limit 3 give bytes 4 to 6. startingByte must not pass the file's size, where
  // substr throws; a start equal to the size gives no data and false.
  bool ReadFileToBuffer(const char* fileName, const char*, CGrowableBuffer* buffer, int maxBytes, int startingByte,
                        FsAllocFunc_t) override {
    ++wholeReads;
    std::string name = fileName;
    for (char& c : name)
      if (c == '\\') c = '/';
    if (!std::filesystem::exists(name)) return false;
    std::string data = ReadFile(name).substr(static_cast<size_t>(startingByte));
    if (maxBytes > 0 && data.size() > static_cast<size_t>(maxBytes)) data.resize(static_cast<size_t>(maxBytes));
    if (!buffer->EnsureCapacity(static_cast<int>(data.size()))) return false;
    memcpy(buffer->PutPointer(), data.data(), data.size());
    // The memcpy wrote behind the buffer's back, so the put position has to be moved on by hand.
    buffer->SeekPut(buffer->TellPut() + static_cast<int>(data.size()));
    return !data.empty();
  }
  bool WriteFileFromBuffer(const char*, const char*, CGrowableBuffer*) override { return false; }
  bool ExtractZipToDirectory(const char*, const char*, const char*) override { return false; }
};

// Tree bytes built by hand, independent of the writer.
class TreeBytes {
 public:
  struct Part {
    uint16_t archive;
    uint32_t offset;
    uint32_t length;
  };
  TreeBytes& Str(const std::string& s) {
    m_bytes.append(s);
    m_bytes.push_back('\0');
    return *this;
  }
  // An empty string is a lone zero byte, which is how a list of names in the tree is closed.
  TreeBytes& End() { return Str(""); }
  // Appends one file record: name with its zero, CRC, 16-bit preload size, ten bytes for each
  // part, the 0xFFFF end mark, then the preload bytes. Name "a" with preload "xy" and one part
  // takes 2 + 4 + 2 + 10 + 2 + 2 = 22 bytes. A part cannot use archive 0xFFFF, since that value
  // ends the list.
  TreeBytes& File(const std::string& name, uint32_t crc, const std::string& preload, const std::vector<Part>& parts) {
    Str(name);
    U32(crc);
    U16(static_cast<uint16_t>(preload.size()));
    for (const Part& p : parts) {
      U16(p.archive);
      U32(p.offset);
      U32(p.length);
    }
    U16(0xFFFF);
    m_bytes.append(preload);
    return *this;
  }
  // Low byte first whatever the host's byte order: 0x7FFF becomes FF 7F.
  TreeBytes& U16(uint16_t v) {
    m_bytes.push_back(static_cast<char>(v & 0xFF));
    m_bytes.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  TreeBytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  const std::string& Bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

inline std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

struct V2Sections {
  std::string embedded, chunkHashes, wholeFileHashes, signature;
  // Header values that differ from the sections' real sizes, when set.
  int64_t treeSizeField = -1, embeddedSizeField = -1, chunkSizeField = -1, wholeSizeField = -1, signatureSizeField = -1;
  uint32_t version = 2;
};

// Seven 32-bit fields make a 28-byte header, and the sections follow in the order of their size
// fields. An override changes the header alone, never the bytes behind it, which is how a test
// builds a directory whose sizes disagree with its contents.
inline std::string DirectoryV2(const std::string& tree, const V2Sections& s = {}) {
  auto field = [](int64_t f, size_t real) { return LE32(static_cast<uint32_t>(f >= 0 ? f : static_cast<int64_t>(real))); };
  return LE32(QPK_MAGIC) + LE32(s.version) + field(s.treeSizeField, tree.size()) +
         field(s.embeddedSizeField, s.embedded.size()) + field(s.chunkSizeField, s.chunkHashes.size()) +
         field(s.wholeSizeField, s.wholeFileHashes.size()) + field(s.signatureSizeField, s.signature.size()) + tree +
         s.embedded + s.chunkHashes + s.wholeFileHashes + s.signature;
}

// The version 1 header is 12 bytes and has a size for the tree only, so embedded data is simply
// whatever follows the tree.
inline std::string DirectoryV1(const std::string& tree, const std::string& embedded = {}) {
  return LE32(QPK_MAGIC) + LE32(1) + LE32(static_cast<uint32_t>(tree.size())) + tree + embedded;
}

// Reads a whole file through a store handle in pieces of the given size.
inline std::string ReadAll(CPackedStore& store, PackedStoreFileHandle_t h, int piece) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(piece));
  for (;;) {
    const int n = store.ReadEntry(h, buf.data(), piece);
    // An error ends the loop just as the end of the file does, so callers notice it by comparing
    // the result with the full expected contents.
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// Exact fatal messages: in the death-test child the handler exits with 42 when the
// text equals the expected one, else with 43 (the text goes to stderr either way).
inline std::string& ExpectedFatalText() {
  // A local static of an inline function is one object for the whole program, so the macro and the
  // handler see the same text in whichever source file they are used.
  static std::string text;
  return text;
}
inline void ExactFatalHandler(const char* text) {
  fprintf(stderr, "fatal: [%s]\n", text);
  // _exit does not flush stdio streams, so the text is pushed out first.
  fflush(stderr);
  _exit(ExpectedFatalText() == text ? 42 : 43);
}
// The expected text is set before EXPECT_EXIT so that the child process has it too, while the
// handler is installed inside the child and leaves the parent's handler alone. Exit code 44 means
// the statement returned without any fatal error, which is told apart from 43, a fatal error with
// the wrong text.
#define EXPECT_FATAL_EXACT(statement, message)                                  \
  do {                                                                          \
    ::qpk_test::ExpectedFatalText() = (message);                                \
    EXPECT_EXIT(                                                                \
        {                                                                       \
          SetFatalErrorHandler(&::qpk_test::ExactFatalHandler);                 \
          statement;                                                            \
          fprintf(stderr, "no fatal error\n");                                  \
          _exit(44);                                                            \
        },                                                                      \
        ::testing::ExitedWithCode(42), "");                                     \
  } while (0)

// Heap strings of a listing, freed with the module allocator.
struct NameList {
  PackedStoreNameList names;
  // The list owns its strings, so a NameList must not be copied: both copies would free the same
  // pointers. Strings() gives independent copies for comparisons.
  ~NameList() {
    for (char* s : names) g_pMemAlloc->Free(s);
  }
  std::vector<std::string> Strings() const { return std::vector<std::string>(names.begin(), names.end()); }
};

}  // namespace qpk_test
