// Compares the backend's open+read+close with raw POSIX calls on the same files,
// all in the page cache, and the backend's misses with a failed open().
//
// The backend runs the code of the file system's slots FS_fopen (113), FS_fread
// (119) and FS_fclose (115) with the default settings (native read-only files).
// Names are given twice: spelled as on disk, and in the file system's own form
// (lower case, '\\' separators), which is how the core passes every name of an
// install directory such as /tmp/qfsBench.AbC123/Game.
//
// usage: bench_backend [files (2000)] [rounds (15)]
#include <fcntl.h>
#include <sys/stat.h>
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

#include "backend/backend.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string CoreForm(const std::string& path) {
  std::string s = path;
  for (char& c : s) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Runs every case once per round, the cases interleaved so that drift in the
// machine's speed touches all alike; each case's figure is the median over the
// rounds of its mean time per name, in nanoseconds.
struct Case {
  const std::vector<std::string>* names;
  std::function<void(const std::string&)> op;
  std::vector<double> perOp;
};

void MeasureInterleaved(int rounds, std::vector<Case*> cases) {
  for (Case* c : cases) {
    for (const std::string& n : *c->names) c->op(n);  // warm-up
  }
  for (int r = 0; r < rounds; ++r) {
    for (Case* c : cases) {
      const auto start = Clock::now();
      for (const std::string& n : *c->names) c->op(n);
      c->perOp.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                         static_cast<double>(c->names->size()));
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int fileCount = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 15;

  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qfsBench.XXXXXX";
  if (!mkdtemp(templ.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string base = templ;
  const std::string game = base + "/Game";

  // 2,000 files of 1 to 64 KiB in 20 directories.
  std::vector<std::string> real, core, realMiss, coreMiss, coreMissDir;
  std::vector<char> buf(65536);
  uint32_t x = 2463534242u;
  size_t total = 0;
  for (int i = 0; i < fileCount; ++i) {
    const std::string dir = game + "/Materials/Set" + std::to_string(i % 20);
    std::filesystem::create_directories(dir);
    const std::string name = dir + "/Surface" + std::to_string(i) + ".Qmt";
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const size_t size = 1024 + x % (65536 - 1024 + 1);
    for (size_t j = 0; j < size; ++j) buf[j] = static_cast<char>(j * 31 + static_cast<size_t>(i));
    FILE* f = fopen(name.c_str(), "wb");
    if (!f || fwrite(buf.data(), 1, size, f) != size) {
      perror(name.c_str());
      return 1;
    }
    fclose(f);
    total += size;
    real.push_back(name);
    core.push_back(CoreForm(name));
    realMiss.push_back(dir + "/Missing" + std::to_string(i) + ".Qmt");
    coreMiss.push_back(CoreForm(realMiss.back()));
    coreMissDir.push_back(CoreForm(game + "/Models/Set" + std::to_string(i % 20) + "/Missing" + std::to_string(i) + ".Qmt"));
  }
  // Visit in a scattered order, as a map load does.
  std::vector<size_t> order(real.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(12345));
  for (std::vector<std::string>* v : {&real, &core, &realMiss, &coreMiss, &coreMissDir}) {
    std::vector<std::string> shuffled;
    for (size_t i : order) shuffled.push_back((*v)[i]);
    v->swap(shuffled);
  }

  volatile long sink = 0;
  const BackendOptions options;
  auto rawHit = [&](const std::string& n) {
    const int fd = open(n.c_str(), O_RDONLY | O_CLOEXEC);
    sink = sink + read(fd, buf.data(), buf.size());
    close(fd);
  };
  auto rawStatHit = [&](const std::string& n) {
    const int fd = open(n.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    sink = sink + read(fd, buf.data(), static_cast<size_t>(st.st_size));
    close(fd);
  };
  auto rawMiss = [&](const std::string& n) { sink = sink + open(n.c_str(), O_RDONLY | O_CLOEXEC); };
  auto backendHit = [&](const std::string& n) {
    int64_t size = 0;
    CStdFilesystemFile* f = BackendFopen(n.c_str(), "rb", 0, &size, options);
    sink = sink + BackendFread(buf.data(), static_cast<int>(buf.size()), static_cast<int>(size), f);
    BackendFclose(f);
  };
  auto backendMiss = [&](const std::string& n) {
    sink = sink + (BackendFopen(n.c_str(), "rb", 0, nullptr, options) != nullptr);
  };

  // Every name must behave as intended before it is timed.
  for (size_t i = 0; i < real.size(); ++i) {
    int64_t size = 0;
    CStdFilesystemFile* f = BackendFopen(core[i].c_str(), "rb", 0, &size, options);
    if (!f || !dynamic_cast<CWin32ReadOnlyFile*>(f) || BackendFopen(coreMiss[i].c_str(), "rb", 0, nullptr, options) ||
        BackendFopen(coreMissDir[i].c_str(), "rb", 0, nullptr, options)) {
      fprintf(stderr, "unexpected result for %s\n", core[i].c_str());
      return 1;
    }
    BackendFclose(f);
  }

  sync();  // no writeback of the new files while timing
  printf("%d files of 1-64 KiB (%.1f MiB) under %s, median of %d interleaved rounds\n\n", fileCount,
         static_cast<double>(total) / 1048576.0, game.c_str(), rounds);
  Case rawHitCase{&real, rawHit, {}}, rawStatHitCase{&real, rawStatHit, {}}, hitExact{&real, backendHit, {}},
      hitCore{&core, backendHit, {}}, rawMissCase{&realMiss, rawMiss, {}}, missExact{&realMiss, backendMiss, {}},
      missCore{&coreMiss, backendMiss, {}}, missDir{&coreMissDir, backendMiss, {}};
  MeasureInterleaved(rounds, {&rawHitCase, &rawStatHitCase, &hitExact, &hitCore});
  MeasureInterleaved(rounds, {&rawMissCase, &missExact, &missCore, &missDir});
  const double tRawHit = Median(rawHitCase.perOp), tRawStatHit = Median(rawStatHitCase.perOp);
  const double tHitExact = Median(hitExact.perOp), tHitCore = Median(hitCore.perOp);
  const double tRawMiss = Median(rawMissCase.perOp), tMissExact = Median(missExact.perOp);
  const double tMissCore = Median(missCore.perOp), tMissDir = Median(missDir.perOp);

  printf("hits (open + read whole file + close)                    ns/file  ratio to raw\n");
  printf("  raw open+read+close                                     %7.0f\n", tRawHit);
  printf("  raw open+fstat+read+close                               %7.0f   %5.2f\n", tRawStatHit,
         tRawStatHit / tRawHit);
  printf("  backend, name spelled as on disk                        %7.0f   %5.2f  (goal <= 1.10)\n", tHitExact,
         tHitExact / tRawHit);
  printf("  backend, core name (lower case, '\\\\')                   %7.0f   %5.2f  (%.2f to raw with fstat)\n",
         tHitCore, tHitCore / tRawHit, tHitCore / tRawStatHit);
  printf("\nmisses                                                   ns/name  ratio to raw\n");
  printf("  raw failed open (directory exists)                      %7.0f\n", tRawMiss);
  printf("  backend, name spelled as on disk                        %7.0f   %5.2f  (goal <= 0.50)\n", tMissExact,
         tMissExact / tRawMiss);
  printf("  backend, core name                                      %7.0f   %5.2f\n", tMissCore, tMissCore / tRawMiss);
  printf("  backend, core name in a missing directory               %7.0f   %5.2f\n", tMissDir, tMissDir / tRawMiss);

  const PlatformNameIndexStats stats = PlatformGetNameIndexStats();
  printf("\nindex: %llu directories watched, %llu listed, %llu queue reads, %llu OS walks\n",
         stats.watchedDirectories, stats.directoryLoads, stats.queueReads, stats.osWalks);

  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
