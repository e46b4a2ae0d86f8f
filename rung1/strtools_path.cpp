// Path functions: separators, components, extensions, dot segments and absolute
// names. Positions below are byte offsets into NUL-terminated strings.
#include "rung1/strtools.h"

#include <unistd.h>

#include <cstring>

#include "rung0/dbg.h"

namespace {

// Offset of the last separator in path[0, end), or -1.
long LastSeparatorBefore(const char* path, size_t end) {
  for (size_t i = end; i > 0; --i) {
    if (Q_IsPathSeparator(path[i - 1])) return static_cast<long>(i - 1);
  }
  return -1;
}

// Copies count bytes of src into dest cut to destSize - 1, terminated; src and
// dest may overlap.
void CopyCut(char* dest, int destSize, const char* src, size_t count) {
  if (destSize <= 0) return;
  if (count > static_cast<size_t>(destSize) - 1) count = static_cast<size_t>(destSize) - 1;
  memmove(dest, src, count);
  dest[count] = '\0';
}

}  // namespace

// Hot: a file system asks it on every open.
__attribute__((hot)) bool Q_IsRootedPath(const char* path) {
  if (!path || !path[0]) return false;
  return path[1] == ':' || Q_IsPathSeparator(path[0]);
}

void Q_NormalizeSeparators(char* path, char separator) {
  if (!path) return;
  for (char* p = path; *p; ++p) {
    if (Q_IsPathSeparator(*p)) *p = separator;
  }
}

void Q_CollapseDoubleSeparators(char* path) {
  if (!path) return;
  size_t len = strlen(path);
  // Position 0 never starts a removed pair, so a leading "\\\\" survives.
  for (size_t i = 1; i + 1 < len; ++i) {
    if (Q_IsPathSeparator(path[i]) && Q_IsPathSeparator(path[i + 1])) {
      memmove(path + i, path + i + 1, len - i);  // moves the NUL too
      --len;
    }
  }
}

void Q_RemoveTrailingSeparator(char* path) {
  if (!path) return;
  size_t len = strlen(path);
  if (len > 0 && Q_IsPathSeparator(path[len - 1])) path[len - 1] = '\0';
}

void Q_AppendSlash(char* path, int destSize) {
  if (!path) return;
  size_t len = strlen(path);
  if (len == 0 || Q_IsPathSeparator(path[len - 1])) return;
  if (destSize <= 0 || len + 1 >= static_cast<size_t>(destSize)) {
    Error("Q_AppendSlash: ran out of space on %s.", path);
  }
  path[len] = '\\';
  path[len + 1] = '\0';
}

const char* Q_LastComponent(const char* path) {
  if (!path) return nullptr;
  size_t len = strlen(path);
  // The last byte is not looked at: "a/b/" names the component "b/".
  long sep = len > 0 ? LastSeparatorBefore(path, len - 1) : -1;
  return path + (sep + 1);
}

bool Q_CopyDirectoryPart(const char* path, char* dest, int destSize) {
  if (destSize < 1) return false;
  size_t len = path ? strlen(path) : 0;
  long sep = len > 0 ? LastSeparatorBefore(path, len - 1) : -1;
  if (sep < 0) {
    dest[0] = '\0';
    return false;
  }
  CopyCut(dest, destSize, path, static_cast<size_t>(sep) + 1);
  return dest[0] != '\0';
}

void Q_CutLastComponent(char* path) {
  if (!path) return;
  size_t len = strlen(path);
  if (len <= 1) return;
  for (size_t i = len - 1; i >= 1; --i) {
    if (Q_IsPathSeparator(path[i])) {
      path[i] = '\0';
      return;
    }
  }
  path[0] = '\0';
}

const char* Q_FindExtension(const char* path) {
  if (!path) return nullptr;
  size_t len = strlen(path);
  if (len < 2) return nullptr;
  // Walk back from the last byte to the first byte preceded by '.'; the '.' may
  // stand at 0 but never at the last byte.
  for (size_t i = len - 1; i >= 1; --i) {
    if (path[i - 1] == '.') return Q_IsPathSeparator(path[i]) ? nullptr : path + i;
  }
  return nullptr;
}

void Q_CopyExtension(const char* path, char* dest, int destSize) {
  if (destSize <= 0) return;
  dest[0] = '\0';
  if (const char* ext = Q_FindExtension(path)) Q_CopyString(dest, ext, destSize);
}

void Q_RemoveExtension(const char* src, char* dest, int destSize) {
  if (destSize <= 0) return;
  if (!src) {
    dest[0] = '\0';
    return;
  }
  size_t len = strlen(src);
  size_t keep = len;
  for (size_t i = len; i > 1; --i) {  // positions len-1 down to 1
    char c = src[i - 1];
    if (Q_IsPathSeparator(c)) break;
    if (c == '.') {
      keep = i - 1;
      break;
    }
  }
  CopyCut(dest, destSize, src, keep);
}

void Q_AddExtensionIfMissing(char* path, const char* extension, int destSize) {
  if (!path) return;
  size_t len = strlen(path);
  for (size_t i = len; i > 1; --i) {  // positions len-1 down to 1
    char c = path[i - 1];
    if (c == '.') return;
    if (Q_IsPathSeparator(c)) break;
  }
  Q_AppendString(path, extension, destSize, -1);
}

void Q_ReplaceExtension(char* path, const char* extension, int destSize) {
  Q_RemoveExtension(path, path, destSize);
  Q_AddExtensionIfMissing(path, extension, destSize);
}

void Q_BareName(const char* path, char* dest, int destSize) {
  if (destSize <= 0) return;
  if (!path || !*path) {
    dest[0] = '\0';
    return;
  }
  size_t len = strlen(path);
  size_t start = static_cast<size_t>(LastSeparatorBefore(path, len) + 1);
  size_t end = len;
  if (const char* dot = strrchr(path + start, '.')) end = static_cast<size_t>(dot - path);
  CopyCut(dest, destSize, path + start, end - start);
}

void Q_JoinPath(const char* directory, const char* file, char* dest, int destSize) {
  if (destSize <= 0) return;
  Q_CopyString(dest, directory, destSize);
  Q_NormalizeSeparators(dest, '\\');
  Q_AppendSlash(dest, destSize);
  Q_AppendString(dest, file, destSize, -1);
  Q_NormalizeSeparators(dest, '\\');
}

// One pass with a read position r and a write position w <= r over the same
// buffer. "atStart" is true when r stands at the first byte of a segment. A ".."
// pops the last written segment by moving w back onto the separator before it, so
// the next separator read overwrites that separator.
bool Q_ResolveDotSegments(char* path, char separator, bool collapse) {
  if (!path) return true;
  size_t r = 0;
  size_t w = 0;
  bool atStart = true;
  bool result = true;
  while (path[r]) {
    if (atStart && path[r] == '.') {
      char next = path[r + 1];
      if (next == '.' && (path[r + 2] == '\0' || Q_IsPathSeparator(path[r + 2]))) {
        if (w == 0) {
          result = false;
        } else {
          while (w > 0 && path[w - 1] == separator) --w;
          if (w == 0) {
            result = false;
          } else {
            bool found = false;
            while (w > 0) {
              --w;
              if (path[w] == separator) {
                found = true;
                break;
              }
            }
            if (!found) {
              result = false;
              w = 0;
            }
          }
        }
        r += 2;
        atStart = (w == 0);
        continue;
      }
      if (Q_IsPathSeparator(next)) {  // "./"
        r += 2;
        continue;
      }
      if (next == '\0') {  // a final "." drops the separator before it
        if (w > 0 && path[w - 1] == separator) --w;
        r += 1;
        continue;
      }
      // ".name" or "..name": an ordinary segment.
    }
    char c = path[r];
    if (Q_IsPathSeparator(c)) {
      path[w] = separator;
      if (!(collapse && atStart && w != 0)) ++w;
      ++r;
      atStart = true;
    } else {
      if (w != r) path[w] = c;
      ++w;
      ++r;
      atStart = false;
    }
  }
  path[w] = '\0';
  return result;
}

void Q_MakeAbsolutePath(char* dest, int destSize, const char* path, const char* startingDirectory) {
  if (destSize <= 0) return;
  if (!path) path = "";
  if (Q_IsRootedPath(path)) {
    if (dest != path) Q_CopyString(dest, path, destSize);
  } else {
    if (startingDirectory && Q_IsRootedPath(startingDirectory)) {
      Q_CopyString(dest, startingDirectory, destSize);
    } else {
      if (!getcwd(dest, static_cast<size_t>(destSize))) Error("Q_MakeAbsolutePath: _getcwd failed.");
      if (startingDirectory) {
        Q_AppendSlash(dest, destSize);
        Q_AppendString(dest, startingDirectory, destSize, -1);
      }
    }
    Q_AppendSlash(dest, destSize);
    Q_AppendString(dest, path, destSize, -1);
  }
  if (!Q_ResolveDotSegments(dest, '\\', true)) Error("Q_MakeAbsolutePath: tried to \"..\" past the root.");
}
