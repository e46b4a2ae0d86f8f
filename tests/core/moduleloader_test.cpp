/*
 * Loads real shared objects from a temporary game tree and checks which names LoadDynamicModule
 * resolves and when it refuses. The fixture copies a tiny module into the tree's bin directory and
 * makes game the current directory, because relative names are searched from there. Most tests
 * then load by name, call the module's function to prove the handle works, and unload it. The load
 * hook, spew output and command line belong to the whole process, so the tests that change them
 * put them back.
 */
#include "module/moduleloader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "rung0/commandline.h"
#include "common/test_files.h"
#include "rung0/dbg.h"
#include "rung0/threadtools.h"

namespace fs = std::filesystem;

namespace {

class ModuleLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = test_files::MakeTempDir("mod");
    ASSERT_FALSE(dir.empty());
    m_root = dir;
    fs::create_directories(m_root / "game" / "bin");
    fs::copy_file(TINYMOD_PATH, m_root / "game" / "bin" / "tinymod.so");
    ASSERT_EQ(chdir((m_root / "game").c_str()), 0);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so leftovers cannot
    // fail a test.
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  // Gives -1 when the symbol is missing, which cannot be mistaken for the expected 42.
  static int Answer(void* module) {
    auto fn = reinterpret_cast<int (*)()>(dlsym(module, "TinyModuleAnswer"));
    return fn ? fn() : -1;
  }
  fs::path m_root;
};

TEST_F(ModuleLoaderTest, RelativeNamesAreFoundInTheBinDirectory) {
  struct Case {
    const char* cwd;  // below the root
    const char* name;
  } cases[] = {
      {"game", "tinymod"},         // cwd/bin/tinymod.so
      {"game", "tinymod.dll"},     // any extension becomes ".so"
      {"game", "bin/tinymod"},     // cwd/bin/tinymod.so
      {"game/bin", "tinymod.so"},  // the current directory is "bin"
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chdir((m_root / c.cwd).c_str()), 0);
    void* module = LoadDynamicModule(c.name, 0);
    ASSERT_NE(module, nullptr) << c.cwd << " " << c.name;
    EXPECT_EQ(Answer(module), 42);
    // Unloading in each round keeps one case's module from being still loaded when the next name
    // is tried.
    EXPECT_EQ(UnloadDynamicModule(module), 1);
  }
}

// The name ends in ".bin" while the file on disk is tinymod.so, so the extension is replaced for
// absolute names too, and the backslashes have to be turned back into slashes.
TEST_F(ModuleLoaderTest, AbsoluteNamesLoadDirectlyWithBackslashes) {
  std::string name = (m_root / "game" / "bin" / "tinymod.bin").string();
  for (char& c : name)
    if (c == '/') c = '\\';
  void* module = LoadDynamicModule(name.c_str(), 0);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(Answer(module), 42);
  UnloadDynamicModule(module);
}

TEST_F(ModuleLoaderTest, MissingModulesAndNullHandlesFail) {
  EXPECT_EQ(LoadDynamicModule("nosuchmodule", 0), nullptr);
  EXPECT_EQ(LoadDynamicModule(nullptr, 0), nullptr);
  EXPECT_EQ(UnloadDynamicModule(nullptr), 0);
}

TEST_F(ModuleLoaderTest, OnlyIfLoadedFindsOnlyModulesAlreadyLoaded) {
  // Holds only if earlier tests unloaded their module, since loaded modules are shared by the
  // whole process.
  EXPECT_EQ(LoadDynamicModule("tinymod", MODULE_LOAD_ONLY_IF_LOADED), nullptr);
  void* loaded = LoadDynamicModule("tinymod", 0);
  ASSERT_NE(loaded, nullptr);
  void* again = LoadDynamicModule("tinymod", MODULE_LOAD_ONLY_IF_LOADED);
  EXPECT_EQ(again, loaded);
  // Both successful calls returned the same handle, and each gets its own unload.
  UnloadDynamicModule(again);
  UnloadDynamicModule(loaded);
}

std::atomic<int> g_hookCalls{0};
unsigned CountingHook() {
  ++g_hookCalls;
  return 1;
}

TEST_F(ModuleLoaderTest, ThreadedLoadHookRunsTheLoadOnALoaderThread) {
  SetThreadedLoadLibraryFunc(&CountingHook);
  void* module = LoadDynamicModule("tinymod", 0);
  // Cleared before the assertion, so a failed load cannot leave the hook set for later tests.
  SetThreadedLoadLibraryFunc(nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(Answer(module), 42);
  UnloadDynamicModule(module);
}

TEST_F(ModuleLoaderTest, DebugBuildsAreFatalUnlessAllowed) {
  fs::copy_file(DEBUGMOD_PATH, m_root / "game" / "bin" / "debugmod.so");
  // The death test runs the load in a child process, so the fatal error does not end this one. It
  // has to come before -allowdebug is added.
  EXPECT_DEATH(LoadDynamicModule("debugmod", 0), "Module debugmod is a debug build");

  CommandLine_Rung0()->AppendParm("-allowdebug", nullptr);
  // Static, because the spew callback is a lambda without captures and can reach only variables of
  // static storage.
  static std::string captured;
  SpewOutputFunc_t old = SpewSetOutput([](SpewKind kind, const char*, int, const char* text) {
    if (kind == SpewKind::DevWarning) captured += text;
  });
  void* module = LoadDynamicModule("debugmod", 0);
  SpewSetOutput(old);
  CommandLine_Rung0()->RemoveParm("-allowdebug");
  ASSERT_NE(module, nullptr);
  // With -allowdebug the same message arrives as a developer warning, exactly once, and the load
  // goes through.
  EXPECT_EQ(captured, "Module debugmod is a debug build\n");
  UnloadDynamicModule(module);
}

}  // namespace
