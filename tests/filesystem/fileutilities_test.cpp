// File and directory utilities through the interface: removing and renaming under
// the write path, directory chains, directory tests, file times, the working
// directory, file-type names and code modules found through the search paths.
#include <dlfcn.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "module_host.h"
#include "common/test_files.h"
#include "qpkwriter.h"

namespace {

// Drives the file and directory utilities against real directories on disk and then inspects the
// result with the standard library, not with the interface under test. Two directories are mounted
// under one path ID; the first added receives changes, while the second only supplies copies that
// must survive them. Other tests mount a packed store or a module directory as needed. Expected
// messages use the module's backslash form of a path, and message capture has to start before the
// call that warns.
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

class FileUtilitiesTest : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    MakeDir("write");
    MakeDir("base");
    // Order matters: the first directory added under "GAME" is the one the tests expect to be
    // written, and also the first one searched.
    m_fs->InsertSearchPath(Path("write").c_str(), "GAME", PATH_ADD_TO_TAIL);
    m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  void SetTime(const std::string& relative, time_t when) {
    // Sets access and modification time alike, so a test can give two copies of one file a known
    // age order.
    utimbuf times{when, when};
    ASSERT_EQ(utime(Path(relative).c_str(), &times), 0);
  }
};

TEST_F(FileUtilitiesTest, CreateDirectoryPathBuildsTheChainUnderTheWritePath) {
  // Mixed separators and capitals go in together; 0 means success, and any other value means
  // nothing was created.
  EXPECT_EQ(m_fs->CreateDirectoryPath("Save\\Profile/images", "GAME"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Path("write/save/profile/images")));  // relative parts lower-cased
  EXPECT_FALSE(Exists(Path("base/save")));
  EXPECT_NE(m_fs->CreateDirectoryPath("save\\profile\\images", "GAME"), 0);  // already there
  // A "//ID/" prefix picks the write path of that ID.
  MakeDir("modwrite");
  // This is the first path under "MOD", which makes it the target for the prefix, even though the
  // call itself passes "GAME".
  m_fs->InsertSearchPath(Path("modwrite").c_str(), "MOD", PATH_ADD_TO_TAIL);
  EXPECT_EQ(m_fs->CreateDirectoryPath("//MOD/Cfg/Sub", "GAME"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Path("modwrite/cfg/sub")));
  // An absolute path is created where it names.
  EXPECT_EQ(m_fs->CreateDirectoryPath((Path("elsewhere") + "/a/b").c_str(), "GAME"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Path("elsewhere/a/b")));
}

TEST_F(FileUtilitiesTest, RemoveDeletesOnlyTheWritePathCopy) {
  WriteFile("write/cfg/a.cfg", "w");
  WriteFile("base/cfg/a.cfg", "b");
  WriteFile("base/cfg/only.cfg", "b");
  m_fs->RemoveFileFromDisk("cfg/a.cfg", "GAME");
  EXPECT_FALSE(Exists(Path("write/cfg/a.cfg")));
  EXPECT_TRUE(Exists(Path("base/cfg/a.cfg")));

  CaptureMessages();
  m_fs->RemoveFileFromDisk("cfg/only.cfg", "GAME");  // not under the write path
  EXPECT_TRUE(Exists(Path("base/cfg/only.cfg")));
  // The warning names the place under the write path where the file was looked for, not the copy
  // that exists under base.
  EXPECT_NE(Captured().find("Unable to remove " + InternalDir(Path("write")) + "cfg\\only.cfg!\n"), std::string::npos)
      << Captured();
  // A relative name that climbs out of the write path is refused.
  WriteFile("outside.txt", "o");
  m_fs->RemoveFileFromDisk("../outside.txt", "GAME");
  EXPECT_TRUE(Exists(Path("outside.txt")));
  // The first and last occurrence differ only if the text appears at least twice, which proves
  // that the refused name produced a warning of its own.
  EXPECT_NE(Captured().find("Unable to remove "), Captured().rfind("Unable to remove "));
  // An absolute name is removed where it is.
  m_fs->RemoveFileFromDisk(Path("outside.txt").c_str(), "GAME");
  EXPECT_FALSE(Exists(Path("outside.txt")));
}

TEST_F(FileUtilitiesTest, RenameMovesIntoTheWritePathCreatingDirectories) {
  WriteFile("write/old.txt", "data");
  EXPECT_TRUE(m_fs->RenameFileOnDisk("old.txt", "new/dir/renamed.txt", "GAME"));
  EXPECT_FALSE(Exists(Path("write/old.txt")));
  EXPECT_EQ(test_files::ReadFile(Path("write/new/dir/renamed.txt")), "data");

  CaptureMessages();
  EXPECT_FALSE(m_fs->RenameFileOnDisk("missing.txt", "other.txt", "GAME"));
  // The old name is reported as it was passed, the new one as the full path it would have had.
  EXPECT_NE(Captured().find("Unable to rename missing.txt to " + InternalDir(Path("write")) + "other.txt!\n"),
            std::string::npos)
      << Captured();
  // Names that climb out of the write path are refused.
  EXPECT_FALSE(m_fs->RenameFileOnDisk("new/dir/renamed.txt", "../escaped.txt", "GAME"));
  EXPECT_FALSE(Exists(Path("escaped.txt")));
  EXPECT_TRUE(Exists(Path("write/new/dir/renamed.txt")));
}

TEST_F(FileUtilitiesTest, IsDirectoryPathLooksThroughDirectoriesAndStores) {
  MakeDir("base/materials/stone");
  WriteFile("base/materials/brick.qmt", "x");
  CQpkWriter writer;
  std::string error;
  ASSERT_TRUE(writer.AddData("textures/wall/a.qtx", "a", &error));
  QpkWriteResult result;
  ASSERT_TRUE(writer.Write(Path("pak01"), QpkWriterOptions{}, &result, &error)) << error;
  // The store is mounted under "MOD" only, so the cases below can tell a lookup limited to "GAME"
  // from one over all paths.
  m_fs->InsertSearchPath(result.directoryFile.c_str(), "MOD", PATH_ADD_TO_TAIL);

  struct Case {
    const char* path;
    const char* pathId;
    bool directory;
  };
  const Case cases[] = {
      {"materials", nullptr, true},
      {"materials\\", nullptr, true},  // one trailing separator is dropped
      {"MATERIALS/stone/", "GAME", true},
      {"materials/brick.qmt", nullptr, false},
      {"materials/none", nullptr, false},
      {"textures/wall", nullptr, true},
      {"Textures\\Wall", "MOD", true},
      {"textures/wall", "GAME", false},
      {"textures", nullptr, false},  // the store names only the directories holding files
      {"//MOD/textures/wall", nullptr, true},
  };
  for (const Case& c : cases) EXPECT_EQ(m_fs->IsDirectoryPath(c.path, c.pathId), c.directory) << c.path;
  // No search path has the ID "NONE", so a true result shows that an absolute path is tested
  // directly, whatever the ID.
  EXPECT_TRUE(m_fs->IsDirectoryPath((Path("base") + "/materials/").c_str(), "NONE"));
  EXPECT_FALSE(m_fs->IsDirectoryPath((Path("base") + "/materials/brick.qmt").c_str(), nullptr));
}

TEST_F(FileUtilitiesTest, FileTimesAndTheirText) {
  WriteFile("write/cfg/a.cfg", "w");
  WriteFile("base/cfg/a.cfg", "b");
  SetTime("write/cfg/a.cfg", 1000000000);
  SetTime("base/cfg/a.cfg", 1200000000);
  EXPECT_EQ(m_fs->GetFileTime("cfg/a.cfg", "GAME"), 1000000000);  // the first copy
  // Compares all copies: the base copy at 1200000000 wins over the write copy at 1000000000,
  // although the latter is found first.
  EXPECT_EQ(m_fs->GetNewestFileTime("cfg/a.cfg", "GAME"), 1200000000);
  // A file found nowhere yields time 0.
  EXPECT_EQ(m_fs->GetNewestFileTime("cfg/none.cfg", "GAME"), 0);

  const time_t when = 1200000000;
  char expected[64];
  // The expected text comes from the same local-time conversion, so the test does not depend on
  // the machine's time zone.
  ASSERT_NE(ctime_r(&when, expected), nullptr);
  expected[strlen(expected) - 1] = '\0';  // no line break
  char text[64];
  m_fs->FormatFileTime(text, sizeof(text), 1200000000);
  EXPECT_STREQ(text, expected);
  char cut[8];
  m_fs->FormatFileTime(cut, sizeof(cut), 1200000000);
  // Eight bytes hold seven characters and the terminator, for example "Thu Jan" when the local
  // zone is UTC.
  EXPECT_EQ(std::string(cut), std::string(expected, 7));
  m_fs->FormatFileTime(text, sizeof(text), -1);
  EXPECT_STREQ(text, "(invalid time)");
}

TEST_F(FileUtilitiesTest, WorkingDirectoryUsesBackslashesWithoutATrailingOne) {
  // The working directory belongs to the whole process, so it is remembered here and put back
  // before any assertion that could leave the test early.
  const std::filesystem::path before = std::filesystem::current_path();
  MakeDir("Game");
  ASSERT_EQ(chdir((Path("Game") + "/").c_str()), 0);
  char dest[512];
  const bool ok = m_fs->GetWorkingDirectory(dest, sizeof(dest));
  char tooSmall[4];
  const bool small = m_fs->GetWorkingDirectory(tooSmall, sizeof(tooSmall));
  std::filesystem::current_path(before);
  ASSERT_TRUE(ok);
  // Symbolic links are resolved because the system reports the physical directory, which may be
  // spelled differently from the temporary path.
  std::string expected = std::filesystem::canonical(Path("Game")).string();
  for (char& c : expected)
    if (c == '/') c = '\\';
  EXPECT_EQ(std::string(dest), expected);
  EXPECT_FALSE(small);
}

TEST_F(FileUtilitiesTest, FileTypeNamesFallBackToTheExtension) {
  char16_t name[64];
  // The size argument is in bytes, 128 for these 64 characters. The result is false even though
  // the buffer is filled, because the text is only the fallback taken from the name.
  EXPECT_FALSE(m_fs->GetFileTypeName("c:\\game\\materials\\brick.qmt", name, sizeof(name)));
  EXPECT_EQ(std::u16string(name), u".qmt");
  EXPECT_FALSE(m_fs->GetFileTypeName("noextension", name, sizeof(name)));
  // A name without a dot still gives a lone ".", never an empty string.
  EXPECT_EQ(std::u16string(name), u".");
  // Each accented letter is two bytes in and one UTF-16 unit out, so the six bytes from the dot
  // onwards become four units.
  EXPECT_FALSE(m_fs->GetFileTypeName("photo.\xC3\xA9t\xC3\xA9", name, sizeof(name)));  // UTF-8 "été"
  EXPECT_EQ(std::u16string(name), u".\u00e9t\u00e9");
  char16_t small[3];  // 6 bytes: two characters and the terminator
  EXPECT_FALSE(m_fs->GetFileTypeName("brick.qmt", small, sizeof(small)));
  EXPECT_EQ(std::u16string(small), u".q");
}

TEST_F(FileUtilitiesTest, ModulesAreLoadedThroughTheSearchPaths) {
  MakeDir("Exe/Bin");
  // Copied under capitalised names, so that the lower-case request below must be matched to the
  // real spelling.
  std::filesystem::copy_file(TINYMOD_PATH, Path("Exe/Bin/TinyMod.so"));
  m_fs->InsertSearchPath(Path("Exe").c_str(), "EXECUTABLE_PATH", PATH_ADD_TO_TAIL);
  // A null path ID means "EXECUTABLE_PATH"; the extension becomes ".so"; the
  // lower-cased directory text still finds the real spelling.
  void* module = m_fs->LoadModuleFromSearchPaths("bin/tinymod.dll", nullptr, false);
  ASSERT_NE(module, nullptr);
  // The returned handle works directly with dlsym. The function has to be called before the module
  // is unloaded, since its code may be unmapped afterwards.
  auto answer = reinterpret_cast<int (*)()>(dlsym(module, "TinyModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  m_fs->UnloadModuleHandle(module);
  EXPECT_EQ(m_fs->LoadModuleFromSearchPaths("bin/tinymod", "GAME", false), nullptr);  // not under GAME
  EXPECT_EQ(m_fs->LoadModuleFromSearchPaths("bin/nosuchmodule", nullptr, false), nullptr);
  // Unloading a null handle must be harmless, as a caller may pass on a failed load.
  m_fs->UnloadModuleHandle(nullptr);
}

}  // namespace
