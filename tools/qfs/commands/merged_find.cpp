#include "merged_find.h"

#include <cstring>

namespace {

std::string WithSlashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

std::vector<MergedMatch> MergedFind(IFileSystem* fs, const std::string& pattern, const char* pathId) {
  std::string directory = WithSlashes(pattern);
  const size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? std::string() : directory.substr(0, slash + 1);
  std::vector<MergedMatch> matches;
  FsFindHandle_t handle;
  for (const char* name = fs->FindFirstWithPathId(pattern.c_str(), pathId, &handle); name;
       name = fs->FindNext(handle)) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    matches.push_back({name, directory + name, fs->FindMatchIsDirectory(handle)});
  }
  if (handle != FS_INVALID_FIND_HANDLE) fs->FindEnd(handle);
  return matches;
}

std::string MatchProvider(IFileSystem* fs, const MergedMatch& match, const char* pathId) {
  // Finds skip zip packs, and so does this resolution; it walks the search paths
  // in the find's order, so the first hit is the providing one.
  char full[MAX_PATH * 2];
  if (fs->ResolveFullPath(match.relative.c_str(), pathId, full, sizeof(full), FILTER_CULLPACK, nullptr))
    return WithSlashes(full);
  return std::string();
}
