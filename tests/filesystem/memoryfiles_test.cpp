// In-memory files: registration, opens served before any search path, reads and
// seeks of memory handles, and the backing's lifetime across unregistration.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/memoryfilebacking.h"
#include "module_host.h"

namespace {

// Each test builds a CountedBacking, registers it with EnterMemoryFile, uses it by name through
// m_fs, then takes it out with RemoveMemoryFile and gives up its own reference with Release.
// Registrations and references are separate: the first decide what a name finds, the second how
// long the bytes live. The destructor bumps this shared counter, so a test can tell exactly when a
// backing goes away. It is atomic because a reader thread closing a handle may drop the last
// reference.
std::atomic<int> g_destroyed{0};

// A backing that counts its destruction.
class CountedBacking final : public CMemoryFileBacking {
 public:
  // With missing set, bytes is ignored and a size of -1 with no data marks the file as known not
  // to exist.
  CountedBacking(IFileSystem* fs, const char* name, const std::string& bytes, bool missing = false)
      : CMemoryFileBacking(fs, name) {
    if (missing) {
      SetData(nullptr, -1);
      return;
    }
    // One byte more than the contents, so an empty string still asks for a one-byte buffer;
    // SetData gets the length without it.
    void* data = fs->AllocAlignedReadBuffer(nullptr, static_cast<int>(bytes.size()) + 1, 0);
    memcpy(data, bytes.data(), bytes.size());
    SetData(data, static_cast<int>(bytes.size()));
  }

 protected:
  // Protected, so a test cannot delete a backing directly and has to go through Release.
  ~CountedBacking() override { ++g_destroyed; }
};

class MemoryFiles : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    // The counter outlives a test, so it starts again from zero here.
    g_destroyed = 0;
    WriteFile("game/scripts/a.txt", "disk bytes");
    // The same directory goes under two IDs: a backing that covers "GAME" leaves "MOD" reading the
    // disk copy, which shows where the bytes came from.
    m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
    m_fs->InsertSearchPath(Path("game").c_str(), "MOD", PATH_ADD_TO_TAIL);
  }
  // A failed open gives "(none)", which keeps it apart from an empty file's "".
  std::string ReadAll(const char* name, const char* pathId, const char* mode = "rb") {
    FsFileHandle_t file = m_fs->Open(name, mode, pathId);
    if (!file) return "(none)";
    std::string out;
    // Smaller than the contents, so the handle must keep its position between reads: the 10 disk
    // bytes arrive as 3, 3, 3 and 1.
    char buffer[3];
    int n;
    while ((n = m_fs->Read(buffer, sizeof(buffer), file)) > 0) out.append(buffer, static_cast<size_t>(n));
    m_fs->Close(file);
    return out;
  }
};

TEST_F(MemoryFiles, RegisteredNamesAreServedFromMemoryBeforeAnySearchPath) {
  auto* backing = new CountedBacking(m_fs, "Scripts/A.txt", "memory bytes");
  EXPECT_STREQ(backing->m_fileName, "scripts\\a.txt");
  // A non-null start value proves that a successful registration writes null here.
  CMemoryFileBacking* existing = reinterpret_cast<CMemoryFileBacking*>(1);
  EXPECT_TRUE(m_fs->EnterMemoryFile(backing, &existing));
  EXPECT_EQ(existing, nullptr);

  const struct {
    const char* name;
    const char* pathId;
    const char* expected;
  } cases[] = {{"scripts\\a.txt", "GAME", "memory bytes"}, {"Scripts/A.txt", "game", "memory bytes"},
               {"scripts/a.txt", nullptr, "memory bytes"}, {"//GAME/scripts/a.txt", nullptr, "memory bytes"},
               {"scripts/a.txt", "MOD", "disk bytes"},     {"scripts/b.txt", "GAME", "(none)"}};
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.name, c.pathId), c.expected) << c.name << " " << (c.pathId ? c.pathId : "-");
  EXPECT_TRUE(m_fs->FileExists("scripts/a.txt", "GAME"));
  // 12 is the length of "memory bytes"; the disk copy has 10.
  EXPECT_EQ(m_fs->Size("scripts/a.txt", "GAME"), 12u);
  char* resolved = reinterpret_cast<char*>(1);
  FsFileHandle_t file = m_fs->Open("scripts/a.txt", "rb", 0, "GAME", &resolved);
  EXPECT_EQ(resolved, nullptr);
  m_fs->Close(file);

  // Registry lookups compare the bytes as given.
  EXPECT_TRUE(m_fs->FileCacheHasFile(nullptr, "scripts\\a.txt"));
  EXPECT_FALSE(m_fs->FileCacheHasFile(nullptr, "Scripts/A.txt"));

  m_fs->RemoveMemoryFile(backing);
  EXPECT_EQ(ReadAll("scripts/a.txt", "GAME"), "disk bytes");
  EXPECT_FALSE(m_fs->FileCacheHasFile(nullptr, "scripts\\a.txt"));
  // Unregistering only frees the name; the creator's reference still holds the backing until
  // Release.
  EXPECT_EQ(g_destroyed, 0);
  backing->Release();
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(MemoryFiles, AFileKnownMissingFailsWithoutTheDisk) {
  auto* missing = new CountedBacking(m_fs, "scripts/a.txt", "", true);
  m_fs->EnterMemoryFile(missing, nullptr);
  EXPECT_EQ(m_fs->Open("scripts/a.txt", "rb", "GAME"), nullptr);
  EXPECT_FALSE(m_fs->FileExists("scripts/a.txt", nullptr));
  EXPECT_EQ(ReadAll("scripts/a.txt", "MOD"), "disk bytes");
  m_fs->RemoveMemoryFile(missing);
  EXPECT_EQ(ReadAll("scripts/a.txt", "GAME"), "disk bytes");
  missing->Release();
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(MemoryFiles, MemoryHandlesReadSeekAndEndLikeFiles) {
  auto* backing = new CountedBacking(m_fs, "four.bin", "abcd");
  m_fs->EnterMemoryFile(backing, nullptr);
  FsFileHandle_t file = m_fs->Open("four.bin", "rb", nullptr);
  ASSERT_NE(file, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(m_fs->Size(file), 4u);
  EXPECT_EQ(m_fs->Read(buffer, 10, file), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_TRUE(m_fs->EndOfFile(file));
  // At the end a read gives -1, even one that asks for nothing.
  EXPECT_EQ(m_fs->Read(buffer, 10, file), -1);
  EXPECT_EQ(m_fs->Read(buffer, 0, file), -1);
  // The seeks run in order, the relative ones starting where the last one stopped, and are clamped
  // to 0..4: 2 + 1 = 3, then 3 + 9 = 12 becomes 4, and 4 - 9 from the tail becomes 0. The reads
  // below rely on that final 0.
  const struct {
    int offset;
    FsSeekOrigin origin;
    unsigned position;
  } seeks[] = {{-3, FILESYSTEM_SEEK_HEAD, 0}, {2, FILESYSTEM_SEEK_HEAD, 2},  {1, FILESYSTEM_SEEK_CURRENT, 3},
               {9, FILESYSTEM_SEEK_CURRENT, 4}, {-1, FILESYSTEM_SEEK_TAIL, 3}, {-9, FILESYSTEM_SEEK_TAIL, 0}};
  for (const auto& s : seeks) {
    m_fs->Seek(file, s.offset, s.origin);
    EXPECT_EQ(m_fs->Tell(file), s.position) << s.offset << " " << s.origin;
  }
  EXPECT_EQ(m_fs->Read(buffer, 0, file), 0);  // nothing asked before the end
  EXPECT_EQ(m_fs->ReadBounded(buffer, 2, 4, file), 2);  // the destination size bounds the read
  EXPECT_TRUE(m_fs->IsOk(file));
  EXPECT_FALSE(m_fs->EndOfFile(file));
  CaptureMessages();
  EXPECT_EQ(m_fs->Write("x", 1, file), 0);
  unsigned alignment = 0;
  // The call answers false but still fills in an alignment of 1.
  EXPECT_FALSE(m_fs->GetIoAlignment(file, &alignment, nullptr, nullptr));
  EXPECT_EQ(alignment, 1u);
  m_fs->Close(file);

  // Text handles skip the CR of a line end.
  auto* text = new CountedBacking(m_fs, "lines.txt", "one\r\ntwo\n");
  m_fs->EnterMemoryFile(text, nullptr);
  file = m_fs->Open("lines.txt", "rt", nullptr);
  char line[32];
  EXPECT_STREQ(m_fs->ReadLine(line, sizeof(line), file), "one\n");
  EXPECT_STREQ(m_fs->ReadLine(line, sizeof(line), file), "two\n");
  EXPECT_EQ(m_fs->ReadLine(line, sizeof(line), file), nullptr);
  m_fs->Close(file);
  // Both handles are closed by now, so each Release drops the last reference.
  for (CMemoryFileBacking* b : {static_cast<CMemoryFileBacking*>(backing), static_cast<CMemoryFileBacking*>(text)}) {
    m_fs->RemoveMemoryFile(b);
    b->Release();
  }
  EXPECT_EQ(g_destroyed, 2);
}

TEST_F(MemoryFiles, OneNameOneBackingAndOpenHandlesKeepTheBytes) {
  auto* first = new CountedBacking(m_fs, "shared.txt", "first");
  auto* second = new CountedBacking(m_fs, "SHARED.TXT", "second");
  EXPECT_TRUE(m_fs->EnterMemoryFile(first, nullptr));
  CMemoryFileBacking* existing = nullptr;
  // The names differ only in case, so the second backing is refused and the call counts as another
  // registration of the first, which then takes two removals to disappear.
  EXPECT_FALSE(m_fs->EnterMemoryFile(second, &existing));
  EXPECT_EQ(existing, first);  // with a reference for the caller
  EXPECT_EQ(first->m_registrationCount, 2);
  EXPECT_EQ(second->m_registrationCount, 0);
  // Never registered, the second backing has only its creator's reference and dies at once.
  second->Release();
  EXPECT_EQ(g_destroyed, 1);

  FsFileHandle_t file = m_fs->Open("shared.txt", "rb", "GAME");
  ASSERT_NE(file, nullptr);
  m_fs->RemoveMemoryFile(first);
  EXPECT_TRUE(m_fs->FileCacheHasFile(nullptr, "shared.txt"));  // one registration left
  m_fs->RemoveMemoryFile(existing);
  EXPECT_FALSE(m_fs->FileCacheHasFile(nullptr, "shared.txt"));
  existing->Release();
  first->Release();  // the creator's reference: only the open handle holds it now
  EXPECT_EQ(g_destroyed, 1);
  char buffer[8];
  EXPECT_EQ(m_fs->Read(buffer, sizeof(buffer), file), 5);
  EXPECT_EQ(std::string(buffer, 5), "first");
  // Closing the handle drops the last reference, which brings the count to 2.
  m_fs->Close(file);
  EXPECT_EQ(g_destroyed, 2);
}

// Readers race against a name that is registered and removed 2000 times; whatever they open must
// be one source in full, never a mix.
TEST_F(MemoryFiles, ThreadedOpensWhileNamesComeAndGo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      char buffer[32];
      while (!stop.load()) {
        FsFileHandle_t file = m_fs->Open("scripts/a.txt", "rb", "GAME");
        if (!file) continue;
        const int n = m_fs->Read(buffer, sizeof(buffer), file);
        // Either the 6 memory bytes or the whole disk text is right; a failed read becomes "" and
        // fails the comparison.
        if (n != 6 || memcmp(buffer, "memory", 6) != 0) {
          EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "disk bytes");
        }
        m_fs->Close(file);
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    auto* backing = new CountedBacking(m_fs, "scripts/a.txt", "memory");
    m_fs->EnterMemoryFile(backing, nullptr);
    std::this_thread::yield();
    m_fs->RemoveMemoryFile(backing);
    // A reader may still have the file open, in which case its Close destroys the backing later.
    backing->Release();
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  // Exact only after the joins, when no reader holds a handle any more.
  EXPECT_EQ(g_destroyed, 2000);
}

}  // namespace
