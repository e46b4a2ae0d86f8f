// A minimal host of the file-system module: loads it at run time, connects it to
// the host library's services, mounts the search paths given on the command line
// and prints one file found through them.
//
//   qfs_example_host NAME DIR...    (each DIR is added at the tail under "GAME")
//
// The module is loaded from QFS_MODULE_FILE (set by the build from the installed
// package), or from $QFS_MODULE when that is set.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "filesystem/ifilesystem.h"
#include "qstdlib/hostfactory.h"  // the host's service factory (here: the stand-in)

#ifndef QFS_MODULE_FILE
#define QFS_MODULE_FILE "filesystem_stdio.so"  // found through the loader's search path
#endif

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s NAME DIR...\n", argv[0]);
    return 2;
  }
  const char* modulePath = getenv("QFS_MODULE") ? getenv("QFS_MODULE") : QFS_MODULE_FILE;
  void* module = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "cannot load %s: %s\n", modulePath, dlerror());
    return 1;
  }
  auto factory = reinterpret_cast<CreateInterfaceFn>(dlsym(module, "CreateInterface"));
  auto* fs = factory ? static_cast<IFileSystem*>(factory(FILESYSTEM_INTERFACE_VERSION, nullptr)) : nullptr;
  if (!fs || !fs->ConnectToHost(&QStdLib_CreateInterface) || fs->StartUp() != 1) {
    fprintf(stderr, "%s: the file system did not start\n", modulePath);
    return 1;
  }
  for (int i = 2; i < argc; ++i) fs->InsertSearchPath(argv[i], "GAME", PATH_ADD_TO_TAIL);

  int rc = 0;
  FsFileHandle_t file = fs->Open(argv[1], "rb", "GAME");
  if (file) {
    char bytes[4096];
    int n;
    while ((n = fs->Read(bytes, sizeof(bytes), file)) > 0) fwrite(bytes, 1, static_cast<size_t>(n), stdout);
    fs->Close(file);
  } else {
    fprintf(stderr, "%s: not found\n", argv[1]);
    rc = 1;
  }

  fs->Terminate();
  fs->DisconnectFromHost();
  dlclose(module);
  return rc;
}
