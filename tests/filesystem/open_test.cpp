// Opening, reading, writing and resolving files through directory search paths.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module_host.h"
#include "rung0/memalloc.h"

namespace {

class OpenTest : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    WriteFile("game/materials/a.qmt", "game copy");
    WriteFile("game/cfg/lines.cfg", "one\ntwo\r\nthree");
    WriteFile("base/materials/a.qmt", "base copy");
    WriteFile("base/materials/b.qmt", "only in base");
    MakeDir("modwrite");
    m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
    m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
    m_fs->InsertSearchPath(Path("modwrite").c_str(), "mod_write", PATH_ADD_TO_TAIL);
  }
  std::string ReadAll(FsFileHandle_t file) {
    std::string out;
    char buffer[7];
    int n;
    while ((n = m_fs->Read(buffer, sizeof(buffer), file)) > 0) out.append(buffer, n);
    return out;
  }
  static std::string FileText(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char buffer[256];
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.append(buffer, n);
      fclose(f);
    }
    return out;
  }
};

TEST_F(OpenTest, RelativeNamesResolveThroughSearchPathsInOrder) {
  char* resolved = nullptr;
  FsFileHandle_t file = m_fs->Open("Materials/A.qmt", "rb", 0, "GAME", &resolved);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "game copy");
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(std::string(resolved), InternalDir(Path("game")) + "materials\\a.qmt");
  g_pMemAlloc->Free(resolved);
  EXPECT_EQ(m_fs->Size(file), 9u);
  m_fs->Close(file);

  file = m_baseFs->Open("materials\\b.qmt", "rb", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "only in base");
  m_baseFs->Close(file);

  EXPECT_EQ(m_fs->Open("materials/missing.qmt", "rb", 0, "GAME", nullptr), nullptr);
  EXPECT_EQ(m_fs->Open("materials/a.qmt", "rb", 0, "OTHER", nullptr), nullptr);
  EXPECT_EQ(m_fs->Open("//OTHER/materials/a.qmt", "rb", 0, nullptr, nullptr), nullptr);
  EXPECT_NE(m_fs->Size("//GAME/materials/a.qmt", nullptr), 0u);
}

// Many directories in a row: each open takes the file from the first that holds
// it as the disk is at that moment, whatever the earlier opens saw.
TEST_F(OpenTest, AnOpenTakesTheFirstDirectoryThatHoldsTheFileNow) {
  for (const char* d : {"d1", "d2", "d3", "d4"}) {
    MakeDir(std::string(d) + "/sounds");
    m_fs->InsertSearchPath(Path(d).c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  WriteFile("d3/sounds/x.wav", "third");
  const auto readFirst = [&](const char* name) {
    FsFileHandle_t file = m_fs->Open(name, "rb", "GAME");
    if (!file) return std::string("<none>");
    std::string text = ReadAll(file);
    m_fs->Close(file);
    return text;
  };
  EXPECT_EQ(readFirst("sounds/x.wav"), "third");
  EXPECT_EQ(readFirst("sounds/x.wav"), "third");
  WriteFile("d1/sounds/X.WAV", "first");  // created between two opens, spelled otherwise
  EXPECT_EQ(readFirst("sounds/x.wav"), "first");
  ASSERT_EQ(remove(Path("d1/sounds/X.WAV").c_str()), 0);
  EXPECT_EQ(readFirst("sounds/x.wav"), "third");
  WriteFile("game/sounds/x.wav", "game");  // a directory that was not there before
  EXPECT_EQ(readFirst("sounds/x.wav"), "game");
  ASSERT_EQ(remove(Path("game/sounds/x.wav").c_str()), 0);
  ASSERT_EQ(remove(Path("d3/sounds/x.wav").c_str()), 0);
  EXPECT_EQ(readFirst("sounds/x.wav"), "<none>");
  WriteFile("d4/sounds/x.wav", "fourth");
  EXPECT_EQ(readFirst("sounds/x.wav"), "fourth");
  EXPECT_EQ(readFirst("materials/b.qmt"), "only in base");
}

// A name with a line break is opened directory by directory, as the stream cuts
// it there: the break is found wherever it falls (short names, the first sixteen
// bytes, a later block, the last bytes).
TEST_F(OpenTest, NamesWithLineBreaksOpenWhatTheCutNameNames) {
  for (const char* d : {"d1", "d2", "d3", "d4"}) {
    MakeDir(std::string(d) + "/s");
    m_fs->InsertSearchPath(Path(d).c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  WriteFile("d3/s/x.wav", "short");
  WriteFile("d3/s/abcdefghij.wav", "middle");
  WriteFile("d3/s/abcdefghijklmnopqrstuvw.wav", "long");
  WriteFile("d3/s/abcdefghijklmnopqrstuvwxyz.wav", "long");
  struct Case {
    std::string name;
    const char* text;
  } cases[] = {
      {"s/x.wav\n", "short"},                       // 8 bytes
      {"s/x.wav\rjunkjunk", "short"},               // 16: one block
      {"s/x.wav\njunkjunkjunkjunk", "short"},       // 24: in the first block
      {"s/abcdefghij.wav\n", "middle"},             // 17: the last byte
      {"s/abcdefghijklmnopqrstuvw.wav\rz", "long"},  // 31: in the last 16 bytes
      {"s/abcdefghijklmnopqrstuvwxyz.wav\n", "long"},  // 33: past two whole blocks
  };
  for (const Case& c : cases) {
    FsFileHandle_t file = m_fs->Open(c.name.c_str(), "rb", "GAME");
    ASSERT_NE(file, nullptr) << c.name.size();
    EXPECT_EQ(ReadAll(file), c.text) << c.name.size();
    m_fs->Close(file);
  }
}

TEST_F(OpenTest, SeekTellAndEndOfFile) {
  FsFileHandle_t file = m_fs->Open("materials/a.qmt", "rb", 0, "GAME", nullptr);
  ASSERT_NE(file, nullptr);
  m_fs->Seek(file, 5, FILESYSTEM_SEEK_HEAD);
  EXPECT_EQ(m_fs->Tell(file), 5u);
  char buffer[16] = {};
  EXPECT_EQ(m_fs->Read(buffer, 4, file), 4);
  EXPECT_STREQ(buffer, "copy");
  EXPECT_TRUE(m_fs->EndOfFile(file));
  // Read-only binary opens use the native file, which seeks back from the end by
  // the offset given (size - offset).
  m_fs->Seek(file, 4, FILESYSTEM_SEEK_TAIL);
  EXPECT_EQ(m_fs->Tell(file), 5u);
  EXPECT_FALSE(m_fs->EndOfFile(file));
  EXPECT_TRUE(m_fs->IsOk(file));
  // ReadBounded never writes past the destination size.
  m_fs->Seek(file, 0, FILESYSTEM_SEEK_HEAD);
  EXPECT_EQ(m_fs->ReadBounded(buffer, 3, 9, file), 3);
  EXPECT_EQ(m_fs->ReadBounded(buffer, 3, -1, file), 0);
  m_fs->Close(file);
}

TEST_F(OpenTest, WritesGoToTheWritePath) {
  EXPECT_EQ(m_fs->Open("saves/out.txt", "wb", 0, "MOD", nullptr), nullptr);  // no directory is created
  FsFileHandle_t file = m_fs->Open("out.txt", "wb", 0, "MOD", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(m_fs->Write("hello ", 6, file), 6);
  EXPECT_EQ(m_fs->FPrintf(file, "%s %d\n", "world", 42), 9);
  m_fs->Close(file);
  EXPECT_EQ(FileText(Path("modwrite/out.txt")), "hello world 42\n");

  // "r+" takes the write path as well.
  file = m_fs->Open("out.txt", "r+b", 0, "MOD", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(m_fs->Write("J", 1, file), 1);
  m_fs->Close(file);
  EXPECT_EQ(FileText(Path("modwrite/out.txt")), "Jello world 42\n");
}

// Formatted text of any length up to 65,535 characters is written whole; longer
// text is cut there. The lengths straddle the sizes the formatting works in.
TEST_F(OpenTest, FormattedWritesKeepTextUpToTheirCapAndCutLongerText) {
  for (size_t length : {0u, 1u, 1022u, 1023u, 1024u, 1025u, 5000u, 65534u, 65535u, 65536u, 70000u}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    FsFileHandle_t file = m_fs->Open("printed.txt", "wb", 0, "MOD", nullptr);
    ASSERT_NE(file, nullptr);
    const size_t kept = length < 65535 ? length : 65535;
    // The text comes through a conversion, so it is formatted, not copied.
    EXPECT_EQ(m_fs->FPrintf(file, "%s", text.c_str()), static_cast<int>(kept)) << length;
    m_fs->Close(file);
    EXPECT_EQ(FileText(Path("modwrite/printed.txt")), text.substr(0, kept)) << length;
  }
  // Arguments are formatted the same way when the text is long.
  FsFileHandle_t file = m_fs->Open("printed.txt", "wb", 0, "MOD", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(m_fs->FPrintf(file, "%d|%2000s|%s|%x", 42, "right", "tail", 255), 2011);
  m_fs->Close(file);
  EXPECT_EQ(FileText(Path("modwrite/printed.txt")), "42|" + std::string(1995, ' ') + "right|tail|ff");
}

TEST_F(OpenTest, AbsoluteNamesOpenDirectly) {
  char* resolved = nullptr;
  FsFileHandle_t file = m_fs->Open(Path("base/materials/b.qmt").c_str(), "rb", 0, "GAME", &resolved);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "only in base");
  m_fs->Close(file);
  // The resolved name is the full name as given, with '\\' separators.
  std::string expected = Path("base/materials/b.qmt");
  for (char& c : expected) c = c == '/' ? '\\' : c;
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(std::string(resolved), expected);
  g_pMemAlloc->Free(resolved);
  resolved = reinterpret_cast<char*>(1);
  EXPECT_EQ(m_fs->Open(Path("base/materials/none.qmt").c_str(), "rb", 0, "GAME", &resolved), nullptr);
  EXPECT_EQ(resolved, nullptr);
  // A ".zip\" marker with nothing after it is a loose file.
  WriteFile("odd.zip", "loose");
  file = m_fs->Open((Path("odd.zip") + "\\").c_str(), "rb", 0, nullptr, nullptr);
  EXPECT_EQ(file, nullptr);  // "odd.zip\" itself is no file
  file = m_fs->Open(Path("odd.zip").c_str(), "rb", 0, nullptr, nullptr);
  ASSERT_NE(file, nullptr);
  m_fs->Close(file);
}

TEST_F(OpenTest, ReadLineSplitsLinesAndCountsStatistics) {
  FsFileHandle_t file = m_fs->Open("cfg/lines.cfg", "rb", 0, "GAME", nullptr);
  ASSERT_NE(file, nullptr);
  const FsIoStatistics_t before = *m_fs->GetIoStatistics();
  char line[64];
  ASSERT_NE(m_fs->ReadLine(line, sizeof(line), file), nullptr);
  EXPECT_STREQ(line, "one\n");
  ASSERT_NE(m_fs->ReadLine(line, sizeof(line), file), nullptr);
  EXPECT_STREQ(line, "two\r\n");  // a binary backend file keeps its CR
  ASSERT_NE(m_fs->ReadLine(line, sizeof(line), file), nullptr);
  EXPECT_STREQ(line, "three");
  EXPECT_EQ(m_fs->ReadLine(line, sizeof(line), file), nullptr);
  EXPECT_EQ(m_fs->ReadLine(line, 1, file), nullptr);
  EXPECT_STREQ(line, "");
  const FsIoStatistics_t after = *m_fs->GetIoStatistics();
  EXPECT_EQ(after.reads - before.reads, 5u);
  EXPECT_EQ(after.bytesRead - before.bytesRead, 14u);
  m_fs->Close(file);
}

TEST_F(OpenTest, ReadWholeFileHonoursTheMaximumAndTerminator) {
  struct Case {
    int maxBytes;
    bool terminate;
    int expectRead;
    const char* expectText;
  } cases[] = {
      {0, true, 9, "game copy"},
      {5, true, 4, "game"},
      {5, false, 5, "game "},
  };
  for (const Case& c : cases) {
    void* buffer = nullptr;
    int n = m_fs->ReadWholeFile("materials/a.qmt", "GAME", &buffer, c.terminate, false, c.maxBytes, 0, nullptr);
    EXPECT_EQ(n, c.expectRead);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), n), c.expectText);
    if (c.terminate) {
      EXPECT_EQ(static_cast<char*>(buffer)[n], '\0');
    }
    g_pMemAlloc->Free(buffer);
  }
  void* untouched = nullptr;
  EXPECT_EQ(m_fs->ReadWholeFile("missing", "GAME", &untouched, true, false, 0, 0, nullptr), 0);
  EXPECT_EQ(untouched, nullptr);
}

TEST_F(OpenTest, ResolveAndMakeRelativeGoBothWays) {
  char out[512];
  ASSERT_NE(m_fs->ResolveFullPath("materials/b.qmt", "GAME", out, sizeof(out), FILTER_NONE, nullptr), nullptr);
  EXPECT_EQ(std::string(out), InternalDir(Path("base")) + "materials\\b.qmt");
  EXPECT_EQ(m_fs->ResolveFullPath("materials/none.qmt", "GAME", out, sizeof(out), FILTER_NONE, nullptr), nullptr);
  EXPECT_STREQ(out, "materials\\none.qmt");  // the fixed name stays
  char small[16];
  ASSERT_NE(m_fs->ResolveFullPath("materials/b.qmt", "GAME", small, sizeof(small), FILTER_NONE, nullptr), nullptr);
  EXPECT_EQ(strlen(small), 15u);  // a directory hit is cut silently

  // Every resolution sees the tree as it is: a copy made in the first path takes
  // over at once, and a removed one hands back to the next path; a directory counts.
  WriteFile("game/materials/b.qmt", "now in game too");
  ASSERT_NE(m_fs->ResolveFullPath("materials/b.qmt", "GAME", out, sizeof(out), FILTER_NONE, nullptr), nullptr);
  EXPECT_EQ(std::string(out), InternalDir(Path("game")) + "materials\\b.qmt");
  ASSERT_EQ(remove(Path("game/materials/b.qmt").c_str()), 0);
  ASSERT_NE(m_fs->ResolveFullPath("materials/b.qmt", "GAME", out, sizeof(out), FILTER_NONE, nullptr), nullptr);
  EXPECT_EQ(std::string(out), InternalDir(Path("base")) + "materials\\b.qmt");
  ASSERT_EQ(remove(Path("base/materials/b.qmt").c_str()), 0);
  EXPECT_EQ(m_fs->ResolveFullPath("materials/b.qmt", "GAME", out, sizeof(out), FILTER_NONE, nullptr), nullptr);
  ASSERT_NE(m_fs->ResolveFullPath("cfg", "GAME", out, sizeof(out), FILTER_NONE, nullptr), nullptr);
  EXPECT_EQ(std::string(out), InternalDir(Path("game")) + "cfg");
  WriteFile("base/materials/b.qmt", "only in base");

  std::string mixed = Path("Base/Materials/B.QMT");
  char relative[MAX_PATH];
  // The directory was added as "base"; the full path matches without case.
  ASSERT_TRUE(m_fs->MakeRelativePath(mixed.c_str(), "GAME", relative, sizeof(relative)));
  EXPECT_STREQ(relative, "materials\\b.qmt");
  EXPECT_FALSE(m_fs->MakeRelativePathAnyId("/elsewhere/x", relative, sizeof(relative)));
  EXPECT_STREQ(relative, "/elsewhere/x");
  EXPECT_FALSE(m_fs->MakeRelativePath("", nullptr, relative, sizeof(relative)));
  EXPECT_STREQ(relative, "");
}

TEST_F(OpenTest, ExistenceWritabilityAndTimes) {
  EXPECT_TRUE(m_baseFs->FileExists("materials/b.qmt", "GAME"));
  EXPECT_FALSE(m_baseFs->FileExists("materials/none.qmt", "GAME"));
  EXPECT_TRUE(m_baseFs->IsFileWritable("materials/b.qmt", "GAME"));
  EXPECT_TRUE(m_baseFs->SetFileWritable("materials/b.qmt", false, "GAME"));
  EXPECT_FALSE(m_baseFs->IsFileWritable(Path("base/materials/b.qmt").c_str(), nullptr));
  EXPECT_TRUE(m_baseFs->SetFileWritable(Path("base/materials/b.qmt").c_str(), true, nullptr));
  EXPECT_TRUE(m_baseFs->IsFileWritable("materials/b.qmt", "GAME"));
  EXPECT_GT(m_baseFs->GetFileTime("materials/a.qmt", "GAME"), 0);
  EXPECT_EQ(m_baseFs->GetFileTime("materials/none.qmt", "GAME"), 0);
}

TEST_F(OpenTest, NullHandlesAreReportedAndAnswerNeutrally) {
  std::string warnings;
  static std::string* sink;
  sink = &warnings;
  m_fs->SetWarningOutput([](const char* text) { *sink += text; });
  char buffer[8];
  EXPECT_EQ(m_fs->Read(buffer, 4, nullptr), 0);
  EXPECT_EQ(m_fs->Write(buffer, 4, nullptr), 0);
  m_fs->Close(nullptr);
  m_fs->Seek(nullptr, 0, FILESYSTEM_SEEK_HEAD);
  EXPECT_EQ(m_fs->Tell(nullptr), 0u);
  EXPECT_EQ(m_fs->Size(static_cast<FsFileHandle_t>(nullptr)), 0u);
  m_fs->Flush(nullptr);
  m_fs->SetBufferSize(nullptr, 0);
  EXPECT_FALSE(m_fs->IsOk(nullptr));
  EXPECT_TRUE(m_fs->EndOfFile(nullptr));
  EXPECT_EQ(m_fs->ReadLine(buffer, sizeof(buffer), nullptr), nullptr);
  EXPECT_EQ(m_fs->FPrintf(nullptr, "x"), 0);
  EXPECT_EQ(m_fs->Size("", "GAME"), 0u);
  EXPECT_EQ(m_fs->Size("missing", "GAME"), 0u);  // no message for a missing file
  m_fs->SetWarningOutput(nullptr);
  EXPECT_EQ(warnings,
            "FS:  Tried to Read NULL file handle!\n"
            "FS:  Tried to Write NULL file handle!\n"
            "FS:  Tried to Close NULL file handle!\n"
            "Tried to Seek NULL file handle!\n"
            "FS:  Tried to Tell NULL file handle!\n"
            "FS:  Tried to Size NULL file handle!\n"
            "FS:  Tried to Flush NULL file handle!\n"
            "FS:  Tried to SetBufferSize NULL file handle!\n"
            "FS:  Tried to IsOk NULL file handle!\n"
            "FS:  Tried to EndOfFile NULL file handle!\n"
            "FS:  Tried to ReadLine NULL file handle!\n"
            "FS:  Tried to FPrintf NULL file handle!\n"
            "FS:  Tried to Size NULL filename!\n");
}

// Handles of loose files opened on one thread and closed on others: each reads
// its own file whole, whichever thread's memory it was made in, and handles
// opened and closed on one thread keep working beside them.
class OpenThreadedTest : public OpenTest {};

TEST_F(OpenThreadedTest, LooseHandlesOpenedOnOneThreadAndClosedOnOthersReadTheirOwnFiles) {
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i)
    WriteFile("game/many/f" + std::to_string(i) + ".txt", "contents of file " + std::to_string(i));
  constexpr int kClosers = 3;
  constexpr int kRounds = 1500;
  std::atomic<FsFileHandle_t> handoff[kClosers] = {};
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClosers; ++t) {
    threads.emplace_back([&, t] {
      int own = 0;
      while (!stop.load(std::memory_order_acquire) || handoff[t].load(std::memory_order_acquire)) {
        FsFileHandle_t file = handoff[t].exchange(nullptr, std::memory_order_acq_rel);
        if (!file) {
          std::this_thread::yield();
          continue;
        }
        // The opener read the first byte; the rest is read here.
        if (ReadAll(file).rfind("ontents of file ", 0) != 0) wrong.fetch_add(1);
        m_fs->Close(file);
        // An open and close on this thread reuses the memory it keeps.
        const int i = own++ % kFiles;
        FsFileHandle_t mine = m_fs->Open(("many/f" + std::to_string(i) + ".txt").c_str(), "rb", 0, "GAME", nullptr);
        if (!mine || ReadAll(mine) != "contents of file " + std::to_string(i)) wrong.fetch_add(1);
        if (mine) m_fs->Close(mine);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    const int i = round % kFiles;
    FsFileHandle_t file = m_fs->Open(("many/f" + std::to_string(i) + ".txt").c_str(), "rb", 0, "GAME", nullptr);
    char first = 0;
    if (!file || m_fs->Read(&first, 1, file) != 1 || first != 'c') {
      wrong.fetch_add(1);
      if (file) m_fs->Close(file);
      continue;
    }
    std::atomic<FsFileHandle_t>& slot = handoff[round % kClosers];
    FsFileHandle_t expected = nullptr;
    while (!slot.compare_exchange_weak(expected, file, std::memory_order_acq_rel)) {
      expected = nullptr;
      std::this_thread::yield();
    }
  }
  stop.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
