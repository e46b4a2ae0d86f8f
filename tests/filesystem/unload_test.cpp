// Unloading the module while search paths are still mounted.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "module_host.h"

namespace {

using UnloadTest = ModuleHost;

TEST_F(UnloadTest, UnloadingWithoutTerminateReleasesMountedPacks) {
  WriteFile("zipsrc/a.txt", "inside");
  const std::string cmd = "cd " + Path("zipsrc") + " && zip -q -0 ../pack.zip a.txt";
  ASSERT_EQ(system(cmd.c_str()), 0);
  ASSERT_TRUE(m_fs->MountZipFile(Path("pack.zip").c_str(), "GAME"));
  FsFileHandle_t file = m_fs->Open("a.txt", "rb", "GAME");
  ASSERT_NE(file, nullptr);
  char text[8] = {};
  EXPECT_EQ(m_fs->Read(text, 6, file), 6);
  EXPECT_STREQ(text, "inside");
  m_fs->Close(file);

  // The host unloads the module without terminating it: the pack's file is
  // closed while the backend still exists, and nothing is left behind (ASan
  // reports leaks and bad accesses).
  m_fs->DisconnectFromHost();
  m_fs = nullptr;
  ASSERT_EQ(dlclose(m_module), 0);
  m_module = nullptr;
}

TEST_F(UnloadTest, UnloadingWithAnOpenFindReleasesItsPacks) {
  WriteFile("game/zip0.zip", "");  // replaced below by a real zip
  WriteFile("zipsrc/a.txt", "inside");
  const std::string cmd = "cd " + Path("zipsrc") + " && rm -f ../game/zip0.zip && zip -q -0 ../game/zip0.zip a.txt";
  ASSERT_EQ(system(cmd.c_str()), 0);
  WriteFile("game/b.txt", "loose");
  m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
  ASSERT_TRUE(m_fs->FileExists("a.txt", "GAME"));  // the zip is mounted
  FsFindHandle_t handle;
  ASSERT_STREQ(m_fs->FindFirst("*.txt", &handle), "b.txt");
  m_fs->ClearSearchPaths();  // the open find still holds the pack
  m_fs->DisconnectFromHost();
  m_fs = nullptr;
  ASSERT_EQ(dlclose(m_module), 0);
  m_module = nullptr;
}

}  // namespace
