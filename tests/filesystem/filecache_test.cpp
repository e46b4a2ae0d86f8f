// File caches: whole-file asynchronous reads that become in-memory files, shared
// between caches, unregistered when their cache is destroyed.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module_host.h"

namespace {

// Exercises caches that read whole files in the background and then answer opens from memory.
// Tests queue names into a cache, poll until its reads are complete, and compare what an open
// returns with what is on disk. The same directory is mounted under two path IDs, so one name can
// be read through the cache with "GAME" and around it with "MOD". A cache has to be freed by the
// test that made it, and freeing is what makes disk contents visible again.
class FileCaches : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    WriteFile("game/scripts/a.txt", "first bytes");
    // An empty file reads back as "", while a missing one gives "(none)", so the two cached cases
    // stay distinguishable.
    WriteFile("game/scripts/b.txt", "");
    m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
    m_fs->InsertSearchPath(Path("game").c_str(), "MOD", PATH_ADD_TO_TAIL);
  }
  std::string ReadAll(const char* name, const char* pathId) {
    FsFileHandle_t file = m_fs->Open(name, "rb", pathId);
    if (!file) return "(none)";
    std::string out;
    char buffer[64];
    int n;
    while ((n = m_fs->Read(buffer, sizeof(buffer), file)) > 0) out.append(buffer, static_cast<size_t>(n));
    m_fs->Close(file);
    return out;
  }
  bool WaitComplete(IFileCache* cache) {
    // Polls about once a millisecond for at most 5000 rounds, so a stuck read fails the caller's
    // assertion instead of hanging the run.
    for (int i = 0; i < 5000 && !m_fs->FileCacheIsComplete(cache); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_fs->FileCacheIsComplete(cache);
  }
};

TEST_F(FileCaches, CachedFilesAreServedFromMemoryUntilTheCacheGoes) {
  IFileCache* cache = m_fs->NewFileCache();
  ASSERT_NE(cache, nullptr);
  const char* names[] = {"Scripts/A.txt", "scripts\\b.txt", "scripts/missing.txt"};
  m_fs->QueueFilesIntoCache(cache, names, 3, "ignored");
  ASSERT_TRUE(WaitComplete(cache));
  EXPECT_TRUE(m_fs->FileCacheHasFile(cache, "scripts\\a.txt"));
  // A null cache asks about every cache at once, and a file whose read found nothing still counts
  // as held.
  EXPECT_TRUE(m_fs->FileCacheHasFile(nullptr, "scripts\\missing.txt"));

  // Changing the disk after the reads finished is what separates cached answers from fresh ones
  // below.
  WriteFile("game/scripts/a.txt", "changed on disk");
  WriteFile("game/scripts/missing.txt", "now on disk");
  EXPECT_EQ(ReadAll("scripts\\a.txt", "GAME"), "first bytes");
  EXPECT_EQ(ReadAll("scripts/a.txt", nullptr), "first bytes");
  EXPECT_EQ(ReadAll("scripts/a.txt", "MOD"), "changed on disk");
  EXPECT_EQ(ReadAll("scripts/b.txt", "GAME"), "");
  EXPECT_EQ(ReadAll("scripts/missing.txt", "GAME"), "(none)");  // known missing while the cache lives
  EXPECT_EQ(ReadAll("scripts/missing.txt", "MOD"), "now on disk");

  m_fs->FreeFileCache(cache);
  EXPECT_FALSE(m_fs->FileCacheHasFile(nullptr, "scripts\\a.txt"));
  EXPECT_EQ(ReadAll("scripts/a.txt", "GAME"), "changed on disk");
  EXPECT_EQ(ReadAll("scripts/missing.txt", "GAME"), "now on disk");
  m_fs->FreeFileCache(nullptr);
}

TEST_F(FileCaches, TwoCachesShareOneBacking) {
  IFileCache* first = m_fs->NewFileCache();
  IFileCache* second = m_fs->NewFileCache();
  const char* names[] = {"scripts/a.txt"};
  m_fs->QueueFilesIntoCache(first, names, 1, nullptr);
  ASSERT_TRUE(WaitComplete(first));
  m_fs->QueueFilesIntoCache(second, names, 1, nullptr);
  ASSERT_TRUE(WaitComplete(second));
  // Opened while both caches live, so the handle's bytes can be tested after both are gone.
  FsFileHandle_t open = m_fs->Open("scripts/a.txt", "rb", "GAME");
  ASSERT_NE(open, nullptr);
  m_fs->FreeFileCache(first);
  // Freeing one cache must not unregister a file the other still holds; only the second release
  // does.
  EXPECT_TRUE(m_fs->FileCacheHasFile(nullptr, "scripts\\a.txt"));
  m_fs->FreeFileCache(second);
  EXPECT_FALSE(m_fs->FileCacheHasFile(nullptr, "scripts\\a.txt"));
  char buffer[32];
  EXPECT_EQ(m_fs->Read(buffer, sizeof(buffer), open), 11);  // the open handle keeps the bytes
  m_fs->Close(open);

  IFileCache* empty = m_fs->NewFileCache();
  m_fs->QueueFilesIntoCache(empty, names, 0, nullptr);
  EXPECT_TRUE(m_fs->FileCacheIsComplete(empty));
  m_fs->FreeFileCache(empty);
}

TEST_F(FileCaches, ThreadedCachesFreedWhileTheirReadsRun) {
  std::vector<std::string> files;
  for (int i = 0; i < 64; ++i) {
    files.push_back("many/f" + std::to_string(i) + ".bin");
    WriteFile("game/" + files.back(), std::string(1000 + i, 'x'));
  }
  std::vector<const char*> names;
  // Pointers are taken only after the list has stopped growing, since a reallocation would move
  // the strings and leave earlier pointers dangling.
  for (const std::string& f : files) names.push_back(f.c_str());
  for (int round = 0; round < 20; ++round) {
    IFileCache* cache = m_fs->NewFileCache();
    m_fs->QueueFilesIntoCache(cache, names.data(), static_cast<int>(names.size()), nullptr);
    // Odd rounds free a cache whose reads were waited for, even rounds free it straight after
    // queueing, so both orders get ten runs.
    if (round % 2) WaitComplete(cache);
    m_fs->FreeFileCache(cache);  // ends reads still queued, unregisters what was read
    EXPECT_FALSE(m_fs->FileCacheHasFile(nullptr, "many\\f0.bin")) << round;
  }
}

}  // namespace
