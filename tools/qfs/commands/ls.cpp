// qfs ls STORE: the files of a packed store (STORE: B, B.qpk or B_dir.qpk) with
// their sizes, preload bytes, first part's location and CRC, sorted by name.
#include <algorithm>
#include <cstdio>

#include "host.h"
#include "qpkwriter.h"

int RunLs(QfsHost&, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    fprintf(stderr, "usage: qfs ls STORE\n");
    return 2;
  }
  QpkListing listing;
  std::string error;
  if (!QpkListStore(args[0], &listing, &error)) {
    fprintf(stderr, "qfs ls: %s\n", error.c_str());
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
    printf("%10llu %7u %7s %10u  %08x  %s\n", static_cast<unsigned long long>(f.preloadSize) + f.length,
           f.preloadSize, archive, f.offset, f.crc, f.path.c_str());
  }
  return 0;
}
