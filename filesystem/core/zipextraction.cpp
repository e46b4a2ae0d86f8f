// Extracting a zip archive into a directory (through the base interface).
//
// Entries are written below the destination only: a stored name that is rooted,
// names a drive, or has a ".." segment is skipped with a developer warning, and
// so is one whose path below the destination passes through a symbolic link, so
// neither crafted names nor links planted in the destination can send a write
// elsewhere.
#include <sys/stat.h>

#include <cstring>

#include "core/basefilesystem.h"
#include "platform/posixnames.h"
#include "rung0/dbg.h"
#include "rung1/growablebuffer.h"
#include "rung1/strtools.h"
#include "ziparchive/izip.h"

#include <unistd.h>

namespace {

// A stored name that stays below the directory it is extracted into.
bool IsContainedName(const char* name) {
  if (!*name || Q_IsPathSeparator(name[0])) return false;
  if (((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':') return false;
  const char* segment = name;
  for (const char* p = name;; ++p) {
    if (*p == '\0' || Q_IsPathSeparator(*p)) {
      if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return false;
      if (*p == '\0') return true;
      segment = p + 1;
    }
  }
}

// True when `path`, as the platform layer resolves it, is not below `realRoot`, or some
// existing component of it below the root is a symbolic link.
bool PassesThroughLink(const char* realRoot, const char* path) {
  char real[PLATFORM_MAX_REAL_PATH];
  PlatformResolveRealPath(path, real, sizeof(real));
  const size_t length = strlen(real), rootLength = strlen(realRoot);
  if (length <= rootLength || memcmp(real, realRoot, rootLength) != 0 || real[rootLength] != '/') return true;
  for (size_t i = rootLength + 1; i <= length; ++i) {
    if (i != length && real[i] != '/') continue;
    const char saved = real[i];
    real[i] = '\0';
    struct stat st;
    const bool link = lstat(real, &st) == 0 && S_ISLNK(st.st_mode);
    real[i] = saved;
    if (link) return true;
  }
  return false;
}

}  // namespace

bool CBaseFileSystem::ExtractZipToDirectory(const char* zipPath, const char* pathId, const char* destinationDirectory) {
  if (!zipPath || !destinationDirectory) return false;
  char realZip[PLATFORM_MAX_REAL_PATH];
  PlatformResolveRealPath(zipPath, realZip, sizeof(realZip));
  IZip* zip = IZip::CreateZip(nullptr, true);
  const ZipFile_t archive = zip->OpenArchiveFile(realZip);
  if (archive == kInvalidZipFile) {
    Warning("Bad or missing zip file, failed to open '%s'\n", zipPath);
    IZip::ReleaseZip(zip);
    return false;
  }
  CreateDirectoryPath(destinationDirectory, pathId);

  // Where the destination really is, for the link check.
  char destination[MAX_PATH * 2];
  if (Q_IsRootedPath(destinationDirectory)) {
    Q_CopyString(destination, destinationDirectory, sizeof(destination));
  } else {
    Q_CopyString(destination, ResolveWritePath(destinationDirectory, pathId), sizeof(destination));
    Q_AppendString(destination, destinationDirectory, sizeof(destination), -1);
  }
  char root[PLATFORM_MAX_REAL_PATH];
  PlatformResolveRealPath(destination, root, sizeof(root));
  for (size_t n = strlen(root); n > 0 && root[n - 1] == '/'; --n) root[n - 1] = '\0';  // "/" becomes ""

  char name[MAX_PATH];
  char path[MAX_PATH * 2];
  char fullPath[MAX_PATH * 2];
  const auto safeTarget = [&](const char* entryName) {
    Q_FormatString(path, sizeof(path), "%s%c%s", destinationDirectory, '\\', entryName);
    Q_FormatString(fullPath, sizeof(fullPath), "%s%c%s", destination, '\\', entryName);
    if (IsContainedName(entryName) && !PassesThroughLink(root, fullPath)) return true;
    DevWarning("Skipping zip entry '%s' of '%s': it would be written outside '%s'\n", entryName, zipPath,
               destinationDirectory);
    return false;
  };

  // Directories first, so that empty ones exist too.
  int size = 0;
  for (int id = zip->NextEntryName(-1, name, sizeof(name), &size); id != -1;
       id = zip->NextEntryName(id, name, sizeof(name), &size)) {
    const size_t length = strlen(name);
    if (length == 0 || name[length - 1] != '/') continue;
    name[length - 1] = '\0';
    if (safeTarget(name)) CreateDirectoryPath(path, pathId);
  }

  char lastDirectory[MAX_PATH * 2] = "";
  for (int id = zip->NextEntryName(-1, name, sizeof(name), &size); id != -1;
       id = zip->NextEntryName(id, name, sizeof(name), &size)) {
    const size_t length = strlen(name);
    if (length == 0 || name[length - 1] == '/') continue;
    if (!safeTarget(name)) continue;
    CGrowableBuffer buffer;
    if (!zip->ReadEntryFromHandle(archive, name, false, &buffer)) continue;
    char directory[MAX_PATH * 2];
    if (Q_CopyDirectoryPart(path, directory, sizeof(directory)) && strcmp(directory, lastDirectory) != 0) {
      CreateDirectoryPath(directory, pathId);
      Q_CopyString(lastDirectory, directory, sizeof(lastDirectory));
    }
    WriteFileFromBuffer(path, pathId, &buffer);
  }

  close(archive);
  IZip::ReleaseZip(zip);
  return true;
}
