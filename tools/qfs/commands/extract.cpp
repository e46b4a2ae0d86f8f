// qfs extract ZIP DIR [PATHID]
//
// Extracts a stored zip into DIR through the file system (DIR absolute, or below
// the write path of PATHID). Entries whose names would land outside DIR are
// skipped with a warning.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "progress.h"
#include "ziparchive/izip.h"

#include <unistd.h>

namespace {

CQfsProgress* g_bar = nullptr;
uint64_t g_written = 0, g_entries = 0;

// Every file the extraction opens for writing moves the bar.
void CountWrites(const char*, const char* detail) {
  if (detail && detail[0] == 'w') g_bar->Update(++g_written, g_entries);
}

}  // namespace

int RunExtract(QfsHost& host, const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) {
    fprintf(stderr, "usage: qfs extract ZIP DIR [PATHID]\n");
    return 2;
  }
  const std::string& zipPath = args[0];
  std::error_code ec;
  if (!std::filesystem::exists(zipPath, ec)) {
    fprintf(stderr, "qfs extract: %s: no such file\n", zipPath.c_str());
    return 1;
  }
  // Count the entries first, for the progress bar and to explain a refusal.
  IZip* zip = IZip::CreateZip(nullptr, true);
  const ZipFile_t file = zip->OpenArchiveFile(zipPath.c_str());
  if (file == kInvalidZipFile) {
    fprintf(stderr, "qfs extract: %s: not a zip of stored entries (missing, damaged or compressed)\n",
            zipPath.c_str());
    IZip::ReleaseZip(zip);
    return 1;
  }
  for (int id = zip->NextEntryName(-1, nullptr, 0, nullptr); id != -1; id = zip->NextEntryName(id, nullptr, 0, nullptr))
    ++g_entries;
  close(file);
  IZip::ReleaseZip(zip);
  if (g_entries == 0) {
    fprintf(stderr, "qfs extract: %s: no zip entries found\n", zipPath.c_str());
    return 1;
  }

  std::string destination = args[1];
  const char* pathId = args.size() == 3 ? args[2].c_str() : nullptr;
  bool ok;
  {
    CQfsProgress bar("files");
    g_bar = &bar;
    host.Fs()->AddOperationLogger(&CountWrites);
    ok = host.Fs()->ExtractZipToDirectory(zipPath.c_str(), pathId, destination.c_str());
    host.Fs()->RemoveOperationLogger(&CountWrites);
    g_bar = nullptr;
  }
  if (!ok) {
    fprintf(stderr, "qfs extract: %s: the file system could not open it\n", zipPath.c_str());
    return 1;
  }
  printf("%s: %llu entries extracted into %s\n", zipPath.c_str(), static_cast<unsigned long long>(g_written),
         destination.c_str());
  return 0;
}
