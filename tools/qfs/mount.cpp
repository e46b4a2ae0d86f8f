/*
 * Turns one search-path argument into a mount: the path is made absolute, classified by suffix and
 * stat, checked, and handed to the module. Problems that can be seen beforehand are refused before
 * the module is called. For stores and maps success is judged by reading the module's own list
 * back, and for zips by the result of MountZipFile. Only after a failed mount is the file itself
 * parsed, to find a reason to print. CMountReport prints that reason and yields the exit code, so
 * each check can return its result directly.
 */
#include "mount.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "archives.h"
#include "qpkwriter.h"
#include "render.h"

namespace {

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  // The length test comes first, since a string shorter than the suffix would put the compared
  // pointer before its start.
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The path made absolute against the current directory, "." and ".." resolved.
std::string Absolute(const std::string& path) {
  std::string absolute = path;
  char cwd[PATH_MAX];
  if ((path.empty() || path[0] != '/') && getcwd(cwd, sizeof(cwd))) absolute = std::string(cwd) + "/" + path;
  // Normalizing "/x/data/." leaves "/x/data/", so the slash is stripped again afterwards. ".." is
  // resolved in the text alone, without following symbolic links. If getcwd fails, the path stays
  // relative.
  return WithoutTrailingSlash(std::filesystem::path(absolute).lexically_normal().string());
}

// The directory files that a store path may name (B, B.qpk, B_dir.qpk).
bool StoreDirectoryFileExists(const std::string& path) {
  // Reduces all spellings to one base: "x/pak01_dir.qpk" and "x/pak01.qpk" both become "x/pak01",
  // and then both possible directory files are looked for.
  std::string base = path;
  if (EndsWithNoCase(base, ".qpk")) base.resize(base.size() - 4);
  if (EndsWithNoCase(base, "_dir")) base.resize(base.size() - 4);
  return access((base + "_dir.qpk").c_str(), F_OK) == 0 || access((base + ".qpk").c_str(), F_OK) == 0;
}

// Holds the argument as the user would type it, such as "--path GAME=/x/data", to begin each
// message. Fail and Usage differ only in the exit code they return.
class CMountReport {
 public:
  CMountReport(const SearchPathArg& arg, SearchPathAddPosition position)
      : m_label(std::string(position == PATH_ADD_TO_HEAD ? "--head " : "--path ") + arg.pathId + "=" + arg.path) {}
  int Fail(const std::string& why) const {
    fprintf(stderr, "qfs: %s: %s\n", m_label.c_str(), why.c_str());
    return kExitFailed;
  }
  int Usage(const std::string& why) const {
    fprintf(stderr, "qfs: %s: %s\n", m_label.c_str(), why.c_str());
    return kExitUsage;
  }

 private:
  std::string m_label;
};

// Mounted: the archive is listed under this path ID (now, or from before).
bool Mounted(IFileSystem* fs, const std::string& pathId, const std::string& archive) {
  // Both comparisons ignore case, because the listing may not keep the case of the text that was
  // passed in.
  for (const QfsSearchPath& e : ListSearchPaths(fs))
    if (strcasecmp(e.Display().c_str(), archive.c_str()) == 0 && strcasecmp(e.pathId.c_str(), pathId.c_str()) == 0)
      return true;
  return false;
}

// The name the module lists a store under: its base path with ".qpk".
std::string StoreListedName(std::string path) {
  // The path must end in ".qpk", as the first cut is made without a test. "x/pak01_dir.qpk"
  // becomes "x/pak01_dir", then "x/pak01", and comes back as "x/pak01.qpk".
  path.resize(path.size() - 4);
  if (EndsWithNoCase(path, "_dir")) path.resize(path.size() - 4);
  return path + ".qpk";
}

// The module mounts a directory's zip0.zip, zip1.zip... (up to the first missing
// number) beside it and leaves out, silently, those that do not parse: say which
// and why. The directory itself is mounted either way.
void ReportUnmountedNumberedZips(IFileSystem* fs, const std::string& directory) {
  const std::vector<QfsSearchPath> entries = ListSearchPaths(fs);
  for (int i = 0;; ++i) {
    // Spelled as on disk because Display() is too; the comparison with the listed entries below is
    // exact.
    const std::string zip = OnDiskSpelling(directory + "/zip" + std::to_string(i) + ".zip");
    if (access(zip.c_str(), F_OK) != 0) break;
    bool listed = false;
    for (const QfsSearchPath& e : entries) listed = listed || (e.kind == "zip" && e.Display() == zip);
    if (listed) continue;
    const ZipDirectoryReport report = ReadZipDirectory(zip);
    fprintf(stderr, "qfs: warning: %s was not mounted with its directory: %s\n", zip.c_str(),
            !report.readable ? "it cannot be read" : report.problem.empty() ? "refused by the module"
                                                                           : report.problem.c_str());
  }
}

}  // namespace

int MountSearchPath(QfsHost& host, const SearchPathArg& arg, SearchPathAddPosition position) {
  IFileSystem* fs = host.Fs();
  const CMountReport report(arg, position);
  const std::string path = Absolute(WithoutTrailingSlash(arg.path));
  const bool store = EndsWithNoCase(path, ".qpk");
  const bool map = EndsWithNoCase(path, ".bsp");
  const bool zip = EndsWithNoCase(path, ".zip");

  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // Saved at once, since the access calls in StoreDirectoryFileExists can overwrite errno.
    const int error = errno;
    if (error == ENOENT && store && StoreDirectoryFileExists(path)) {
      // stat failed and left st unset. Setting the mode lets this name pass the file-type tests
      // below, which read no other field of st.
      st.st_mode = S_IFREG;  // x/pak01.qpk naming x/pak01_dir.qpk
    } else if (error == ENOENT && !store && StoreDirectoryFileExists(path + ".qpk")) {
      return report.Fail("no such file or directory (a packed store is named by its directory file, "
                         "NAME_dir.qpk or NAME.qpk)");
    } else if (error == ENOENT) {
      return report.Fail("no such file or directory");
    } else if (error == EACCES) {
      return report.Fail("permission denied (a directory on the way cannot be searched)");
    } else {
      return report.Fail(strerror(error));
    }
  }

  // The module keeps search-path texts in fixed buffers and cuts longer ones,
  // which would mount something else: refuse them here.
  const size_t limit = store ? MAX_PATH - 1 : 510;
  // Measured on the absolute path, so a short relative argument can still be too long once the
  // current directory is put before it.
  if (path.size() > limit)
    return report.Fail("the path is " + std::to_string(path.size()) + " bytes long; the module takes at most " +
                       std::to_string(limit) + " for a " + (store ? "packed store" : map ? "map" : "search path"));

  if (S_ISDIR(st.st_mode)) {
    // The suffix decides how a name is mounted, so a directory called "x.qpk" is refused here. One
    // ending in ".zip" is not, and mounts as a plain directory.
    if (store || map)
      return report.Fail(std::string("is a directory, but a name ending in ") + (store ? ".qpk" : ".bsp") +
                         " is mounted as a " + (store ? "packed store" : "map"));
    // Read permission is needed to list the directory and search permission to reach the files in
    // it.
    if (access(path.c_str(), R_OK | X_OK) != 0) return report.Fail("permission denied (cannot list the directory)");
    fs->InsertSearchPath(path.c_str(), arg.pathId.c_str(), position);
    ReportUnmountedNumberedZips(fs, path);
    return kExitOk;
  }
  if (!S_ISREG(st.st_mode))
    return report.Fail("is neither a directory nor a regular file");
  if (!store && !map && !zip)
    return report.Fail("is a file, but not a packed store (.qpk), a map (.bsp) or a zip (.zip)");
  // A store named "x/pak01.qpk" may exist only as "x/pak01_dir.qpk". access then fails on the name
  // given, and the second test keeps that from being a refusal.
  if (access(path.c_str(), R_OK) != 0 && !(store && StoreDirectoryFileExists(path)))
    return report.Fail("permission denied");

  if (zip) {
    // MountZipFile is given no position, so a request for the head is refused before anything is
    // mounted.
    if (position == PATH_ADD_TO_HEAD) return report.Usage("zip files are added at the tail only; use --path");
    if (fs->MountZipFile(path.c_str(), arg.pathId.c_str())) return kExitOk;
    const ZipDirectoryReport zipReport = ReadZipDirectory(path);
    if (!zipReport.readable) return report.Fail("the zip file cannot be read");
    return report.Fail("zip file not mounted: " + (zipReport.problem.empty() ? "refused by the module"
                                                                             : zipReport.problem));
  }

  fs->InsertSearchPath(path.c_str(), arg.pathId.c_str(), position);
  // A map is listed under its own path, but a store under its base name, so the two are looked up
  // differently. An entry that was already there counts as success too.
  if (Mounted(fs, arg.pathId, map ? path : StoreListedName(path))) return kExitOk;
  if (map) {
    uint64_t offset = 0, size = 0;
    std::string why;
    // FindMapPack sets the offset and size of the zip embedded in the map, and only that range is
    // then parsed for a problem.
    if (!FindMapPack(path, &offset, &size, &why)) return report.Fail("map not mounted: " + why);
    const ZipDirectoryReport zipReport = ReadZipDirectory(path, offset, size);
    return report.Fail("map not mounted: its embedded pack " +
                       (zipReport.problem.empty() ? std::string("was refused by the module") : zipReport.problem));
  }
  QpkListing listing;
  std::string error;
  // A listing that fails explains the refusal itself. One that succeeds with no files is reported
  // as an empty store, and otherwise the user is pointed to the module's warning.
  if (!QpkListStore(path, &listing, &error)) return report.Fail("packed store not mounted: " + error);
  return report.Fail(listing.files.empty() ? "packed store not mounted: it holds no files"
                                           : "packed store not mounted (the module's warning above gives the reason)");
}
