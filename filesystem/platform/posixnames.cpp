#include "platform/posixnames.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/hotpath.h"
#include "platform/nameindex.h"

namespace {

// Whether the last component may be absent (the call creates it).
enum class Leaf { MustExist, MayCreate };

// A resolution proved stale when the OS reports the path gone.
inline bool IsMissingError(int err) { return err == ENOENT || err == ENOTDIR; }

// -1 with errno as the OS would set it for a Missing, NotDir or Error resolution.
int FailAsResolved(const NameResolution& r) {
  errno = r.result == NameLookup::Missing ? ENOENT : r.result == NameLookup::NotDir ? ENOTDIR : r.error;
  return -1;
}

// Runs op(realPath) -> int (>= 0 success, -1 with errno) on the real spelling of
// name (nameLength: strlen(name)).
// An unverified answer that fails as missing is resolved again, fresh; a fresh one
// that fails so lost a race with a removal and is resolved once more.
// *regularFile (when given) tells whether the successful call ran on a path the
// index knows as a regular file.
// firstAttempt 1: the caller's unverified answer failed as missing already.
template <class Op>
int RunOnRealPath(const char* name, size_t nameLength, Leaf leaf, Op&& op, bool* regularFile = nullptr,
                  int firstAttempt = 0) {
  if (regularFile) *regularFile = false;
  NameResolution r;
  for (int attempt = firstAttempt; attempt < 3; ++attempt) {
    // A call that may create its leaf needs to know the leaf is absent: fresh only.
    ResolveName(name, nameLength, attempt == 0 && leaf == Leaf::MustExist, r);
    if (r.result == NameLookup::Unindexed) {
      const bool tryAsGiven = leaf == Leaf::MustExist;
      int firstError = 0;
      if (tryAsGiven) {
        // The OS may well know the name as given: one call decides most lookups.
        const int rc = op(r.path);
        if (rc >= 0 || !IsMissingError(errno)) return rc;
        firstError = errno;
      }
      char tried[PLATFORM_MAX_REAL_PATH];
      strcpy(tried, r.path);
      ResolveNameByOs(r);
      if (r.result == NameLookup::Found && tryAsGiven && strcmp(tried, r.path) == 0) {
        errno = firstError;  // the same path already failed
        return -1;
      }
    }
    switch (r.result) {
      case NameLookup::Found: {
        const int rc = op(r.path);
        if (rc >= 0 && regularFile) *regularFile = r.regularFile;
        if (rc >= 0 || !IsMissingError(errno)) return rc;
        continue;
      }
      case NameLookup::Missing:
        if (leaf == Leaf::MayCreate) return op(r.path);
        return FailAsResolved(r);
      case NameLookup::NotDir:
      case NameLookup::Error:
        return FailAsResolved(r);
      case NameLookup::Unindexed:
        break;
    }
  }
  errno = ENOENT;
  return -1;
}

// RunOnRealPath of a name whose length is not known yet.
template <class Op>
int RunOnRealPath(const char* name, Leaf leaf, Op&& op, bool* regularFile = nullptr) {
  if (!name) {
    if (regularFile) *regularFile = false;
    errno = EFAULT;
    return -1;
  }
  return RunOnRealPath(name, strlen(name), leaf, op, regularFile);
}

}  // namespace

int PlatformOpen(const char* name, int flags, mode_t mode) {
  const Leaf leaf = (flags & O_CREAT) ? Leaf::MayCreate : Leaf::MustExist;
  return RunOnRealPath(name, leaf, [&](const char* path) { return open(path, flags | O_CLOEXEC, mode); });
}

namespace {

inline int OpenRealPathForRead(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

// PlatformOpenForRead by a full resolution (firstAttempt as for RunOnRealPath).
[[gnu::noinline]] int OpenForReadResolved(const char* name, size_t nameLength, bool* knownRegular, int firstAttempt) {
  return RunOnRealPath(name, nameLength, Leaf::MustExist, OpenRealPathForRead, knownRegular, firstAttempt);
}

// Names the file system opens are within its own path limits: a longer one
// takes the full resolution.
constexpr size_t kMemoOpenPath = 512;

}  // namespace

int PlatformOpenForRead(const char* name, bool* knownRegular) {
  if (!name) {
    if (knownRegular) *knownRegular = false;
    errno = EFAULT;
    return -1;
  }
  return PlatformOpenForRead(name, strlen(name), knownRegular);
}

QFS_HOT int PlatformOpenForRead(const char* name, size_t nameLength, bool* knownRegular) {
  if (!name || name[nameLength] != '\0') return PlatformOpenForRead(name, knownRegular);
  // The usual open, an exact spelling a memo answers, runs here alone, in a
  // small frame; as RunOnRealPath's first attempt, a failure as missing
  // resolves again, fresh.
  char path[kMemoOpenPath];
  bool regular;
  if (!ResolveNameFromMemo(name, nameLength, path, sizeof(path), &regular)) {
    return OpenForReadResolved(name, nameLength, knownRegular, 0);
  }
  const int fd = OpenRealPathForRead(path);
  if (fd < 0 && IsMissingError(errno)) return OpenForReadResolved(name, nameLength, knownRegular, 1);
  // A file the index knows only from a notice: its kind from the descriptor, once.
  if (fd >= 0 && !regular) [[unlikely]] regular = PlatformSettleOpenedName(fd);
  if (knownRegular) *knownRegular = fd >= 0 && regular;
  return fd;
}

FILE* PlatformFopen(const char* name, const char* mode) {
  if (!mode) {
    errno = EINVAL;
    return nullptr;
  }
  // 'e': the descriptor is not inherited by child processes.
  char modeCloexec[16];
  if (snprintf(modeCloexec, sizeof(modeCloexec), "%se", mode) >= static_cast<int>(sizeof(modeCloexec))) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* result = nullptr;
  const Leaf leaf = (mode[0] == 'w' || mode[0] == 'a') ? Leaf::MayCreate : Leaf::MustExist;
  RunOnRealPath(name, leaf, [&](const char* path) {
    result = fopen(path, modeCloexec);
    return result ? 0 : -1;
  });
  return result;
}

int PlatformStat(const char* name, struct stat* st) {
  return RunOnRealPath(name, Leaf::MustExist, [&](const char* path) { return stat(path, st); });
}

int PlatformExists(const char* name) {
  if (!name) {
    errno = EFAULT;
    return -1;
  }
  NameResolution r;
  ResolveName(name, strlen(name), false, r);  // fresh: the answer is not checked by a call on the path
  switch (r.result) {
    case NameLookup::Found:
      if (r.regularFile) return 0;
      break;  // a directory, link or entry of unknown kind: the stat tells
    case NameLookup::Missing:
    case NameLookup::NotDir:
    case NameLookup::Error:
      return FailAsResolved(r);
    case NameLookup::Unindexed:
      break;
  }
  struct stat st;
  return PlatformStat(name, &st);
}

int PlatformChmod(const char* name, int pmode) {
  return RunOnRealPath(name, Leaf::MustExist, [&](const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    mode_t m = st.st_mode & 07777;
    m = (pmode & S_IWUSR) ? (m | S_IRUSR | S_IWUSR) : ((m | S_IRUSR) & ~static_cast<mode_t>(0222));
    return chmod(path, m);
  });
}

int PlatformMkdir(const char* name, mode_t mode) {
  return RunOnRealPath(name, Leaf::MayCreate, [&](const char* path) { return mkdir(path, mode); });
}

int PlatformRmdir(const char* name) {
  return RunOnRealPath(name, Leaf::MustExist, [](const char* path) { return rmdir(path); });
}

int PlatformRemove(const char* name) {
  return RunOnRealPath(name, Leaf::MustExist, [](const char* path) { return unlink(path); });
}

int PlatformRename(const char* from, const char* to) {
  if (!to) {
    errno = EFAULT;
    return -1;
  }
  return RunOnRealPath(from, Leaf::MustExist, [&](const char* realFrom) {
    return RunOnRealPath(to, Leaf::MayCreate, [&](const char* realTo) { return rename(realFrom, realTo); });
  });
}

void* PlatformLoadModule(const char* name, int dlopenFlags) {
  if (!name) return nullptr;
  if (!strchr(name, '/') && !strchr(name, '\\')) return dlopen(name, dlopenFlags);
  void* module = nullptr;
  RunOnRealPath(name, Leaf::MustExist, [&](const char* path) {
    // dlopen does not set errno; check existence first so a stale resolution is retried.
    if (access(path, F_OK) != 0) return -1;
    module = dlopen(path, dlopenFlags);
    errno = 0;
    return 0;
  });
  return module;
}

bool PlatformResolveRealPath(const char* name, char* out, size_t outSize) {
  if (!out || outSize == 0) return false;
  out[0] = '\0';
  if (!name) {
    errno = EFAULT;
    return false;
  }
  NameResolution r;
  ResolveName(name, strlen(name), false, r);
  const bool byOs = r.result == NameLookup::Unindexed;
  if (byOs) ResolveNameByOs(r);
  bool exists = false;
  switch (r.result) {
    case NameLookup::Found: {
      // The OS walk passes errors it cannot judge (EACCES, ...) on as found: confirm.
      struct stat st;
      exists = !byOs || lstat(r.path, &st) == 0;
      break;
    }
    case NameLookup::Missing: errno = ENOENT; break;
    case NameLookup::NotDir: errno = ENOTDIR; break;
    case NameLookup::Error: errno = r.error; break;
    case NameLookup::Unindexed: break;
  }
  const size_t len = strnlen(r.path, outSize - 1);
  memcpy(out, r.path, len);
  out[len] = '\0';
  return exists && len == strlen(r.path);
}
