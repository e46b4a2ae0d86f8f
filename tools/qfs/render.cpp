/*
 * Turns the module's names, times and search-path list into text for the terminal. ListSearchPaths
 * captures the module's printed dump through a temporary output handler and parses it line by line
 * into entries. DisplayFullPath later matches full names against those entries, so it needs a list
 * taken while the same paths were mounted. The captured text passes through one global buffer,
 * guarded by a mutex.
 */
#include "render.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "rung0/dbg.h"

std::string DisplayPath(std::string internal) {
  std::replace(internal.begin(), internal.end(), '\\', '/');
  return internal;
}

std::string OnDiskSpelling(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string out;
  size_t start = 1;
  // Walks one component at a time. If "/games/a" exists as "/Games/a", lstat fails on "/games", a
  // scan of "/" finds "Games", and the next lookup already uses "/Games". Components that exist as
  // written cost no directory scan.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    struct stat st;
    if (!part.empty() && lstat((out + "/" + part).c_str(), &st) != 0) {
      if (DIR* dir = opendir(out.empty() ? "/" : out.c_str())) {
        while (dirent* d = readdir(dir))
          if (strcasecmp(d->d_name, part.c_str()) == 0) {
            part = d->d_name;
            break;
          }
        closedir(dir);
      }
    }
    out += "/" + part;
    start = end + 1;
  }
  return out;
}

std::string FormatTime(long time) {
  const time_t t = static_cast<time_t>(time);
  struct tm local;
  char text[32];
  if (!localtime_r(&t, &local) || !strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local)) return "?";
  return text;
}

namespace {

std::mutex g_dumpMutex;
std::string g_dump;

void CaptureDump(SpewKind kind, const char*, int, const char* text) {
  if (kind == SpewKind::Msg) g_dump += text;
}

// Reads a quoted text at *p; false when there is none.
bool ReadQuoted(const std::string& line, size_t* p, std::string* out) {
  if (*p >= line.size() || line[*p] != '"') return false;
  // The text ends at a quote followed by a space, so a quote elsewhere inside a path does not cut
  // it short. *p moves past both characters, to the next field.
  const size_t end = line.find("\" ", *p + 1);
  if (end == std::string::npos) return false;
  *out = line.substr(*p + 1, end - *p - 1);
  *p = end + 2;
  return true;
}

}  // namespace

std::vector<QfsSearchPath> ListSearchPaths(IFileSystem* fs) {
  std::string dump;
  {
    // Held until the buffer is swapped out, as the handler and g_dump are global and a second
    // caller would mix its dump into this one.
    std::lock_guard<std::mutex> lock(g_dumpMutex);
    g_dump.clear();
    SpewOutputFunc_t previous = SpewSetOutput(&CaptureDump);
    fs->DumpSearchPaths();
    SpewSetOutput(previous);
    dump.swap(g_dump);
  }
  // Lines "\"PATH\" \"PATHID\" TAGDETAIL" after "---------------" and "Paths:".
  std::vector<QfsSearchPath> entries;
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(start, end - start);
    start = end + 1;
    QfsSearchPath e;
    size_t p = 0;
    if (!ReadQuoted(line, &p, &e.path)) continue;
    // The path ID is the last quoted text before the tag.
    if (p >= line.size() || line[p] != '"') continue;
    // Searched without the following space, because a directory's line may end right after the
    // path ID, with no tag.
    const size_t idEnd = line.find('"', p + 1);
    if (idEnd == std::string::npos) continue;
    e.pathId = line.substr(p + 1, idEnd - p - 1);
    const std::string tag = idEnd + 2 <= line.size() ? line.substr(idEnd + 2) : "";
    if (tag.rfind("(map)", 0) == 0) {
      e.kind = "map";
      e.archive = e.path;
    } else if (tag.rfind("(pack) ", 0) == 0) {
      e.kind = "zip";
      e.archive = tag.substr(7);
    } else if (tag.rfind("(QPK)", 0) == 0) {
      e.kind = "store";
      e.archive = tag.substr(5);
    } else {
      e.kind = "dir";
    }
    e.display = OnDiskSpelling(DisplayPath(e.archive.empty() ? e.path : e.archive));
    entries.push_back(e);
  }
  return entries;
}

std::string DisplayFullPath(const std::string& full, const std::vector<QfsSearchPath>& entries) {
  for (const QfsSearchPath& e : entries) {
    const std::string& a = e.archive;
    // A separator must follow the archive name, so "a.zip" does not claim "a.zipped\b". With
    // archive "x\a.zip" (7 characters), "x\a.zip\maps\b.txt" is cut at 8 and gives "maps/b.txt"
    // after the colon.
    if (!a.empty() && full.size() > a.size() + 1 && strncasecmp(full.c_str(), a.c_str(), a.size()) == 0 &&
        (full[a.size()] == '\\' || full[a.size()] == '/'))
      return e.Display() + ":" + DisplayPath(full.substr(a.size() + 1));
  }
  return OnDiskSpelling(DisplayPath(full));
}

void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].size());
    }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus two: in a column 4 wide, "ab" gets 4 spaces. The last cell of
      // a row gets none.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    printf("%s\n", line.c_str());
  }
}
