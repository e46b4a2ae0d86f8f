// qfs stat NAME [PATHID]: size, modification time and writability of a file.
#include <cstdio>

#include "host.h"

int RunStat(QfsHost& host, const std::vector<std::string>& args) {
  if (args.empty()) {
    fprintf(stderr, "qfs stat: expected NAME [PATHID]\n");
    return 2;
  }
  const char* name = args[0].c_str();
  const char* pathId = args.size() > 1 ? args[1].c_str() : nullptr;
  IFileSystem* fs = host.Fs();
  if (!fs->FileExists(name, pathId)) {
    fprintf(stderr, "qfs stat: %s: not found\n", name);
    return 1;
  }
  const long time = fs->GetFileTime(name, pathId);
  char timeText[64];
  fs->FormatFileTime(timeText, sizeof(timeText), time);
  printf("size:     %u\n", fs->Size(name, pathId));
  printf("time:     %ld%s%s\n", time, timeText[0] ? "  " : "", timeText);
  printf("writable: %s\n", fs->IsFileWritable(name, pathId) ? "yes" : "no");
  return 0;
}
