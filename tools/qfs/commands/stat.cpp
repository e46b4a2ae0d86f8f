// qfs stat NAME [PATHID]: where a file is, its size, modification time and
// writability.
#include <cstdio>

#include "explain.h"
#include "host.h"
#include "render.h"

// Resolves a name to the file that provides it and prints that file's details, one a line. Every
// query gets the same name and path ID, where a null path ID stands for none given.
int RunStat(QfsHost& host, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return QfsUsage("stat");
  const char* name = args[0].c_str();
  const char* pathId = args.size() > 1 ? args[1].c_str() : nullptr;
  IFileSystem* fs = host.Fs();
  char full[MAX_PATH * 2];
  // Order matters: full is filled only once the file is known to exist, and is read only after
  // both calls succeed.
  if (!fs->FileExists(name, pathId) ||
      !fs->ResolveFullPath(name, pathId, full, sizeof(full), FILTER_NONE, nullptr))
    return QfsNotFound(host, "stat", name, pathId);
  const long time = fs->GetFileTime(name, pathId);
  printf("file:     %s\n", DisplayFullPath(full, ListSearchPaths(fs)).c_str());
  printf("size:     %u\n", fs->Size(name, pathId));
  printf("modified: %s\n", FormatTime(time).c_str());
  printf("writable: %s\n", fs->IsFileWritable(name, pathId) ? "yes" : "no");
  return kExitOk;
}
