// qfs cat NAME [PATHID]: writes a file's bytes to standard output.
#include <cstdio>

#include "explain.h"
#include "host.h"

int RunCat(QfsHost& host, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return QfsUsage("cat");
  const char* pathId = args.size() > 1 ? args[1].c_str() : nullptr;
  FsFileHandle_t file = host.Fs()->Open(args[0].c_str(), "rb", pathId);
  if (!file) return QfsNotFound(host, "cat", args[0], pathId);
  char buffer[65536];
  int n;
  int rc = kExitOk;
  // A short write ends the copy with break rather than return, so the file is still closed below;
  // bytes already written stay in the output.
  while ((n = host.Fs()->Read(buffer, sizeof(buffer), file)) > 0)
    if (fwrite(buffer, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
      rc = QfsFail("cat", "cannot write to standard output");
      break;
    }
  // Reached on success and on a failed write alike.
  host.Fs()->Close(file);
  return rc;
}
