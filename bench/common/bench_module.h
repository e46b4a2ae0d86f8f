// The file-system module loaded by a comparison program the way a host loads it:
// dlopen, CreateInterface, connected to the host library's services, started.
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include "filesystem/ifilesystem.h"
#include "qstdlib/hostfactory.h"

struct BenchModule {
  void* handle = nullptr;
  CreateInterfaceFn factory = nullptr;
  IFileSystem* fs = nullptr;
};

// False (with a message) when the module cannot be loaded. Without tracking, whitelist file
// tracking is turned off, as a host outside pure-server mode does (its cost is bench_tracker's).
inline bool LoadBenchModule(const char* path, bool tracking, BenchModule* out) {
  out->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!out->handle) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return false;
  }
  out->factory = reinterpret_cast<CreateInterfaceFn>(dlsym(out->handle, "CreateInterface"));
  out->fs = out->factory ? static_cast<IFileSystem*>(out->factory(FILESYSTEM_INTERFACE_VERSION, nullptr)) : nullptr;
  if (!out->fs) {
    fprintf(stderr, "%s does not offer %s\n", path, FILESYSTEM_INTERFACE_VERSION);
    return false;
  }
  out->fs->ConnectToHost(&QStdLib_CreateInterface);
  out->fs->StartUp();
  if (!tracking) out->fs->EnableWhitelistFileTracking(false, false, false);
  return true;
}
