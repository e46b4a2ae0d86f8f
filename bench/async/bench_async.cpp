// Asynchronous reads through the module against raw pread of the same reads.
//
//   queued reads    N reads of 16 KiB at random offsets of files in the page
//                   cache, queued with callbacks (the file system allocates and
//                   frees each buffer), timed from the first submission to the
//                   last callback; through held files (one open handle per file,
//                   as a host reading many pieces of a file does) and, for
//                   information, opening the file for every read.
//     default pool  against one thread calling pread in a loop   (goal >= 0.85x)
//     4 workers     against 4 threads sharing the reads           (goal >= 0.80x)
//   sync request    one AsyncFlag_Synchronous request against Open + Seek +
//                   Read + Close of the same bytes through the module (goal <= 1.2x)
//
// Ratios are throughput ratios (raw time / module time) for the queued reads and
// time ratios (request / plain) for the synchronous one; every figure is the
// median of interleaved rounds.
//
// Every case runs twice: first with file tracking undecided, as the module
// starts (the tracker hashes every byte read, which the raw reads do not do;
// printed for information), then after the host turned tracking off, where the
// goals are judged.
//
// usage: bench_async [reads (10000)] [rounds (7)] [goals: only the pass the goals are judged on]
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_module.h"
#include "filesystem/asyncrequest.h"
#include "filesystem/ifilesystem.h"
#include "qstdlib/hostfactory.h"
#include "qstdlib/jobthread.h"
#include "rung0/threadtools.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 8;
constexpr int kFileBytes = 4 << 20;
constexpr int kReadBytes = 16 << 10;

struct Read {
  int file;
  int offset;
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- Raw reads ---

double RawOneThread(const std::vector<int>& fds, const std::vector<Read>& reads) {
  std::vector<char> buffer(kReadBytes);
  const auto start = Clock::now();
  for (const Read& r : reads) {
    if (pread(fds[r.file], buffer.data(), kReadBytes, r.offset) != kReadBytes) abort();
  }
  return Seconds(start);
}

double RawThreads(const std::vector<int>& fds, const std::vector<Read>& reads, int threads) {
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<char> buffer(kReadBytes);
      for (size_t i; (i = next.fetch_add(1)) < reads.size();) {
        const Read& r = reads[i];
        if (pread(fds[r.file], buffer.data(), kReadBytes, r.offset) != kReadBytes) abort();
      }
    });
  }
  for (auto& w : workers) w.join();
  return Seconds(start);
}

// --- Through the module ---

struct Batch {
  std::atomic<int> remaining{0};
  std::atomic<int> failures{0};
  CThreadEvent done{true};
};

void OnRead(const FileAsyncRequest_t* request, int bytes, FsJobStatus status) {
  auto* batch = static_cast<Batch*>(request->context);
  if (status != FsJobStatus::Done || bytes != kReadBytes) batch->failures.fetch_add(1);
  if (batch->remaining.fetch_sub(1) == 1) batch->done.Set();
}

double Queued(IFileSystem* fs, const std::vector<std::string>& names, const std::vector<Read>& reads, bool held) {
  std::vector<FsHeldFileHandle_t> handles(kFiles, FS_INVALID_HELD_FILE);
  if (held) {
    for (int i = 0; i < kFiles; ++i) fs->AsyncBeginRead(names[i].c_str(), &handles[i]);
  }
  Batch batch;
  batch.remaining = static_cast<int>(reads.size());
  FileAsyncRequest_t request;
  request.bytes = kReadBytes;
  request.callback = &OnRead;
  request.context = &batch;
  request.pathId = "GAME";
  const auto start = Clock::now();
  for (const Read& r : reads) {
    request.fileName = names[r.file].c_str();
    request.offset = r.offset;
    request.heldFile = handles[r.file];
    fs->AsyncQueueReads(&request, 1, nullptr);
  }
  batch.done.Wait(TT_INFINITE);
  const double seconds = Seconds(start);
  if (batch.failures.load()) {
    fprintf(stderr, "bench_async: %d reads failed\n", batch.failures.load());
    exit(1);
  }
  for (FsHeldFileHandle_t h : handles) fs->AsyncEndRead(h);
  return seconds;
}

double SyncRequests(IFileSystem* fs, const std::vector<std::string>& names, const std::vector<Read>& reads) {
  Batch batch;
  batch.remaining = static_cast<int>(reads.size());
  std::vector<char> buffer(kReadBytes);
  FileAsyncRequest_t request;
  request.bytes = kReadBytes;
  request.data = buffer.data();
  request.callback = &OnRead;
  request.context = &batch;
  request.pathId = "GAME";
  request.flags = AsyncFlag_Synchronous;
  const auto start = Clock::now();
  for (const Read& r : reads) {
    request.fileName = names[r.file].c_str();
    request.offset = r.offset;
    fs->AsyncQueueReads(&request, 1, nullptr);
  }
  const double seconds = Seconds(start);
  if (batch.failures.load() || batch.remaining.load()) exit(1);
  return seconds;
}

double PlainReads(IFileSystem* fs, const std::vector<std::string>& names, const std::vector<Read>& reads) {
  std::vector<char> buffer(kReadBytes);
  const auto start = Clock::now();
  for (const Read& r : reads) {
    FsFileHandle_t f = fs->Open(names[r.file].c_str(), "rb", "GAME");
    fs->Seek(f, r.offset, FILESYSTEM_SEEK_HEAD);
    if (fs->Read(buffer.data(), kReadBytes, f) != kReadBytes) abort();
    fs->Close(f);
  }
  return Seconds(start);
}

// The module restarted so that its pool starts with the host's worker count (0: as the module asks).
void Restart(IFileSystem* fs, const std::string& dir, int workers) {
  fs->Terminate();
  ThreadPoolSetIoWorkerCount(workers);
  fs->StartUp();
  fs->InsertSearchPath(dir.c_str(), "GAME", PATH_ADD_TO_TAIL);
}

void PrintRatio(const char* what, double moduleSeconds, double rawSeconds, const char* rawName, int reads) {
  printf("  %-34s %8.1f us/read  %-22s %8.1f us/read  ratio %.2fx\n", what, moduleSeconds * 1e6 / reads, rawName,
         rawSeconds * 1e6 / reads, rawSeconds / moduleSeconds);
}

// Interleaved rounds of every case (round -1 warms up); prints the medians.
void Measure(IFileSystem* fs, const std::string& dir, const std::vector<std::string>& names,
             const std::vector<int>& fds, const std::vector<Read>& reads, int rounds, bool goals) {
  const int readCount = static_cast<int>(reads.size());
  std::vector<double> raw1, raw4, held1, open1, held4, open4, sync, plain;
  for (int r = -1; r < rounds; ++r) {
    Restart(fs, dir, 0);
    const double a = RawOneThread(fds, reads);
    const double b = Queued(fs, names, reads, true);
    const double c = Queued(fs, names, reads, false);
    const double g = SyncRequests(fs, names, reads);
    const double h = PlainReads(fs, names, reads);
    Restart(fs, dir, 4);
    const double d = RawThreads(fds, reads, 4);
    const double e = Queued(fs, names, reads, true);
    const double f = Queued(fs, names, reads, false);
    if (r < 0) continue;
    raw1.push_back(a), held1.push_back(b), open1.push_back(c), sync.push_back(g), plain.push_back(h);
    raw4.push_back(d), held4.push_back(e), open4.push_back(f);
  }
  auto verdict = [goals](bool met) { return !goals ? "information" : met ? "met" : "NOT MET"; };
  printf(" default pool (1 worker), queued with callbacks:\n");
  PrintRatio("held files", Median(held1), Median(raw1), "pread, 1 thread", readCount);
  printf("    goal >= 0.85x: %s\n", verdict(Median(raw1) / Median(held1) >= 0.85));
  PrintRatio("an open per read (information)", Median(open1), Median(raw1), "pread, 1 thread", readCount);
  printf(" 4-worker pool, queued with callbacks:\n");
  PrintRatio("held files", Median(held4), Median(raw4), "pread, 4 threads", readCount);
  printf("    goal >= 0.80x: %s\n", verdict(Median(raw4) / Median(held4) >= 0.80));
  PrintRatio("an open per read (information)", Median(open4), Median(raw4), "pread, 4 threads", readCount);
  const double cost = Median(sync) / Median(plain);
  printf(" synchronous request: %.2f us against Open+Seek+Read+Close %.2f us: %.2fx (goal <= 1.2x: %s)\n",
         Median(sync) * 1e6 / readCount, Median(plain) * 1e6 / readCount, cost, verdict(cost <= 1.2));
}

}  // namespace

int main(int argc, char** argv) {
  const int readCount = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
  const bool goalsOnly = argc > 3 && strcmp(argv[3], "goals") == 0;

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qfsBenchAsync.XXXXXX";
  if (!mkdtemp(dir.data())) {
    perror("mkdtemp");
    return 1;
  }
  std::vector<std::string> names;
  std::vector<int> fds;
  std::vector<char> bytes(kFileBytes);
  std::mt19937 rng(12345);
  for (char& b : bytes) b = static_cast<char>(rng());
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("data/file" + std::to_string(i) + ".bin");
    const std::string path = dir + "/" + names.back();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    fds.push_back(open(path.c_str(), O_RDONLY));
  }
  std::vector<Read> reads(readCount);
  for (Read& r : reads) r = {static_cast<int>(rng() % kFiles), static_cast<int>(rng() % (kFileBytes - kReadBytes))};

  BenchModule bench;
  if (!LoadBenchModule(QFS_MODULE_PATH, true, &bench)) return 1;
  auto* fs = bench.fs;
  fs->InsertSearchPath(dir.c_str(), "GAME", PATH_ADD_TO_TAIL);

  // Until a host decides (slot 93), the file tracker hashes every byte read:
  // MD5 of each 16 KiB read costs more than the read itself. Those rounds come
  // first and are printed for information; the goals are measured after the
  // host has turned tracking off, as a host outside pure-server mode does, so
  // that both sides do the same work.
  printf("bench_async: %d reads of %d KiB at random offsets of %d files of %d MiB (page cache), median of %d rounds\n",
         readCount, kReadBytes >> 10, kFiles, kFileBytes >> 20, rounds);
  if (!goalsOnly) {
    printf("file tracking undecided (every read hashed; information):\n");
    Measure(fs, dir, names, fds, reads, rounds, false);
  }
  fs->EnableWhitelistFileTracking(false, false, false);
  printf("file tracking off (the goals):\n");
  Measure(fs, dir, names, fds, reads, rounds, true);

  fs->Terminate();
  fs->DisconnectFromHost();
  dlclose(bench.handle);
  for (int fd : fds) close(fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
