// qfs find PATTERN [PATHID] [--where]: the names matching a wildcard across every
// search path (directories and packed stores), each once, as the first providing
// search path spells it; directories end in '/'. --where adds the full path of
// the providing search path's copy.
#include <cstdio>
#include <cstring>

#include "host.h"
#include "merged_find.h"

int RunFind(QfsHost& host, const std::vector<std::string>& args) {
  bool where = false;
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    if (a == "--where")
      where = true;
    else
      positional.push_back(a);
  }
  if (positional.empty() || positional.size() > 2) {
    fprintf(stderr, "usage: qfs find PATTERN [PATHID] [--where]\n");
    return 2;
  }
  const char* pathId = positional.size() > 1 ? positional[1].c_str() : nullptr;
  const std::vector<MergedMatch> matches = MergedFind(host.Fs(), positional[0], pathId);
  if (matches.empty()) {
    fprintf(stderr, "qfs find: %s: no match in any search path\n", positional[0].c_str());
    return 1;
  }
  for (const MergedMatch& m : matches) {
    const std::string shown = m.relative + (m.directory ? "/" : "");
    if (!where) {
      printf("%s\n", shown.c_str());
      continue;
    }
    const std::string provider = MatchProvider(host.Fs(), m, pathId);
    printf("%-40s %s\n", shown.c_str(), provider.empty() ? "(a packed-store directory)" : provider.c_str());
  }
  return 0;
}
