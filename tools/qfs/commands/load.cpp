// qfs load LIST [PATHID]: runs one map load of the names in LIST through the
// queued loader, the way a game drives it. Read it as the example of a host.
//
// LIST holds one resource name a line ('/' or '\'); blank lines and lines starting
// with '#' are skipped. The first name ending in ".bsp" is the map of the load (""
// without one). PATHID restricts every job to one path ID (default: all paths).
//
// The flow, step by step (the numbers recur in RunLoad below):
//  1. The loader is another interface of the module: the host asks the module's
//     CreateInterface for "QueuedLoaderVersion004", as it asked for the file system.
//  2. The host installs one preloader per resource type (SetTypePreloader) and a
//     progress sink (SetProgressSink). A preloader is asked to create a resource and
//     queues the file jobs it needs with QueueFileJob; here each one prints the
//     name and queues one job whose callback counts the bytes.
//  3. StartLoad(map, end callback): the loader resets, routes the map name into
//     its per-type lists, asks each preloader for the jobs of the names listed,
//     reports progress 0.2 and then ends gathering: everything queued until then
//     is issued as one batch sorted by priority and place on disk.
//     The loader routes only the map name itself, so a host that has the map's
//     resource list hands it over while the loader still gathers: the sink's
//     first report comes at that point (IsGatheringRequests() is still true).
//     Each name goes to the preloader of its type (the loader's own routing by
//     extension, below); the map file is queued directly and names of no type
//     become anonymous jobs (no callback: the loader keeps the data until it is
//     claimed by name). Should no report arrive while gathering, the list is
//     queued right after StartLoad and the loader warns of late jobs.
//  4. The main thread services the load once a "frame" until ServiceLoad()
//     answers true. Every job callback runs inside ServiceLoad on this thread,
//     whichever worker read the file; the end callback runs once, at the end.
//  5. The host claims the anonymous results by name (TakeAnonymousResult), some
//     during the load as they finish and the rest at its end, and frees each
//     buffer with the file system's FreeAlignedReadBuffer.
//  6. The job table is dumped with the module's "loader_dump_table" command (through
//     the host's console-variable service), the preloaders are purged
//     (PurgePreloaded) and uninstalled before they go.
//
// Exit codes: 0 every job read its file, 1 a job failed (each is named) or LIST
// cannot be read, 2 usage.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/iqueuedloader.h"
#include "host.h"
#include "progress.h"
#include "qstdlib/hostfactory.h"
#include "qstdlib/icvar.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTypeNames[RESOURCEPRELOAD_COUNT] = {"???",          "Sounds",       "Materials", "Models",
                                                           "Cubemaps",     "PropLighting", "Anonymous"};

// '/' for people, whatever form the name came in.
std::string Printable(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

bool ContainsNoCase(const std::string& text, const char* part) {
  const size_t n = strlen(part);
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, part, n) == 0) return true;
  return false;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// The resource type of a name, by the loader's routing rules: the extension, and
// for cubemaps and static-prop lighting where the name lies. 0 for none.
int ResourceTypeOf(const std::string& name) {
  std::string fixed = name;
  for (char& c : fixed)
    if (c == '/') c = '\\';
  const size_t dot = fixed.rfind('.');
  if (dot == std::string::npos || dot + 1 >= fixed.size() || fixed[dot + 1] == '\\') return RESOURCEPRELOAD_UNKNOWN;
  const char* ext = fixed.c_str() + dot + 1;
  if (strcasecmp(ext, "wav") == 0) return RESOURCEPRELOAD_SOUND;
  if (strcasecmp(ext, "qmt") == 0) return RESOURCEPRELOAD_MATERIAL;
  if (strcasecmp(ext, "mdl") == 0) return RESOURCEPRELOAD_MODEL;
  if (strcasecmp(ext, "qtf") == 0 && ContainsNoCase(fixed, "maps\\") && !ContainsNoCase(fixed, ".hdr."))
    return RESOURCEPRELOAD_CUBEMAP;
  if (strcasecmp(ext, "qhv") == 0 && ContainsNoCase(fixed, "sp_") && !ContainsNoCase(fixed, "_hdr_"))
    return RESOURCEPRELOAD_STATICPROPLIGHTING;
  return RESOURCEPRELOAD_UNKNOWN;
}

// One file job of the load, as the host tracks it.
struct LoadJob {
  std::string name;
  const char* kind;  // a type name, "Map" or "Anonymous"
  bool done = false;
  int32_t bytes = 0;
  LoaderError_t error = LOADERERROR_NONE;
  bool offMainThread = false;  // its callback ran on another thread (never expected)
};

// What the load has done so far; the callbacks' context.
struct LoadTally {
  std::thread::id mainThread = std::this_thread::get_id();
  std::deque<LoadJob> jobs;  // stable addresses: each job's second context
  size_t finished = 0;
  long long bytes = 0;
  float loaderProgress = 0;
  int endCalls = 0;
  Clock::time_point end;
};

// The callback of every job with one: runs inside ServiceLoad.
void CountBytes(void* context, void* context2, const void*, int32_t bytes, LoaderError_t error) {
  auto* tally = static_cast<LoadTally*>(context);
  auto* job = static_cast<LoadJob*>(context2);
  job->done = true;
  job->bytes = bytes;
  job->error = error;
  job->offMainThread = std::this_thread::get_id() != tally->mainThread;
  tally->bytes += bytes;
  ++tally->finished;
}

void LoadEnded(const char* mapName, void* context, void*) {
  auto* tally = static_cast<LoadTally*>(context);
  ++tally->endCalls;
  tally->end = Clock::now();
  printf("load of '%s' ended\n", Printable(mapName ? mapName : "").c_str());
}

// Queues one job; a job the loader refuses counts as failed at once.
LoadJob* QueueJob(IQueuedLoader* loader, LoadTally* tally, const std::string& name, const char* kind,
                  const char* pathId, LoaderPriority priority, bool anonymous) {
  LoadJob& job = tally->jobs.emplace_back();
  job.name = name;
  job.kind = kind;
  LoaderJobRequest_t request;
  request.fileName = job.name.c_str();
  request.pathId = pathId;
  request.callback = anonymous ? nullptr : &CountBytes;  // none: kept until claimed by name
  request.context = tally;
  request.context2 = &job;
  request.priority = priority;
  if (!loader->QueueFileJob(&request)) {
    job.done = true;
    job.error = LOADERERROR_FILEOPEN;
    ++tally->finished;
    fprintf(stderr, "qfs load: %s: the loader refused the job\n", Printable(name).c_str());
    return nullptr;
  }
  return &job;
}

// A game's preloader of one resource type, reduced to printing: each resource is
// one file job of the name, read into a buffer the loader allocates and frees.
class CPrintingPreloader final : public IResourcePreload {
 public:
  CPrintingPreloader() = default;
  CPrintingPreloader(const CPrintingPreloader&) = delete;
  CPrintingPreloader& operator=(const CPrintingPreloader&) = delete;
  void Setup(IQueuedLoader* loader, LoadTally* tally, int type, const char* pathId) {
    m_loader = loader;
    m_tally = tally;
    m_type = type;
    m_pathId = pathId;
  }
  bool CreateResource(const char* name) override {
    printf("%s: create %s\n", kTypeNames[m_type], Printable(name).c_str());
    // Sounds can finish before gameplay; the rest is wanted during the preload.
    const LoaderPriority priority =
        m_type == RESOURCEPRELOAD_SOUND ? LOADERPRIORITY_BEFOREPLAY : LOADERPRIORITY_DURINGPRELOAD;
    if (!QueueJob(m_loader, m_tally, name, kTypeNames[m_type], m_pathId, priority, false)) return false;
    ++m_created;
    return true;
  }
  void PreloadReservedA(bool) override {}
  void PreloadReservedB() override {}
  void PurgeAll() override {
    if (m_created) printf("%s: purge %d resource%s\n", kTypeNames[m_type], m_created, m_created == 1 ? "" : "s");
    m_created = 0;
  }

 private:
  IQueuedLoader* m_loader = nullptr;
  LoadTally* m_tally = nullptr;
  int m_type = 0;
  const char* m_pathId = nullptr;
  int m_created = 0;
};

// The host's part of the load: its list and preloaders. Queue() hands the list to
// the loader once, whichever of the two moments in step 3 comes first.
class CMapResources {
 public:
  CMapResources(IQueuedLoader* loader, LoadTally* tally, std::vector<std::string> names, std::string mapName,
                const char* pathId)
      : m_loader(loader), m_tally(tally), m_names(std::move(names)), m_mapName(std::move(mapName)), m_pathId(pathId) {
    for (int type = RESOURCEPRELOAD_SOUND; type <= RESOURCEPRELOAD_STATICPROPLIGHTING; ++type)
      m_preloaders[type].Setup(loader, tally, type, pathId);
  }
  CPrintingPreloader* Preloader(int type) { return &m_preloaders[type]; }
  bool Queued() const { return m_queued; }

  void Queue() {
    if (m_queued) return;
    m_queued = true;
    for (const std::string& name : m_names) {
      const int type = ResourceTypeOf(name);
      if (type != RESOURCEPRELOAD_UNKNOWN) {
        m_preloaders[type].CreateResource(name.c_str());
      } else if (name == m_mapName) {
        QueueJob(m_loader, m_tally, name, "Map", m_pathId, LOADERPRIORITY_DURINGPRELOAD, false);
      } else {
        // Priority 0 would be refused for a job without a callback.
        if (QueueJob(m_loader, m_tally, name, "Anonymous", m_pathId, LOADERPRIORITY_BEFOREPLAY, true))
          m_anonymous.push_back(&m_tally->jobs.back());
      }
    }
  }

  // Step 5: takes the anonymous results the loader kept. While the load runs this
  // tries a few names a frame (a job still reading is left for later, silently);
  // afterwards every result must be there.
  void ClaimAnonymous(IFileSystem* fs, bool loadEnded) {
    size_t budget = loadEnded ? m_anonymous.size() : 256;
    size_t& i = m_nextClaim;  // goes round the names still unclaimed
    for (; !m_anonymous.empty() && budget > 0; --budget) {
      if (i >= m_anonymous.size()) i = 0;
      LoadJob* job = m_anonymous[i];
      void* data = nullptr;
      int32_t bytes = 0;
      LoaderError_t error = LOADERERROR_NONE;
      if (!m_loader->TakeAnonymousResult(job->name.c_str(), &data, &bytes, &error)) {
        if (!loadEnded) {
          ++i;
          continue;
        }
        fprintf(stderr, "qfs load: %s: the loader holds no result to claim\n", Printable(job->name).c_str());
        error = LOADERERROR_READING;
      } else {
        printf("Anonymous: claimed %s (%d bytes%s)\n", Printable(job->name).c_str(), bytes, error ? ", failed" : "");
      }
      if (data) fs->FreeAlignedReadBuffer(data);
      job->done = true;
      job->bytes = bytes;
      job->error = error;
      m_tally->bytes += bytes;
      ++m_tally->finished;
      m_anonymous[i] = m_anonymous.back();
      m_anonymous.pop_back();
    }
  }

 private:
  IQueuedLoader* m_loader;
  LoadTally* m_tally;
  std::vector<std::string> m_names;
  std::string m_mapName;
  const char* m_pathId;
  CPrintingPreloader m_preloaders[RESOURCEPRELOAD_COUNT];
  std::vector<LoadJob*> m_anonymous;  // queued, not claimed yet
  size_t m_nextClaim = 0;
  bool m_queued = false;
};

// The loading screen: keeps the loader's last report, and hands the host's list
// over while the loader gathers (step 3).
class CLoadProgress final : public ILoaderProgress {
 public:
  CLoadProgress(IQueuedLoader* loader, LoadTally* tally, CMapResources* resources)
      : m_loader(loader), m_tally(tally), m_resources(resources) {}
  void ProgressReservedA() override {}
  void ProgressReservedB() override {}
  void ReportProgress(float fraction) override {
    m_tally->loaderProgress = fraction;
    if (m_loader->IsGatheringRequests()) m_resources->Queue();
  }

 private:
  IQueuedLoader* m_loader;
  LoadTally* m_tally;
  CMapResources* m_resources;
};

bool ReadList(const std::string& path, std::vector<std::string>* names, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = strerror(errno);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    names->push_back(line.substr(start));
  }
  if (in.bad()) {
    *error = "read error";
    return false;
  }
  return true;
}

const char* ErrorText(LoaderError_t error) {
  return error == LOADERERROR_FILEOPEN ? "not found or cannot be opened" : "read failed";
}

}  // namespace

int RunLoad(QfsHost& host, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    fprintf(stderr, "usage: qfs load LIST [PATHID]\n");
    return 2;
  }
  std::vector<std::string> names;
  std::string error;
  if (!ReadList(args[0], &names, &error)) {
    fprintf(stderr, "qfs load: %s: %s\n", args[0].c_str(), error.c_str());
    return 1;
  }
  const char* pathId = args.size() > 1 ? args[1].c_str() : nullptr;
  std::string mapName;
  for (const std::string& name : names)
    if (EndsWithNoCase(name, ".bsp")) {
      mapName = name;
      break;
    }

  // 1. The loader, from the module's factory.
  auto* loader = static_cast<IQueuedLoader*>(host.Interface(QUEUEDLOADER_INTERFACE_VERSION));
  if (!loader) {
    fprintf(stderr, "qfs load: the module does not offer %s\n", QUEUEDLOADER_INTERFACE_VERSION);
    return 1;
  }

  // 2. Preloaders for the resource types and the progress sink. Anonymous (type 6)
  //    keeps the loader's own preloader.
  LoadTally tally;
  CMapResources resources(loader, &tally, names, mapName, pathId);
  CLoadProgress progress(loader, &tally, &resources);
  for (int type = RESOURCEPRELOAD_SOUND; type <= RESOURCEPRELOAD_STATICPROPLIGHTING; ++type)
    loader->SetTypePreloader(type, resources.Preloader(type));
  loader->SetProgressSink(&progress);

  // 3. The load starts; the list goes in while the loader gathers (see the top).
  const Clock::time_point start = Clock::now();
  loader->StartLoad(mapName.c_str(), &LoadEnded, &tally, nullptr);
  resources.Queue();  // only when the loader gave no chance while gathering

  // 4. The main thread services the load, a "frame" at a time.
  {
    CQfsProgress bar("jobs");
    while (!loader->ServiceLoad()) {
      bar.Update(tally.finished, tally.jobs.size());
      resources.ClaimAnonymous(host.Fs(), false);  // 5, as results come in
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (tally.endCalls == 0) tally.end = Clock::now();  // a load that ended without its callback
  const double seconds = std::chrono::duration<double>(tally.end - start).count();

  // 5. The anonymous results not claimed yet.
  resources.ClaimAnonymous(host.Fs(), true);

  // 6. The dump, through the console-variable service as a console user would run it.
  auto* cvars = static_cast<ICvar*>(QStdLib_CreateInterface(CVAR_INTERFACE_VERSION, nullptr));
  if (!cvars || !cvars->ExecuteCommandLine("loader_dump_table"))
    fprintf(stderr, "qfs load: the loader_dump_table command is not registered\n");
  loader->PurgePreloaded();
  for (int type = RESOURCEPRELOAD_SOUND; type <= RESOURCEPRELOAD_STATICPROPLIGHTING; ++type)
    loader->SetTypePreloader(type, nullptr);
  loader->SetProgressSink(nullptr);  // the objects go with this function; the loader checks for none

  // The summary; every failed job by name.
  int failed = 0;
  for (const LoadJob& job : tally.jobs) {
    if (!job.done) {
      fprintf(stderr, "qfs load: %s: never completed\n", Printable(job.name).c_str());
    } else if (job.error != LOADERERROR_NONE) {
      fprintf(stderr, "qfs load: %s: %s (%d)\n", Printable(job.name).c_str(), ErrorText(job.error), job.error);
    } else if (job.offMainThread) {
      fprintf(stderr, "qfs load: %s: completed off the servicing thread\n", Printable(job.name).c_str());
    } else {
      continue;
    }
    ++failed;
  }
  if (tally.endCalls != 1) {
    fprintf(stderr, "qfs load: the end callback ran %d times\n", tally.endCalls);
    ++failed;
  }
  printf("%zu jobs, %lld bytes, %d failed, %.3f s\n", tally.jobs.size(), tally.bytes, failed, seconds);
  return failed ? 1 : 0;
}
