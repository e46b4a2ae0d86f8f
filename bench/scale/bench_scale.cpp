// How mounting grows with the number of entries: packed stores of 10,000,
// 100,000 and 1,000,000 files, and directories of 10,000 and 100,000 files.
//
//   packed store  InsertSearchPath of the directory file (read, tree indexed)
//   directory     InsertSearchPath, then the first open of a name in it (the
//                 platform layer lists and watches the directory on first need)
//
// Each case runs in a fresh process of its own, the content in the page cache, so
// that the resident-memory growth it reports (VmRSS after minus before) is its
// own. Goals: time and memory per entry grow no faster than the entry count (the
// largest case's cost per entry at most 1.5x the smallest's), and a 1M-file store
// mounts in at most 1 s.
//
//   bench_scale [--small]   (--small: 10x fewer entries, for a quick look)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qpkwriter.h"
#include "stdio/filesystem_stdio.h"

namespace fs = std::filesystem;

namespace {

long ResidentKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  }
  fclose(f);
  return kib;
}

void ReadWhole(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return;
  char buf[1 << 16];
  while (fread(buf, 1, sizeof(buf), f) > 0) {
  }
  fclose(f);
}

std::string StoreName(int i) {
  char name[64];
  snprintf(name, sizeof(name), "set%04d/file%07d.dat", i % 1000, i);
  return name;
}

bool BuildStore(const std::string& base, int files) {
  CQpkWriter writer;
  std::string error;
  for (int i = 0; i < files; ++i) {
    if (!writer.AddData(StoreName(i), std::string(8, static_cast<char>('a' + i % 26)), &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  QpkWriterOptions options;
  QpkWriteResult result;
  if (!writer.Write(base, options, &result, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

bool BuildDirectory(const fs::path& dir, int files) {
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    char name[64];
    snprintf(name, sizeof(name), "file%07d.dat", i);
    FILE* f = fopen((dir / name).c_str(), "wb");
    if (!f) return false;
    fclose(f);
  }
  return true;
}

struct Result {
  double seconds;
  long kib;
};

// The mount itself, in a fresh process (bench_scale --measure ...), so that its
// resident memory starts from nothing the content's generation left behind.
Result MeasureHere(bool store, const std::string& path, int entries) {
  CFileSystem_Stdio& vfs = TheFileSystem();
  vfs.StartUp();
  if (store) ReadWhole(path);  // page cache
  char name[64];
  if (store)
    snprintf(name, sizeof(name), "%s", StoreName(entries - 1).c_str());
  else
    snprintf(name, sizeof(name), "file%07d.dat", entries - 1);
  const long before = ResidentKiB();
  const auto start = std::chrono::steady_clock::now();
  vfs.InsertSearchPath(path.c_str(), "SCALE", PATH_ADD_TO_TAIL);
  const bool ok = vfs.FileExists(name, "SCALE");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {ok ? seconds : -1, ResidentKiB() - before};
}

Result Measure(const char* self, bool store, const std::string& path, int entries) {
  const std::string command =
      std::string("'") + self + "' --measure " + (store ? "store" : "dir") + " '" + path + "' " + std::to_string(entries);
  FILE* child = popen(command.c_str(), "r");
  Result r{-1, 0};
  if (!child) return r;
  if (fscanf(child, "%lf %ld", &r.seconds, &r.kib) != 2) r = {-1, 0};
  pclose(child);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--measure") == 0) {
    const Result r = MeasureHere(strcmp(argv[2], "store") == 0, argv[3], atoi(argv[4]));
    printf("%.9f %ld\n", r.seconds, r.kib);
    return 0;
  }
  char self[4096];
  const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (selfLength <= 0) return 1;
  self[selfLength] = '\0';
  const int scale = argc > 1 && strcmp(argv[1], "--small") == 0 ? 10 : 1;
  const fs::path root = fs::temp_directory_path() / ("qfs_scale_" + std::to_string(getpid()));
  fs::create_directories(root);

  struct Case {
    bool store;
    int entries;
    Result r;
  };
  std::vector<Case> cases;
  for (int n : {10000, 100000, 1000000}) cases.push_back({true, n / scale, {}});
  for (int n : {10000, 100000}) cases.push_back({false, n / scale, {}});

  printf("%-14s %10s %12s %14s %12s %14s\n", "mount", "entries", "time ms", "ns per entry", "RSS KiB",
         "bytes per entry");
  for (Case& c : cases) {
    std::string path;
    if (c.store) {
      const std::string base = (root / ("store" + std::to_string(c.entries))).string();
      if (!BuildStore(base, c.entries)) return 1;
      path = base + "_dir.qpk";
    } else {
      const fs::path dir = root / ("dir" + std::to_string(c.entries));
      if (!BuildDirectory(dir, c.entries)) return 1;
      path = dir.string();
    }
    c.r = Measure(self, c.store, path, c.entries);
    printf("%-14s %10d %12.1f %14.0f %12ld %14.0f\n", c.store ? "packed store" : "directory", c.entries,
           c.r.seconds * 1e3, c.r.seconds * 1e9 / c.entries, c.r.kib, c.r.kib * 1024.0 / c.entries);
    fflush(stdout);
    if (c.store) {
      for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().rfind("store", 0) == 0) fs::remove(e.path());
    } else {
      fs::remove_all(path);
    }
  }

  printf("\ngoals\n");
  const auto growth = [&](bool store, const char* what) {
    const Case* first = nullptr;
    const Case* last = nullptr;
    for (const Case& c : cases)
      if (c.store == store) {
        if (!first) first = &c;
        last = &c;
      }
    const double timeRatio = (last->r.seconds / last->entries) / (first->r.seconds / first->entries);
    const double memRatio = first->r.kib > 0 ? (static_cast<double>(last->r.kib) / last->entries) /
                                                   (static_cast<double>(first->r.kib) / first->entries)
                                             : 0;
    bool failed = false;
    for (const Case& c : cases) failed = failed || (c.store == store && c.r.seconds < 0);
    if (failed) {
      printf("  %-48s a mount failed  NOT MET\n", what);
      return;
    }
    printf("  %-48s %6.2fx  (goal <= 1.50x)  %s\n", (std::string(what) + ": time per entry, largest / smallest").c_str(),
           timeRatio, timeRatio <= 1.5 ? "met" : "NOT MET");
    printf("  %-48s %6.2fx  (goal <= 1.50x)  %s\n",
           (std::string(what) + ": memory per entry, largest / smallest").c_str(), memRatio,
           memRatio <= 1.5 ? "met" : "NOT MET");
  };
  growth(true, "packed store");
  growth(false, "directory");
  const Case& million = cases[2];
  printf("  %-48s %6.3fs  (goal <= 1.000s)  %s\n", (std::to_string(million.entries) + "-file store mount").c_str(),
         million.r.seconds, million.r.seconds >= 0 && million.r.seconds <= 1.0 ? "met" : "NOT MET");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
