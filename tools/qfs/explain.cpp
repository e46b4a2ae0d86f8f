/*
 * Explains why a lookup failed. QfsNotFound narrows the current search paths with SearchPathsFor,
 * then works from the most specific cause to the vaguest: no path to search, a directory or
 * unreadable file under that name, and last a plain miss. For a plain miss NamesIn lists what each
 * path provides, and Folded and EditDistance rank those names against the wanted one. The lists
 * are rebuilt on each call, so nothing is shared between calls.
 */
#include "explain.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "archives.h"
#include "qpkwriter.h"

namespace {

// Counts regular files collected, not entries visited, and applies to kind "dir" only.
constexpr size_t kMaxNamesPerPath = 20000;  // bounds the walk of a large directory

// Folds ASCII letters only, one byte for one byte, so the length stays the same: "Maps\A.BSP"
// becomes "maps/a.bsp".
std::string Folded(std::string s) {
  for (char& c : s) c = c == '\\' ? '/' : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Levenshtein distance in a single row: after pass i, row[j] is the cost of turning the first i
// characters of a into the first j of b. "cat" to "cart" costs 1; a swapped pair such as "ab" to
// "ba" costs 2.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs it as its diagonal.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Names (relative, '/') that one search path provides.
std::vector<std::string> NamesIn(const QfsSearchPath& e) {
  std::vector<std::string> names;
  if (e.kind == "dir") {
    std::error_code ec;
    const std::filesystem::path root(e.Display());
    auto it = std::filesystem::recursive_directory_iterator(
        root, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator() && names.size() < kMaxNamesPerPath;
         it.increment(ec))
      if (it->is_regular_file(ec)) names.push_back(std::filesystem::relative(it->path(), root, ec).generic_string());
  } else if (e.kind == "store") {
    QpkListing listing;
    std::string error;
    if (QpkListStore(e.Display(), &listing, &error))
      for (const QpkListedFile& f : listing.files) names.push_back(f.path);
  } else {
    uint64_t offset = 0, size = 0;
    std::string why;
    if (e.kind == "zip" || FindMapPack(e.Display(), &offset, &size, &why))
      names = ReadZipDirectory(e.Display(), offset, size).names;
  }
  return names;
}

}  // namespace

// Keeps the order of entries. A null and an empty pathId both select everything. "BSP" is no
// entry's own ID here: it selects the "map" entries mounted under GAME, while "GAME" selects those
// maps along with the other GAME paths.
std::vector<QfsSearchPath> SearchPathsFor(const std::vector<QfsSearchPath>& entries, const char* pathId) {
  std::vector<QfsSearchPath> out;
  for (const QfsSearchPath& e : entries) {
    if (!pathId || !*pathId)
      out.push_back(e);
    else if (strcasecmp(pathId, "BSP") == 0 ? (e.kind == "map" && strcasecmp(e.pathId.c_str(), "GAME") == 0)
                                              : strcasecmp(e.pathId.c_str(), pathId) == 0)
      out.push_back(e);
  }
  return out;
}

int QfsNotFound(QfsHost& host, const char* command, const std::string& name, const char* pathId) {
  const std::vector<QfsSearchPath> tried = SearchPathsFor(ListSearchPaths(host.Fs()), pathId);
  if (tried.empty()) {
    if (pathId && *pathId)
      return QfsFail(command, "%s: not found: no search path has the path ID %s", name.c_str(), pathId);
    return QfsFail(command, "%s: not found: there are no search paths (add some with --path ID=X)", name.c_str());
  }
  // A name that is there but cannot be opened: say why, and where.
  for (const QfsSearchPath& e : tried) {
    if (e.kind != "dir") continue;
    const std::string candidate = OnDiskSpelling(e.Display() + DisplayPath(name));
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) return QfsFail(command, "%s: is a directory (%s)", name.c_str(), candidate.c_str());
    if (access(candidate.c_str(), R_OK) != 0)
      return QfsFail(command, "%s: permission denied (%s)", name.c_str(), candidate.c_str());
  }
  QfsFail(command, "%s: not found in %zu search path%s%s%s:", name.c_str(), tried.size(),
          tried.size() == 1 ? "" : "s", pathId && *pathId ? " of path ID " : "", pathId ? pathId : "");
  for (const QfsSearchPath& e : tried)
    fprintf(stderr, "  %-5s  %-8s  %s\n", e.kind.c_str(), e.pathId.c_str(), e.Display().c_str());

  const std::string wanted = Folded(name);
  // The tolerance grows with the length of the name: 13 characters allow 2 + 1 = 3 edits, 40 allow
  // 6. The whole relative path is compared, so a wrong directory uses up edits too.
  const size_t limit = 2 + wanted.size() / 10;
  std::vector<std::pair<size_t, std::string>> close;
  for (const QfsSearchPath& e : tried)
    for (const std::string& candidate : NamesIn(e)) {
      const size_t d = EditDistance(wanted, Folded(candidate));
      if (d <= limit) close.emplace_back(d, candidate);
    }
  // Pairs sort by distance first, then by spelling, which puts the nearest names at the front for
  // the three printed below.
  std::sort(close.begin(), close.end());
  close.erase(std::unique(close.begin(), close.end(),
                          [](const auto& a, const auto& b) { return Folded(a.second) == Folded(b.second); }),
              close.end());
  if (!close.empty()) {
    fprintf(stderr, "closest spellings:");
    for (size_t i = 0; i < close.size() && i < 3; ++i) fprintf(stderr, "%s %s", i ? "," : "", close[i].second.c_str());
    fprintf(stderr, "\n");
  }
  return kExitFailed;
}
