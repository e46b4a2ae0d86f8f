/*
 * SetUp and TearDown mirror each other around every test: load, connect, start, then terminate,
 * disconnect, unload. Message capture goes through file-level state, since the output hook is a
 * plain function with no object to write to.
 */
#include "module_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "qstdlib/hostfactory.h"
#include "common/test_files.h"

namespace {

std::mutex g_captureMutex;
std::string g_captured;

// Appends under the lock, so messages from several threads do not corrupt the string.
void CaptureSpew(SpewKind, const char*, int, const char* text) {
  std::lock_guard<std::mutex> lock(g_captureMutex);
  g_captured += text;
}

}  // namespace

void ModuleHost::SetUp() {
  m_module = dlopen(QFS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(m_module, nullptr) << dlerror();
  m_factory = reinterpret_cast<CreateInterfaceFn>(dlsym(m_module, "CreateInterface"));
  ASSERT_NE(m_factory, nullptr);
  int rc = -1;
  m_fs = static_cast<IFileSystem*>(m_factory(FILESYSTEM_INTERFACE_VERSION, &rc));
  ASSERT_NE(m_fs, nullptr);
  ASSERT_EQ(rc, 0);
  m_baseFs = static_cast<IBaseFileSystem*>(m_factory(BASEFILESYSTEM_INTERFACE_VERSION, nullptr));
  ASSERT_TRUE(m_fs->ConnectToHost(&QStdLib_CreateInterface));
  ASSERT_EQ(m_fs->StartUp(), 1);

  m_root = test_files::MakeTempDir("qfs");
  ASSERT_FALSE(m_root.empty());
}

void ModuleHost::TearDown() {
  // A failed ASSERT leaves SetUp early and TearDown still runs, so each step checks what was
  // really set up.
  if (m_capturing) SpewSetOutput(m_oldSpew);
  if (m_fs) {
    m_fs->Terminate();
    m_fs->DisconnectFromHost();
  }
  // Comes after the last call on m_fs, whose code lives in the module.
  if (m_module) dlclose(m_module);
  if (!m_root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
}

void ModuleHost::WriteFile(const std::string& relative, const std::string& contents) {
  std::filesystem::path p(Path(relative));
  std::filesystem::create_directories(p.parent_path());
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(contents.data(), 1, contents.size(), f);
  fclose(f);
}

void ModuleHost::MakeDir(const std::string& relative) { std::filesystem::create_directories(Path(relative)); }

void ModuleHost::CaptureMessages() {
  {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    // The buffer is shared by the whole process, so text from an earlier test is dropped first.
    g_captured.clear();
  }
  m_oldSpew = SpewSetOutput(&CaptureSpew);
  m_capturing = true;
}

std::string ModuleHost::Captured() {
  std::lock_guard<std::mutex> lock(g_captureMutex);
  return g_captured;
}

// For example, "/tmp/Game" becomes "\tmp\game\"; an empty path becomes a single "\".
std::string ModuleHost::InternalDir(const std::string& path) {
  std::string s = path;
  for (char& c : s) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.empty() || s.back() != '\\') s += '\\';
  return s;
}
