// qfs cp NAME DEST [PATHID]: copies a file found through the search paths to DEST
// (an absolute name, or a name under the write path of PATHID).
#include <cstdio>

#include "host.h"

int RunCp(QfsHost& host, const std::vector<std::string>& args) {
  if (args.size() < 2) {
    fprintf(stderr, "qfs cp: expected NAME DEST [PATHID]\n");
    return 2;
  }
  const char* pathId = args.size() > 2 ? args[2].c_str() : nullptr;
  IFileSystem* fs = host.Fs();
  FsFileHandle_t in = fs->Open(args[0].c_str(), "rb", pathId);
  if (!in) {
    fprintf(stderr, "qfs cp: %s: not found\n", args[0].c_str());
    return 1;
  }
  FsFileHandle_t out = fs->Open(args[1].c_str(), "wb", pathId);
  if (!out) {
    fs->Close(in);
    fprintf(stderr, "qfs cp: cannot create %s\n", args[1].c_str());
    return 1;
  }
  char buffer[65536];
  int n;
  int rc = 0;
  while ((n = fs->Read(buffer, sizeof(buffer), in)) > 0) {
    if (fs->Write(buffer, n, out) != n) {
      fprintf(stderr, "qfs cp: write to %s failed\n", args[1].c_str());
      rc = 1;
      break;
    }
  }
  fs->Close(out);
  fs->Close(in);
  return rc;
}
