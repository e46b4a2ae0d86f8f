// The zip writer and extraction against copying the same bytes, on a tree of
// 20,000 files totalling 1 GiB written by this program into $TMPDIR/qfszipwriter
// (so it is in the page cache) and removed at the end:
//   write    the archive object adds every file (AddDiskFile) and saves a stored zip
//            (WriteToNativeFile)                 vs cp -r of the tree, and Info-ZIP zip -0 -r
//   extract  ExtractZipToDirectory of that zip    vs cp -r, and Info-ZIP unzip
// Goals: write and extract each >= 0.7x the throughput of cp -r. Prints the median
// of the rounds and the ratios; exits 0 either way.
//
// usage: bench_zipwriter [files (20000)] [MiB (1024)] [rounds (3)]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rung0/dbg.h"
#include "stdio/filesystem_stdio.h"
#include "ziparchive/izip.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Time(const std::function<void()>& prepare, const std::function<bool()>& run, int rounds, bool* ok) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    prepare();
    const Clock::time_point start = Clock::now();
    if (!run()) *ok = false;
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return Median(times);
}

bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

bool HaveTool(const char* name) { return Shell(std::string("command -v ") + name + " >/dev/null 2>&1"); }

void Quiet(SpewKind, const char*, int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? atoi(argv[1]) : 20000;
  const uint64_t totalBytes = (argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const int rounds = argc > 3 ? atoi(argv[3]) : 3;
  const char* tmp = getenv("TMPDIR");
  const fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / "qfszipwriter";
  fs::remove_all(root);
  const fs::path src = root / "tree", copy = root / "copy", out = root / "out";
  const std::string zipPath = (root / "tree.zip").string(), infoZipPath = (root / "infozip.zip").string();

  // Sizes vary around the mean (1-2x spread), in 64 directories.
  std::mt19937 rng(7);
  const uint64_t mean = totalBytes / static_cast<uint64_t>(files);
  std::vector<char> block(2 * mean + 1);
  for (char& c : block) c = static_cast<char>(rng());
  uint64_t written = 0;
  for (int i = 0; i < files; ++i) {
    const uint64_t size = mean / 2 + rng() % (mean + 1);
    const fs::path dir = src / ("dir" + std::to_string(i % 64));
    fs::create_directories(dir);
    FILE* f = fopen((dir / ("file" + std::to_string(i) + ".bin")).c_str(), "wb");
    if (!f || fwrite(block.data() + i % 97, 1, size, f) != size) {
      fprintf(stderr, "bench_zipwriter: cannot write the tree under %s\n", root.c_str());
      return 1;
    }
    fclose(f);
    written += size;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) entries.emplace_back(fs::relative(e.path(), src).generic_string(), e.path().string());
  std::sort(entries.begin(), entries.end());
  Shell("cat " + src.string() + "/*/* >/dev/null");  // warm the page cache

  SpewSetOutput(&Quiet);
  CFileSystem_Stdio& fsys = TheFileSystem();
  fsys.StartUp();

  bool ok = true;
  const auto clearCopy = [&] { fs::remove_all(copy); };
  const auto clearOut = [&] { fs::remove_all(out); };
  const double cp = Time(clearCopy, [&] { return Shell("cp -r " + src.string() + " " + copy.string()); }, rounds, &ok);
  const double write = Time([&] { fs::remove(zipPath); }, [&] {
    IZip* zip = IZip::CreateZip(nullptr, true);
    for (const auto& [name, path] : entries) zip->AddDiskFile(name.c_str(), path.c_str());
    const int fd = open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    zip->WriteToNativeFile(fd);
    const bool closed = close(fd) == 0;
    IZip::ReleaseZip(zip);
    return fd >= 0 && closed;
  }, rounds, &ok);
  const double extract = Time(clearOut, [&] {
    return fsys.ExtractZipToDirectory(zipPath.c_str(), nullptr, out.c_str());
  }, rounds, &ok);
  // The extracted tree must be the source tree.
  const bool same = Shell("diff -r -q " + src.string() + " " + out.string() + " >/dev/null");

  const bool infoZip = HaveTool("zip") && HaveTool("unzip");
  double zip0 = 0, unzip = 0;
  if (infoZip) {
    zip0 = Time([&] { fs::remove(infoZipPath); },
                [&] { return Shell("cd " + src.string() + " && zip -0 -r -q " + infoZipPath + " ."); }, rounds, &ok);
    unzip = Time(clearOut, [&] { return Shell("unzip -q " + zipPath + " -d " + out.string()); }, rounds, &ok);
  }
  fsys.Terminate();

  const double mib = static_cast<double>(written) / (1 << 20);
  printf("tree: %d files, %.0f MiB; median of %d rounds\n", files, mib, rounds);
  printf("  cp -r                 %7.3f s  %7.0f MiB/s\n", cp, mib / cp);
  printf("  write (module)        %7.3f s  %7.0f MiB/s  %.2fx cp -r (goal >= 0.7)%s\n", write, mib / write,
         cp / write, infoZip ? "" : "\n");
  if (infoZip) printf("                                          %.2fx zip -0 -r (%.3f s)\n", zip0 / write, zip0);
  printf("  extract (module)      %7.3f s  %7.0f MiB/s  %.2fx cp -r (goal >= 0.7)%s\n", extract, mib / extract,
         cp / extract, infoZip ? "" : "\n");
  if (infoZip) printf("                                          %.2fx unzip (%.3f s)\n", unzip / extract, unzip);
  if (!infoZip) printf("  (Info-ZIP zip/unzip not installed: no comparison with them)\n");
  if (!ok || !same) printf("  FAILED: %s\n", same ? "a command failed" : "the extracted tree differs from the source");
  fs::remove_all(root);
  return 0;
}
