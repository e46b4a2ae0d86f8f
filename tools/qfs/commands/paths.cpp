// qfs paths [--dump] [PATHID]: the search paths as a table, one path ID's
// search-path string, or the module's own dump.
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>

#include "host.h"
#include "render.h"

// Prints the search paths in one of three forms, chosen by the arguments: the module's dump, the
// split search-path string of one path ID, or a table of every entry. The dump and a path ID
// exclude each other, and an empty table is a notice on stderr, not a failure.
int RunPaths(QfsHost& host, const std::vector<std::string>& args) {
  bool dump = false;
  std::vector<std::string> ids;
  for (const std::string& a : args) {
    if (a == "--dump")
      dump = true;
    else if (a[0] == '-')
      return QfsUsage("paths");
    else
      ids.push_back(a);
  }
  if (ids.size() > 1 || (dump && !ids.empty())) return QfsUsage("paths");
  IFileSystem* fs = host.Fs();
  if (dump) {
    fs->DumpSearchPaths();
    return kExitOk;
  }
  if (!ids.empty()) {
    const char* pathId = ids[0].c_str();
    // The first call, without a buffer, only asks for the length, which counts the terminating
    // null; 1 or less therefore means an empty string. The second call fills a buffer of that
    // size.
    const int length = fs->BuildSearchPathString(pathId, true, nullptr, 0);
    if (length <= 1) return QfsFail("paths", "no search path has the path ID %s", pathId);
    std::string text(static_cast<size_t>(length), '\0');
    fs->BuildSearchPathString(pathId, true, text.data(), length);
    text.resize(static_cast<size_t>(length) - 1);
    // For a;b the pieces start at 0 and 2; start then becomes 4, past the size of 3, and the loop
    // ends.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      printf("%s\n", OnDiskSpelling(DisplayPath(text.substr(start, end - start))).c_str());
      start = end + 1;
    }
    return kExitOk;
  }

  const std::vector<QfsSearchPath> entries = ListSearchPaths(fs);
  if (entries.empty()) {
    fprintf(stderr, "qfs paths: there are no search paths (add some with --path ID=X)\n");
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows = {{"#", "kind", "path ID", "path", "flags"}};
  std::set<std::string> directories;
  for (size_t i = 0; i < entries.size(); ++i) {
    const QfsSearchPath& e = entries[i];
    std::string flags;
    if (e.kind == "dir") {
      struct stat st;
      if (stat(e.Display().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) flags = "missing";
      // Only repeats are marked shared, since the first insert of a path succeeds; a repeated
      // absent directory reads missing,shared.
      if (!directories.insert(e.path).second) flags += flags.empty() ? "shared" : ",shared";
    }
    rows.push_back({std::to_string(i + 1), e.kind, e.pathId, e.Display(), flags});
  }
  PrintTable(rows);
  return kExitOk;
}
