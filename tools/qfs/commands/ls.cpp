// qfs ls STORE: the files of a packed store (STORE: B, B.qpk or B_dir.qpk) with
// their sizes, preload bytes, first part's location and CRC, sorted by name.
// qfs ls DIR [PATHID]: a directory as the search paths show it together (every
// name once, from the first search path that has it), sorted by name.
#include <algorithm>
#include <cstdio>

#include "host.h"
#include "merged_find.h"
#include "qpkwriter.h"

namespace {

// Lists either a packed store or a merged directory, trying the store first when there is a single
// argument. If that argument cannot be listed as a store, or a path ID follows it, RunLs hands it
// to ListDirectory, which turns it into a wildcard pattern and prints what MergedFind returns. A
// store listing is collected whole in one QpkListing, then sorted by path and printed below a
// header line.
int ListDirectory(IFileSystem* fs, const std::string& directory, const char* pathId) {
  std::string pattern = directory;
  while (!pattern.empty() && (pattern.back() == '/' || pattern.back() == '\\')) pattern.pop_back();
  pattern = pattern.empty() || pattern == "." ? "*" : pattern + "/*";
  std::vector<MergedMatch> matches = MergedFind(fs, pattern, pathId);
  std::sort(matches.begin(), matches.end(), [](const MergedMatch& a, const MergedMatch& b) { return a.name < b.name; });
  for (const MergedMatch& m : matches) {
    if (m.directory)
      printf("%10s  %s/\n", "dir", m.name.c_str());
    else
      printf("%10u  %s\n", fs->Size(m.relative.c_str(), pathId), m.name.c_str());
  }
  return 0;
}

}  // namespace

int RunLs(QfsHost& host, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    fprintf(stderr, "usage: qfs ls STORE | qfs ls DIR [PATHID]\n");
    return 2;
  }
  const char* pathId = args.size() > 1 ? args[1].c_str() : nullptr;
  QpkListing listing;
  std::string error;
  // The argument count is tested first, so with a path ID the store is not tried and error is
  // still empty until the line below fills it.
  if (args.size() > 1 || !QpkListStore(args[0], &listing, &error)) {
    const bool root = args[0].empty() || args[0] == "." || args[0] == "/";
    if (root || host.Fs()->IsDirectoryPath(args[0].c_str(), pathId)) return ListDirectory(host.Fs(), args[0], pathId);
    if (args.size() > 1) error = "no such directory on the search paths";
    fprintf(stderr, "qfs ls: %s: %s (and no directory of that name on the search paths)\n", args[0].c_str(),
            error.c_str());
    return 1;
  }
  std::sort(listing.files.begin(), listing.files.end(),
            [](const QpkListedFile& a, const QpkListedFile& b) { return a.path < b.path; });
  printf("%s: version %u, %zu files, tree %u bytes, embedded data %u bytes, %zu chunk hashes", 
         listing.directoryFile.c_str(), listing.version, listing.files.size(), listing.treeSize,
         listing.embeddedSize, listing.chunkHashCount);
  if (listing.hasWholeFileHashes)
    printf(", tree hash %s, chunk table hash %s", listing.treeHashMatches ? "ok" : "MISMATCH",
           listing.chunkTableHashMatches ? "ok" : "MISMATCH");
  printf("%s\n", listing.signedStore ? ", signed" : "");
  // A negative offset means no malformed spot; this warning, like a hash mismatch above, leaves
  // the exit code at 0.
  if (listing.malformedAt >= 0) printf("warning: the tree is malformed at offset %ld\n", listing.malformedAt);
  printf("%10s %7s %7s %10s  %-8s  %s\n", "size", "preload", "archive", "offset", "crc", "name");
  for (const QpkListedFile& f : listing.files) {
    char archive[16];
    if (f.partCount == 0)
      snprintf(archive, sizeof(archive), "-");
    else if (f.archiveIndex == QPK_LISTED_DIRECTORY_ARCHIVE)
      snprintf(archive, sizeof(archive), "dir");
    else
      snprintf(archive, sizeof(archive), "%03d", f.archiveIndex);
    // The size is the preload bytes plus the length, so 100 and 900 print as 1000; casting before
    // the addition makes the sum 64 bits wide.
    printf("%10llu %7u %7s %10u  %08x  %s\n", static_cast<unsigned long long>(f.preloadSize) + f.length,
           f.preloadSize, archive, f.offset, f.crc, f.path.c_str());
  }
  return 0;
}
