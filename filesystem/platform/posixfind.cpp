#include "platform/posixfind.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posixnames.h"

namespace {

// Pattern tokens after the Windows translation of wildcards near dots:
//   '?'                          -> kQm      one character; zero at a '.' or at the end
//   '*' followed by '.'          -> kDosStar any run that does not take the name's last '.'
//   '*' otherwise                -> kStar    any run
//   '.' before '?', '*' or end   -> kDosDot  a '.' or the end of the name
// Every other byte is a literal, stored folded.
enum : int { kStar = 256, kDosStar, kQm, kDosDot };

inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

std::vector<int> TranslatePattern(const char* p) {
  std::vector<int> tokens;
  for (size_t i = 0; p[i]; ++i) {
    const char c = p[i], next = p[i + 1];
    if (c == '?') {
      tokens.push_back(kQm);
    } else if (c == '*') {
      tokens.push_back(next == '.' ? kDosStar : kStar);
    } else if (c == '.' && (next == '?' || next == '*' || next == '\0')) {
      tokens.push_back(kDosDot);
    } else {
      tokens.push_back(Fold(static_cast<unsigned char>(c)));
    }
  }
  return tokens;
}

// Dynamic programme over (token, name position), one row per token from the end:
// row[n] is true when tokens[t..] match name[n..].
bool MatchTokens(const std::vector<int>& tokens, const char* name) {
  const size_t n = strlen(name);
  const char* lastDotPtr = strrchr(name, '.');
  const size_t lastDot = lastDotPtr ? static_cast<size_t>(lastDotPtr - name) : SIZE_MAX;
  std::vector<unsigned char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;
  for (size_t t = tokens.size(); t-- > 0;) {
    const int tok = tokens[t];
    for (size_t i = n + 1; i-- > 0;) {
      const bool atEnd = i == n;
      const unsigned char ch = atEnd ? 0 : static_cast<unsigned char>(name[i]);
      bool m;
      switch (tok) {
        case kStar: m = next[i] || (!atEnd && cur[i + 1]); break;
        case kDosStar: m = next[i] || (!atEnd && i != lastDot && cur[i + 1]); break;
        case kQm: m = (atEnd || ch == '.') ? next[i] : next[i + 1]; break;
        case kDosDot: m = atEnd ? next[i] : (ch == '.' && next[i + 1]); break;
        default: m = !atEnd && Fold(ch) == tok && next[i + 1]; break;
      }
      cur[i] = m;
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

// Closes its directory when destroyed: a find still open when the module unloads
// is closed with the table.
struct FindState {
  DIR* dir = nullptr;
  std::vector<int> tokens;
  FindState() = default;
  FindState(const FindState&) = delete;
  FindState& operator=(const FindState&) = delete;
  ~FindState() {
    if (dir) closedir(dir);
  }
};

// Open finds by handle. The table lock is held only to look a handle up or change
// the table; the directory stream itself is driven by the find's one thread.
std::mutex g_findLock;
std::vector<std::unique_ptr<FindState>> g_finds;

FindState* LookupFind(int handle) {
  std::lock_guard<std::mutex> lock(g_findLock);
  if (handle < 0 || static_cast<size_t>(handle) >= g_finds.size()) return nullptr;
  return g_finds[handle].get();
}

bool IsDirectoryEntry(DIR* dir, const dirent* de) {
  if (de->d_type == DT_DIR) return true;
  if (de->d_type != DT_UNKNOWN && de->d_type != DT_LNK) return false;
  struct stat st;
  return fstatat(dirfd(dir), de->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Reads entries until one matches; fills *data. false at the end of the directory.
bool NextMatch(FindState* f, FsFindData_t* data) {
  while (const dirent* de = readdir(f->dir)) {
    if (!MatchTokens(f->tokens, de->d_name)) continue;
    memset(data, 0, sizeof(*data));
    data->dwFileAttributes = IsDirectoryEntry(f->dir, de) ? FS_FILE_ATTRIBUTE_DIRECTORY : PLATFORM_FILE_ATTRIBUTE_NORMAL;
    const size_t len = strnlen(de->d_name, sizeof(data->cFileName) - 1);
    memcpy(data->cFileName, de->d_name, len);
    return true;
  }
  return false;
}

}  // namespace

bool PlatformWildcardMatch(const char* pattern, const char* name) {
  return MatchTokens(TranslatePattern(pattern), name);
}

int PlatformFindFirstFile(const char* pattern, FsFindData_t* data) {
  if (!pattern || !data) return FS_INVALID_FIND_HANDLE;
  const char* lastSep = nullptr;
  for (const char* p = pattern; *p; ++p) {
    if (*p == '/' || *p == '\\') lastSep = p;
  }
  const char* wildcard = lastSep ? lastSep + 1 : pattern;
  if (!*wildcard) return FS_INVALID_FIND_HANDLE;  // "dir\" names no entries

  // "\*" and "/*" list the root; a bare wildcard lists the current directory.
  const size_t dirLen = lastSep ? static_cast<size_t>(lastSep - pattern) : 0;
  const std::string dirName = !lastSep ? std::string(".") : dirLen ? std::string(pattern, dirLen) : std::string(1, '/');
  char realDir[PLATFORM_MAX_REAL_PATH];
  if (!PlatformResolveRealPath(dirName.c_str(), realDir, sizeof(realDir))) return FS_INVALID_FIND_HANDLE;

  auto state = std::make_unique<FindState>();
  state->dir = opendir(realDir);
  if (!state->dir) return FS_INVALID_FIND_HANDLE;
  state->tokens = TranslatePattern(wildcard);
  if (!NextMatch(state.get(), data)) return FS_INVALID_FIND_HANDLE;

  std::lock_guard<std::mutex> lock(g_findLock);
  for (size_t i = 0; i < g_finds.size(); ++i) {
    if (!g_finds[i]) {
      g_finds[i] = std::move(state);
      return static_cast<int>(i);
    }
  }
  g_finds.push_back(std::move(state));
  return static_cast<int>(g_finds.size() - 1);
}

bool PlatformFindNextFile(int handle, FsFindData_t* data) {
  FindState* f = LookupFind(handle);
  return f && data && NextMatch(f, data);
}

bool PlatformFindClose(int handle) {
  std::unique_ptr<FindState> state;
  {
    std::lock_guard<std::mutex> lock(g_findLock);
    if (handle < 0 || static_cast<size_t>(handle) >= g_finds.size() || !g_finds[handle]) return false;
    state = std::move(g_finds[handle]);
  }
  return true;  // the state closes its directory
}
