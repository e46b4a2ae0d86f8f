// qfs which NAME [PATHID]: the full path a name resolves to.
#include <cstdio>

#include "host.h"

int RunWhich(QfsHost& host, const std::vector<std::string>& args) {
  if (args.empty()) {
    fprintf(stderr, "qfs which: expected NAME [PATHID]\n");
    return 2;
  }
  const char* pathId = args.size() > 1 ? args[1].c_str() : nullptr;
  char full[MAX_PATH * 2];
  int pathType = 0;
  if (!host.Fs()->ResolveFullPath(args[0].c_str(), pathId, full, sizeof(full), FILTER_NONE, &pathType)) {
    fprintf(stderr, "qfs which: %s: not found\n", args[0].c_str());
    return 1;
  }
  printf("%s%s\n", full, (pathType & 2) ? " (map pack)" : (pathType & 1) ? " (zip pack)" : "");
  return 0;
}
