// qfs cat NAME [PATHID]: writes a file's bytes to standard output.
#include <cstdio>

#include "host.h"

int RunCat(QfsHost& host, const std::vector<std::string>& args) {
  if (args.empty()) {
    fprintf(stderr, "qfs cat: expected NAME [PATHID]\n");
    return 2;
  }
  const char* pathId = args.size() > 1 ? args[1].c_str() : nullptr;
  FsFileHandle_t file = host.Fs()->Open(args[0].c_str(), "rb", pathId);
  if (!file) {
    fprintf(stderr, "qfs cat: %s: not found\n", args[0].c_str());
    return 1;
  }
  char buffer[65536];
  int n;
  while ((n = host.Fs()->Read(buffer, sizeof(buffer), file)) > 0) fwrite(buffer, 1, static_cast<size_t>(n), stdout);
  host.Fs()->Close(file);
  return 0;
}
