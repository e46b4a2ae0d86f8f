// A map load through the queued loader against the same reads issued directly.
//
// Content: N files (default 20,000) of 4-64 KiB in 100 directories, on disk and
// in a packed store (archives of 256 MiB), mounted under the path IDs "DIR" and
// "QPK". For each source, in interleaved rounds (the page cache warmed first):
//   loader  StartLoad to the end callback: every file one job with a callback,
//           queued while the loader gathers (from the progress sink's report at
//           the end of gathering, as qfs load does), read into buffers the loader
//           allocates and frees; the main thread calls ServiceLoad until it
//           answers true.
//   direct  the same names in the same order, one AsyncQueueReads call, each
//           request's callback counting its bytes (the file system allocates and
//           frees the buffer); waits for every callback, then releases the
//           controls.
// Both check that every byte arrived. Medians of the rounds are printed with the
// ratio loader / direct (goal <= 1.15x) and jobs per second.
//
//   bench_loader [files] [--rounds R] [--keep DIR]   (--keep: build or reuse the content in DIR)
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_module.h"
#include "filesystem/asyncrequest.h"
#include "filesystem/ifilesystem.h"
#include "filesystem/iqueuedloader.h"
#include "qpkwriter.h"
#include "qstdlib/hostfactory.h"
#include "rung0/dbg.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Content {
  fs::path root;
  std::vector<std::string> names;  // shuffled: the order jobs are queued in
  long long bytes = 0;
};

std::string NameOf(int i) {
  char name[64];
  snprintf(name, sizeof(name), "materials/set%02d/tex%05d.qtx", i % 100, i);
  return name;
}

// Writes the tree and its packed store unless DIR already holds them.
bool Prepare(const fs::path& root, int files, Content* content) {
  content->root = root;
  std::mt19937 rng(4242);
  std::uniform_int_distribution<uint32_t> size(4 * 1024, 64 * 1024);
  const fs::path tree = root / "tree";
  const bool reuse = fs::exists(root / "store_dir.qpk") && fs::exists(tree / NameOf(files - 1));
  std::string bytes(64 * 1024 + 128, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  for (int i = 0; i < files; ++i) {
    const uint32_t n = size(rng);
    content->names.push_back(NameOf(i));
    content->bytes += n;
    if (reuse) continue;
    const fs::path path = tree / NameOf(i);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data() + i % 97, n);
    if (!out) {
      fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  std::shuffle(content->names.begin(), content->names.end(), rng);
  if (reuse) return true;
  CQpkWriter writer;
  std::vector<std::string> skipped;
  std::string error;
  QpkWriteResult result;
  if (!writer.AddDirectory(tree.string(), &skipped, &error) ||
      !writer.Write((root / "store").string(), QpkWriterOptions{}, &result, &error)) {
    fprintf(stderr, "packing: %s\n", error.c_str());
    return false;
  }
  return true;
}

// --- through the loader --------------------------------------------------------

struct LoaderRun {
  IQueuedLoader* loader = nullptr;
  const Content* content = nullptr;
  const char* pathId = nullptr;
  long long bytes = 0;
  int failures = 0;
  bool ended = false;
  bool queued = false;
  Clock::time_point end;
};

void CountJob(void* context, void*, const void*, int32_t bytes, LoaderError_t error) {
  auto* run = static_cast<LoaderRun*>(context);
  run->bytes += bytes;
  if (error != LOADERERROR_NONE) ++run->failures;
}

void LoadEnded(const char*, void* context, void*) {
  auto* run = static_cast<LoaderRun*>(context);
  run->end = Clock::now();
  run->ended = true;
}

void QueueAll(LoaderRun* run) {
  if (run->queued) return;
  run->queued = true;
  for (const std::string& name : run->content->names) {
    LoaderJobRequest_t request;
    request.fileName = name.c_str();
    request.pathId = run->pathId;
    request.callback = &CountJob;
    request.context = run;
    request.priority = LOADERPRIORITY_DURINGPRELOAD;
    if (!run->loader->QueueFileJob(&request)) ++run->failures;
  }
}

// The sink's report at the end of gathering is where the host adds its jobs.
class CQueueWhileGathering final : public ILoaderProgress {
 public:
  LoaderRun* run = nullptr;
  void ProgressReservedA() override {}
  void ProgressReservedB() override {}
  void ReportProgress(float) override {
    if (run && run->loader->IsGatheringRequests()) QueueAll(run);
  }
};

double TimeLoader(IQueuedLoader* loader, CQueueWhileGathering* sink, const Content& content, const char* pathId) {
  LoaderRun run;
  run.loader = loader;
  run.content = &content;
  run.pathId = pathId;
  sink->run = &run;
  const Clock::time_point start = Clock::now();
  loader->StartLoad("", &LoadEnded, &run, nullptr);
  QueueAll(&run);  // only when the sink had no chance while gathering
  while (!loader->ServiceLoad()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  sink->run = nullptr;
  if (!run.ended || run.failures || run.bytes != content.bytes) {
    fprintf(stderr, "loader (%s): %d failures, %lld of %lld bytes, end callback %s\n", pathId, run.failures,
            run.bytes, content.bytes, run.ended ? "ran" : "missing");
    exit(1);
  }
  return std::chrono::duration<double, std::milli>(run.end - start).count();
}

// --- directly --------------------------------------------------------------------

struct DirectRun {
  std::atomic<long long> bytes{0};
  std::atomic<int> failures{0};
  std::atomic<int> left{0};
  std::mutex mutex;
  std::condition_variable done;
};

void CountRead(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status) {
  auto* run = static_cast<DirectRun*>(request->context);
  run->bytes += bytesRead;
  if (status != FsJobStatus::Done) ++run->failures;
  if (run->left.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->done.notify_all();
  }
}

double TimeDirect(IFileSystem* vfs, const Content& content, const char* pathId) {
  DirectRun run;
  const int n = static_cast<int>(content.names.size());
  std::vector<FileAsyncRequest_t> requests(static_cast<size_t>(n));
  std::vector<FsAsyncControl_t> controls(static_cast<size_t>(n), nullptr);
  for (int i = 0; i < n; ++i) {
    requests[i].fileName = content.names[i].c_str();
    requests[i].pathId = pathId;
    requests[i].callback = &CountRead;
    requests[i].context = &run;
  }
  run.left = n;
  const Clock::time_point start = Clock::now();
  vfs->AsyncQueueReads(requests.data(), n, controls.data());
  {
    std::unique_lock<std::mutex> lock(run.mutex);
    run.done.wait(lock, [&] { return run.left.load() == 0; });
  }
  for (FsAsyncControl_t control : controls)
    if (control) vfs->AsyncReleaseControl(control);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (run.failures || run.bytes != content.bytes) {
    fprintf(stderr, "direct (%s): %d failures, %lld of %lld bytes\n", pathId, run.failures.load(), run.bytes.load(),
            content.bytes);
    exit(1);
  }
  return ms;
}

// The loader's information messages (its timestamped log of each gathering) are
// left out of the figures; warnings still print.
SpewOutputFunc_t g_defaultSpew = nullptr;
void QuietSpew(SpewKind kind, const char* channel, int level, const char* text) {
  if (kind != SpewKind::Msg) g_defaultSpew(kind, channel, level, text);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000, rounds = 7;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
    } else if (atoi(a.c_str()) > 0) {
      files = atoi(a.c_str());
    } else {
      fprintf(stderr, "usage: bench_loader [files] [--rounds R] [--keep DIR]\n");
      return 2;
    }
  }
  const fs::path root = keep.empty() ? fs::temp_directory_path() / ("bench_loader." + std::to_string(getpid()))
                                     : fs::path(keep);
  Content content;
  if (!Prepare(root, files, &content)) return 1;
  printf("content: %d files, %.0f MiB, on disk and in a packed store\n", files,
         static_cast<double>(content.bytes) / (1 << 20));

  BenchModule bench;
  if (!LoadBenchModule(QFS_MODULE_PATH, false, &bench)) return 1;
    auto* vfs = bench.fs;
  auto* loader = static_cast<IQueuedLoader*>(bench.factory(QUEUEDLOADER_INTERFACE_VERSION, nullptr));
  if (!vfs || !loader) {
    fprintf(stderr, "the module does not offer its interfaces\n");
    return 1;
  }
  vfs->InsertSearchPath((root / "tree").c_str(), "DIR", PATH_ADD_TO_TAIL);
  vfs->InsertSearchPath((root / "store_dir.qpk").c_str(), "QPK", PATH_ADD_TO_TAIL);
  CQueueWhileGathering sink;
  loader->SetProgressSink(&sink);
  g_defaultSpew = SpewSetOutput(&QuietSpew);

  struct Source {
    const char* label;
    const char* pathId;
    std::vector<double> loader, direct;
  };
  Source sources[] = {{"packed store", "QPK", {}, {}}, {"directories", "DIR", {}, {}}};
  for (Source& s : sources) {  // warms the page cache and the module's indexes
    TimeDirect(vfs, content, s.pathId);
    TimeLoader(loader, &sink, content, s.pathId);
  }
  for (int r = 0; r < rounds; ++r)
    for (Source& s : sources) {
      if (r % 2 == 0) {
        s.loader.push_back(TimeLoader(loader, &sink, content, s.pathId));
        s.direct.push_back(TimeDirect(vfs, content, s.pathId));
      } else {
        s.direct.push_back(TimeDirect(vfs, content, s.pathId));
        s.loader.push_back(TimeLoader(loader, &sink, content, s.pathId));
      }
    }

  SpewSetOutput(g_defaultSpew);
  printf("medians of %d interleaved rounds, %d jobs of 4-64 KiB\n", rounds, files);
  printf("%-14s %12s %12s %14s %14s %8s\n", "", "loader ms", "direct ms", "loader jobs/s", "direct jobs/s", "ratio");
  for (const Source& s : sources) {
    const double l = Median(s.loader), d = Median(s.direct);
    printf("%-14s %12.1f %12.1f %14.0f %14.0f %7.2fx (goal <= 1.15x)\n", s.label, l, d, files / (l / 1000.0),
           files / (d / 1000.0), l / d);
  }

  loader->SetProgressSink(nullptr);
  vfs->Terminate();
  vfs->DisconnectFromHost();
  dlclose(bench.handle);
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
