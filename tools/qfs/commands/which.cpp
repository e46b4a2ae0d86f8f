// qfs which [--all] NAME [PATHID]: where a name resolves to; with --all, every
// search path that provides it, in search order, and which one wins.
#include <strings.h>

#include <cstdio>

#include "explain.h"
#include "host.h"
#include "render.h"

int RunWhich(QfsHost& host, const std::vector<std::string>& args) {
  bool all = false;
  std::vector<std::string> rest;
  for (const std::string& a : args) {
    if (a == "--all")
      all = true;
    else if (a[0] == '-' && a.size() > 1)
      return QfsUsage("which");
    else
      rest.push_back(a);
  }
  if (rest.empty() || rest.size() > 2) return QfsUsage("which");
  const std::string& name = rest[0];
  const char* pathId = rest.size() > 1 ? rest[1].c_str() : nullptr;
  IFileSystem* fs = host.Fs();
  const std::vector<QfsSearchPath> entries = ListSearchPaths(fs);

  char full[MAX_PATH * 2];
  const bool found = fs->ResolveFullPath(name.c_str(), pathId, full, sizeof(full), FILTER_NONE, nullptr) != nullptr;
  if (!found) return QfsNotFound(host, "which", name, pathId);
  const std::string winner = DisplayFullPath(full, entries);
  if (!all) {
    printf("%s\n", winner.c_str());
    return kExitOk;
  }

  // Each search path is asked for the name by its own absolute form: the
  // directory joined with the name, or "ARCHIVE\name" for a store or zip.
  std::vector<std::vector<std::string>> rows = {{"#", "kind", "path ID", "file", ""}};
  bool winnerListed = false;
  const std::vector<QfsSearchPath> visited = SearchPathsFor(entries, pathId);
  for (size_t i = 0; i < visited.size(); ++i) {
    const QfsSearchPath& e = visited[i];
    const std::string candidate = e.archive.empty() ? e.path + name : e.archive + "\\" + name;
    FsFileHandle_t file = fs->Open(candidate.c_str(), "rb", nullptr);
    if (!file) continue;
    fs->Close(file);
    const std::string shown = DisplayFullPath(candidate, entries);
    const bool wins = !winnerListed && strcasecmp(shown.c_str(), winner.c_str()) == 0;
    winnerListed = winnerListed || wins;
    rows.push_back({std::to_string(i + 1), e.kind, e.pathId, shown, wins ? "wins" : ""});
  }
  PrintTable(rows);
  return kExitOk;
}
