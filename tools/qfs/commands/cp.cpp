// qfs cp NAME DEST [PATHID]: copies a file found through the search paths to DEST
// (an absolute name, or a name under the write path of PATHID).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "explain.h"
#include "host.h"
#include "progress.h"

namespace {

// Why an absolute destination cannot be created.
std::string CreateFailure(const std::string& dest) {
  // Expects an absolute name, so a slash is always found. "/a/b.txt" gives the parent "/a";
  // "/b.txt" needs the special case because its prefix would be empty.
  const size_t slash = dest.rfind('/');
  const std::string parent = slash == 0 ? "/" : dest.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) != 0)
    return errno == EACCES ? "permission denied" : "the directory " + parent + " does not exist";
  if (!S_ISDIR(st.st_mode)) return parent + " is not a directory";
  // Creating a name needs write and search permission on the directory, while replacing an
  // existing file needs write permission on the file itself.
  if (access(parent.c_str(), W_OK | X_OK) != 0 || (access(dest.c_str(), F_OK) == 0 && access(dest.c_str(), W_OK) != 0))
    return "permission denied";
  return "cannot be created";
}

}  // namespace

int RunCp(QfsHost& host, const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return QfsUsage("cp");
  const std::string& dest = args[1];
  // One id serves both the lookup of the source and the write path of a relative destination.
  const char* pathId = args.size() > 2 ? args[2].c_str() : nullptr;
  IFileSystem* fs = host.Fs();
  const bool absolute = !dest.empty() && dest[0] == '/';
  struct stat st;
  // A trailing slash is refused even if no such directory exists. Absolute names are checked with
  // the system, relative ones with the file system.
  if (dest.back() == '/' || (absolute && stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
      (!absolute && fs->IsDirectoryPath(dest.c_str(), pathId)))
    return QfsFail("cp", "%s: is a directory; name the file to write", dest.c_str());

  // The source is opened first, so a missing one leaves the destination untouched.
  FsFileHandle_t in = fs->Open(args[0].c_str(), "rb", pathId);
  if (!in) return QfsNotFound(host, "cp", args[0], pathId);
  FsFileHandle_t out = fs->Open(dest.c_str(), "wb", pathId);
  if (!out) {
    fs->Close(in);
    return QfsFail("cp", "%s: %s", dest.c_str(),
                   absolute ? CreateFailure(dest).c_str() : "cannot be created under the write path");
  }
  char buffer[65536];
  int n;
  int rc = kExitOk;
  const uint64_t total = fs->Size(in);
  uint64_t done = 0;
  CQfsProgress progress;
  while ((n = fs->Read(buffer, sizeof(buffer), in)) > 0) {
    if (fs->Write(buffer, n, out) != n) {
      rc = QfsFail("cp", "%s: write failed", dest.c_str());
      break;
    }
    // done grows before it is reported: with full reads, 100,000 bytes show as 65,536 and then
    // 100,000.
    progress.Update(done += static_cast<uint64_t>(n), total);
  }
  fs->Close(out);
  fs->Close(in);
  return rc;
}
