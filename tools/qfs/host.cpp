#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "qstdlib/hostfactory.h"

namespace {

std::string ExecutableDirectory() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  buffer[n] = '\0';
  std::string path(buffer);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

bool QfsHost::Start(const std::string& modulePath) {
  std::string path = modulePath.empty() ? ExecutableDirectory() + "/filesystem_stdio.so" : modulePath;
  m_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_module) {
    fprintf(stderr, "qfs: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  m_factory = reinterpret_cast<CreateInterfaceFn>(dlsym(m_module, "CreateInterface"));
  m_fs = m_factory ? static_cast<IFileSystem*>(m_factory(FILESYSTEM_INTERFACE_VERSION, nullptr)) : nullptr;
  if (!m_fs) {
    fprintf(stderr, "qfs: %s does not offer %s\n", path.c_str(), FILESYSTEM_INTERFACE_VERSION);
    return false;
  }
  m_fs->ConnectToHost(&QStdLib_CreateInterface);
  if (m_fs->StartUp() != 1) {
    fprintf(stderr, "qfs: the file system did not start\n");
    m_fs->DisconnectFromHost();
    m_fs = nullptr;
    return false;
  }
  return true;
}

void QfsHost::Stop() {
  if (m_fs) {
    m_fs->Terminate();
    m_fs->DisconnectFromHost();
    m_fs = nullptr;
  }
  if (m_module) dlclose(m_module);
  m_module = nullptr;
  m_factory = nullptr;
}

const std::vector<QfsCommand>& QfsCommands() {
  static const std::vector<QfsCommand> commands = {
      {"paths", "paths [PATHID]            print the search paths (all, or of one path ID)", &RunPaths},
      {"pack", "pack SRC_DIR OUT_BASE [--max-archive BYTES] [--preload N] [--embed-max BYTES] [--single]\n"
               "                            build a packed store from a directory", &RunPack},
      {"ls", "ls STORE | ls DIR [PATHID] list a packed store's files, or a directory across the search paths",
       &RunLs},
      {"find", "find PATTERN [PATHID] [--where]\n"
               "                            names matching a wildcard across the search paths, each once", &RunFind},
      {"which", "which NAME [PATHID]       print the full path NAME resolves to", &RunWhich},
      {"cat", "cat NAME [PATHID]         write the file's bytes to standard output", &RunCat},
      {"stat", "stat NAME [PATHID]        print size, time and writability", &RunStat},
      {"cp", "cp NAME DEST [PATHID]     copy a file (DEST: absolute, or under the write path)", &RunCp},
      {"zip", "zip OUT.zip DIR [--align N] [--compact]\n"
              "                            build a stored zip of a directory", &RunZip},
      {"extract", "extract ZIP DIR [PATHID]  extract a stored zip into a directory", &RunExtract},
      {"sign", "sign STORE KEY            sign a packed store's directory file with an RSA private key", &RunSign},
      {"verify", "verify STORE [--key PUB]  check a packed store's signature and recompute its chunk hashes",
       &RunVerify},
      {"load", "load LIST [PATHID]        run a map load of the names in LIST through the queued loader", &RunLoad},
      {"kv", "kv NAME [PATHID]          parse a key-values file and print its tree", &RunKv},
  };
  return commands;
}
