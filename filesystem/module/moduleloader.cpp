/*
 * Loads and unloads shared objects. LoadDynamicModule chooses the candidate paths, LowLevelLoad
 * turns each into an OS path and calls dlopen, either directly or on a helper thread while a host
 * hook keeps being called, and the result is then checked for a debug-build marker.
 */
#include "module/moduleloader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "rung0/commandline.h"
#include "rung0/dbg.h"
#include "rung0/threadtools.h"
#include "rung1/strtools.h"

namespace {

constexpr int kNameBufferSize = 1024;

// The OS form of an internal name: '\\' separators become '/'.
std::string OsName(const char* internal) {
  std::string s(internal);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

struct ThreadedLoad {
  std::string path;
  void* result = nullptr;
};

unsigned LoaderThread(void* param) {
  auto* load = static_cast<ThreadedLoad*>(param);
  load->result = dlopen(load->path.c_str(), RTLD_NOW);
  return 0;
}

void* LowLevelLoad(const char* name, int flags) {
  char path[kNameBufferSize];
  Q_CopyString(path, name, sizeof(path));
  Q_RemoveExtension(path, path, sizeof(path));
  Q_AppendString(path, ".so", sizeof(path), -1);
  // Mixed separators all become '\\' here and then '/' in OsName, so "bin\foo.dll" ends as
  // "bin/foo.so".
  Q_NormalizeSeparators(path, '\\');
  const std::string osPath = OsName(path);

  if (ThreadedLoadLibraryFunc_t hook = GetThreadedLoadLibraryFunc()) {
    ThreadedLoad load{osPath};
    // The thread writes into load on this stack frame, so the function must not return before the
    // wait ends. The first wait polls with timeout 0; the hook then supplies each next timeout.
    ThreadHandle_t thread = CreateSimpleThread(&LoaderThread, &load);
    if (!thread) return nullptr;
    unsigned timeout = 0;
    while (ThreadWaitForObjects(1, &thread, true, timeout) == TW_TIMEOUT) timeout = hook();
    ReleaseThreadHandle(thread);
    return load.result;
  }
  // RTLD_NOLOAD yields a handle only for a module already resident, and that handle still needs
  // its own dlclose.
  if (flags & MODULE_LOAD_ONLY_IF_LOADED) return dlopen(osPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  return dlopen(osPath.c_str(), RTLD_NOW);
}

}  // namespace

void* LoadDynamicModule(const char* name, int flags) {
  if (!name) return nullptr;
  void* module;
  if (Q_IsRootedPath(name)) {
    module = LowLevelLoad(name, flags);
  } else {
    char cwd[kNameBufferSize];
    if (!getcwd(cwd, sizeof(cwd))) cwd[0] = '\0';
    size_t len = strlen(cwd);
    if (len > 0 && Q_IsPathSeparator(cwd[len - 1])) cwd[--len] = '\0';
    char path[kNameBufferSize];
    const bool inBin = len >= 3 && strcmp(cwd + len - 3, "bin") == 0;
    // From "/game", both "foo" and "bin/foo" give "/game/bin/foo"; from "/game/bin", "foo" gives
    // the same.
    if (strncmp(name, "bin/", 4) == 0 || inBin)
      Q_FormatString(path, sizeof(path), "%s/%s", cwd, name);
    else
      Q_FormatString(path, sizeof(path), "%s/bin/%s", cwd, name);
    module = LowLevelLoad(path, flags);
    if (!module) module = LowLevelLoad(name, flags);
  }

  // A module that exports "BuiltDebug" is a debug build.
  if (module && dlsym(module, "BuiltDebug")) {
    if (!CommandLine_Rung0()->FindParm("-allowdebug") && !Plat_IsInDebugSession())
      Error("Module %s is a debug build\n", name);
    DevWarning("Module %s is a debug build\n", name);
  }
  return module;
}

int UnloadDynamicModule(void* module) {
  if (!module) return 0;
  // dlclose returns 0 on success and drops one reference, so the module can stay mapped while
  // other handles are open.
  return dlclose(module) == 0 ? 1 : 0;
}
