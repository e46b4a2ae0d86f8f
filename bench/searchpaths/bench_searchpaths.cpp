// Opening and reading small files through search paths, side by side with raw
// POSIX calls and with PhysicsFS (a peer) mounting the same directories in the
// same order. Content is generated in a temporary directory and read once before
// timing so that it sits in the page cache.
//
//   bench_searchpaths [files-per-directory]
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_module.h"
#include "filesystem/ifilesystem.h"
#include "qstdlib/hostfactory.h"
#ifdef QFS_HAVE_PHYSFS
#include <physfs.h>
#endif

namespace fs = std::filesystem;

namespace {

// Measures open, read and close cost per file for names that hit early, hit late or miss in a
// chain of search paths. Generate writes the tree and returns the name lists that drive the runs;
// Time is the one timing loop, given a different reader function for each variant, and Median
// condenses the samples into the printed figures. The readers share a per-thread buffer and the
// same read-to-end loop, so the variants differ in the calls under test. Warm-up passes must come
// before the sampling loops, and the tree must outlive them all.
constexpr int kDirectories = 8;

struct Content {
  fs::path root;
  std::vector<std::string> firstNames;  // relative names present only in directory 0
  std::vector<std::string> lastNames;   // relative names present only in directory 7
  std::vector<std::string> missNames;   // present nowhere
};

// The fixed seed gives the same file sizes on every run with the same count, which keeps runs
// comparable.
Content Generate(int filesPerDirectory) {
  Content c;
  c.root = fs::temp_directory_path() / ("qfs_bench_" + std::to_string(getpid()));
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> size(1024, 64 * 1024);
  std::vector<char> bytes(64 * 1024, 'x');
  for (int d = 0; d < kDirectories; ++d) {
    for (int i = 0; i < filesPerDirectory; ++i) {
      // The directory number is part of the file name, so no name exists in two directories: d =
      // 7, i = 18 gives materials/set2/d7_f18.qmt, found only under dir7.
      std::string rel = "materials/set" + std::to_string(i % 16) + "/d" + std::to_string(d) + "_f" +
                        std::to_string(i) + ".qmt";
      fs::path p = c.root / ("dir" + std::to_string(d)) / rel;
      fs::create_directories(p.parent_path());
      FILE* f = fopen(p.c_str(), "wb");
      fwrite(bytes.data(), 1, static_cast<size_t>(size(rng)), f);
      fclose(f);
      if (d == 0) c.firstNames.push_back(rel);
      if (d == kDirectories - 1) c.lastNames.push_back(rel);
      // Missing names reuse the sixteen set folders, so the parent folder exists and only the last
      // path component fails to match.
      if (d == 0) c.missNames.push_back("materials/set" + std::to_string(i % 16) + "/missing" + std::to_string(i) + ".qmt");
    }
  }
  return c;
}

// Runs fn over the names `threads` ways; returns nanoseconds per operation.
double Time(const std::vector<std::string>& names, int threads, int rounds,
            const std::function<void(const std::string&)>& fn) {
  // The clock starts before the threads do, so creating and joining them counts towards the
  // result.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Threads take interleaved names without sharing a counter: with 500 names and 4 threads,
      // thread 1 takes 1, 5, 9 up to 497, 125 names per round.
      for (int r = 0; r < rounds; ++r)
        for (size_t i = static_cast<size_t>(t); i < names.size(); i += static_cast<size_t>(threads)) fn(names[i]);
    });
  }
  for (auto& th : pool) th.join();
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // Wall time over total operations, not latency per thread: four threads that scale perfectly
  // give a quarter of the single-thread figure. Names and rounds must not be empty or zero, as
  // they form the divisor.
  return ns / (static_cast<double>(names.size()) * rounds);
}

// One buffer per thread keeps parallel readers from writing over each other. It holds the largest
// generated file, 64 KiB.
thread_local std::vector<char> t_buffer(64 * 1024);

// Takes a copy, so sorting leaves the caller's samples in order. The input must not be empty; nine
// samples yield the fifth smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void RawRead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  // For missing names the cost ends here, with the failed open alone.
  if (fd < 0) return;
  while (read(fd, t_buffer.data(), t_buffer.size()) > 0) {
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int filesPerDirectory = argc > 1 ? atoi(argv[1]) : 500;
  Content content = Generate(filesPerDirectory);
  // Passes over the names within one sample, separate from the nine samples taken below: 500 names
  // make 1000 operations per sample.
  const int rounds = 2;

  BenchModule bench;
  if (!LoadBenchModule(QFS_MODULE_PATH, false, &bench)) return 1;
  auto* vfs = bench.fs;
  // Appending in order makes dir0 the first path searched and dir7 the last, which the hit-first
  // and hit-last figures depend on.
  for (int d = 0; d < kDirectories; ++d)
    vfs->InsertSearchPath((content.root / ("dir" + std::to_string(d))).c_str(), "GAME", PATH_ADD_TO_TAIL);

  auto rawDir = [&](int d) { return (content.root / ("dir" + std::to_string(d))).string() + "/"; };
  auto vfsRead = [&](const std::string& name) {
    FsFileHandle_t f = vfs->Open(name.c_str(), "rb", "GAME");
    if (!f) return;
    while (vfs->Read(t_buffer.data(), static_cast<int>(t_buffer.size()), f) > 0) {
    }
    vfs->Close(f);
  };

  // Warm the page cache and the module's directory indexes.
  Time(content.firstNames, 1, 1, [&](const std::string& n) { RawRead(rawDir(0) + n); });
  // Only directories 0 and 7 need warming, since no timed name lives in the others.
  Time(content.lastNames, 1, 1, [&](const std::string& n) { RawRead(rawDir(kDirectories - 1) + n); });
  Time(content.lastNames, 1, 1, vfsRead);
  Time(content.missNames, 1, 1, vfsRead);

  // Interleaved rounds, each timing every variant once; medians are reported so
  // that a busy machine disturbs single rounds rather than whole figures.
  constexpr int kRounds = 9;
  std::vector<double> rawFirstR, rawMissR, vfsFirstR, vfsLastR, vfsMissR, vfsLast4R;
  for (int r = 0; r < kRounds; ++r) {
    rawFirstR.push_back(Time(content.firstNames, 1, rounds, [&](const std::string& n) { RawRead(rawDir(0) + n); }));
    // One failed open in one directory, whereas the module's miss has to rule out all eight.
    rawMissR.push_back(Time(content.missNames, 1, rounds, [&](const std::string& n) { RawRead(rawDir(0) + n); }));
    vfsFirstR.push_back(Time(content.firstNames, 1, rounds, vfsRead));
    vfsLastR.push_back(Time(content.lastNames, 1, rounds, vfsRead));
    vfsMissR.push_back(Time(content.missNames, 1, rounds, vfsRead));
    vfsLast4R.push_back(Time(content.lastNames, 4, rounds, vfsRead));
  }
  const double rawFirst = Median(rawFirstR), rawMiss = Median(rawMissR), vfsFirst = Median(vfsFirstR),
               vfsLast = Median(vfsLastR), vfsMiss = Median(vfsMissR), vfsLast4 = Median(vfsLast4R);

  printf("files: %d per directory, %d directories, 1-64 KiB each\n", filesPerDirectory, kDirectories);
  printf("%-44s %10s\n", "operation (open+read+close)", "ns/file");
  printf("%-44s %10.0f\n", "raw POSIX, direct hit", rawFirst);
  printf("%-44s %10.0f\n", "raw POSIX, failed open", rawMiss);
  printf("%-44s %10.0f\n", "module, hit in first of 8 paths", vfsFirst);
  printf("%-44s %10.0f\n", "module, hit in last of 8 paths", vfsLast);
  printf("%-44s %10.0f\n", "module, miss in all 8 paths", vfsMiss);
  printf("%-44s %10.0f\n", "module, hit in last, 4 threads", vfsLast4);
  printf("ratio hit-first / raw hit:        %.2fx (goal <= 1.15x)\n", vfsFirst / rawFirst);
  // The divisor is the raw read of directory 0 files, as raw reads of directory 7 are not sampled.
  printf("ratio hit-last  / raw hit:        %.2fx (goal <= 1.5x)\n", vfsLast / rawFirst);
  printf("speed-up with 4 threads:          %.2fx (goal >= 3x)\n", vfsLast / vfsLast4);

#ifdef QFS_HAVE_PHYSFS
  PHYSFS_init(argv[0]);
  PHYSFS_permitSymbolicLinks(1);  // no symlink checks: the fairer setting
  // The final 1 appends to the search path, giving the same order as the module's mounts.
  for (int d = 0; d < kDirectories; ++d) PHYSFS_mount(rawDir(d).c_str(), nullptr, 1);
  auto physRead = [&](const std::string& name) {
    PHYSFS_File* f = PHYSFS_openRead(name.c_str());
    if (!f) return;
    while (PHYSFS_readBytes(f, t_buffer.data(), t_buffer.size()) > 0) {
    }
    PHYSFS_close(f);
  };
  Time(content.lastNames, 1, 1, physRead);
  std::vector<double> physLastR, physMissR;
  // These samples run after the module's loop has finished, not interleaved with it.
  for (int r = 0; r < kRounds; ++r) {
    physLastR.push_back(Time(content.lastNames, 1, rounds, physRead));
    physMissR.push_back(Time(content.missNames, 1, rounds, physRead));
  }
  const double physLast = Median(physLastR), physMiss = Median(physMissR);
  printf("%-44s %10.0f\n", "PhysicsFS, hit in last of 8 paths", physLast);
  printf("%-44s %10.0f\n", "PhysicsFS, miss in all 8 paths", physMiss);
  printf("ratio module / PhysicsFS, hit in last: %.2fx (goal <= 0.3x)\n", vfsLast / physLast);
  printf("ratio module / PhysicsFS, miss:        %.2fx\n", vfsMiss / physMiss);
  PHYSFS_deinit();
#else
  printf("PhysicsFS not installed (libphysfs-dev): peer figures skipped\n");
#endif

  vfs->Terminate();
  vfs->DisconnectFromHost();
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so a failed cleanup leaves the
  // exit status at 0.
  fs::remove_all(content.root, ec);
  return 0;
}
