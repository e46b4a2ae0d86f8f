// Map-load preloading: resource names sorted into per-type lists, the creation
// passes that hand them to the host's preloaders, the pruning of base materials
// a map replaces, the built-in preloader and progress sink, and the job-table dump.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "loader/queuedloader.h"
#include "rung0/dbg.h"
#include "rung0/platform.h"
#include "rung1/strtools.h"

namespace {

// Turns a map's resource names into queued file jobs. RouteName files each recognised name under
// one type, and GatherRequests then has the passes hand every list to that type's preloader,
// sorting it first and emptying it afterwards. StartLoad calls GatherRequests while jobs are being
// deferred, so what the preloaders queue goes out later as one sorted batch. The lists hold
// handles into m_names, so they must be emptied before that table is replaced.
constexpr const char* kTypeNames[RESOURCEPRELOAD_COUNT] = {"???",     "Sounds",       "Materials", "Models",
                                                           "Cubemaps", "PropLighting", "Anonymous"};

// Anonymous resources: the whole file, read early, kept until claimed by name.
class CResourcePreloadAnonymous final : public IResourcePreload {
 public:
  bool CreateResource(const char* name) override {
    LoaderJobRequest_t request;
    request.fileName = name;
    request.pathId = "GAME";
    // QueueFileJob refuses a job that has neither a callback nor a priority above "anytime"; no
    // callback is set here, so the priority matters.
    request.priority = LOADERPRIORITY_DURINGPRELOAD;
    TheQueuedLoader().QueueFileJob(&request);
    return true;
  }
  void PreloadReservedA(bool) override {}
  void PreloadReservedB() override {}
  void PurgeAll() override {}
};

class CDummyProgress final : public ILoaderProgress {
 public:
  void ProgressReservedA() override {}
  void ProgressReservedB() override {}
  void ReportProgress(float) override {}
};

// The loader's constructor stores the addresses of both objects and its destructor does not delete
// them, so they have static storage.
CResourcePreloadAnonymous g_anonymousPreloader;
CDummyProgress g_dummyProgress;

}  // namespace

IResourcePreload* BuiltInAnonymousPreloader() { return &g_anonymousPreloader; }
ILoaderProgress* BuiltInProgressSink() { return &g_dummyProgress; }

// Appends a name to the list its extension selects and ignores the rest. Duplicates are not
// filtered here.
void CQueuedLoader::RouteName(const char* givenName) {
  if (!givenName) return;
  // Hosts pass names with either separator; the rules below look for '\\'.
  char fixed[MAX_PATH];
  Q_CopyString(fixed, givenName, sizeof(fixed));
  Q_NormalizeSeparators(fixed, '\\');
  const char* name = fixed;
  const char* dot = strrchr(name, '.');
  // Rejects a name with no dot, a trailing dot, or a dot just before a separator. For "a.b\c" the
  // extension becomes "b\c", which matches no type below.
  if (!dot || !dot[1] || Q_IsPathSeparator(dot[1])) return;
  const char* extension = dot + 1;
  int type;
  const char* listed = name;
  if (Q_CompareNoCase(extension, "wav") == 0) {
    type = RESOURCEPRELOAD_SOUND;
  } else if (Q_CompareNoCase(extension, "qmt") == 0) {
    type = RESOURCEPRELOAD_MATERIAL;
  } else if (Q_CompareNoCase(extension, "mdl") == 0) {
    type = RESOURCEPRELOAD_MODEL;
  } else if (Q_CompareNoCase(extension, "qtf") == 0 && Q_FindNoCase(name, "maps\\") &&
             !Q_FindNoCase(name, ".hdr.")) {
    type = RESOURCEPRELOAD_CUBEMAP;
  } else if (Q_CompareNoCase(extension, "qhv") == 0 && Q_FindNoCase(name, "sp_") && !Q_FindNoCase(name, "_hdr_")) {
    type = RESOURCEPRELOAD_STATICPROPLIGHTING;
  } else {
    return;
  }
  static constexpr const char* kPrefixes[RESOURCEPRELOAD_COUNT] = {nullptr,       "sound\\",  "materials\\", "models\\",
                                                                   "materials\\", nullptr,    nullptr};
  // This type has no prefix to search for, so it is handled before kPrefixes is read:
  // "maps\town\sp_12.qhv" is listed as "sp_12.qhv". For the others the prefix may sit anywhere:
  // "c:\game\materials\brick.qmt" becomes "brick.qmt", and a name without it is listed whole.
  if (type == RESOURCEPRELOAD_STATICPROPLIGHTING) {
    listed = Q_FindNoCase(name, "sp_");
  } else if (const char* prefix = Q_FindNoCase(name, kPrefixes[type])) {
    listed = prefix + strlen(kPrefixes[type]);
  }
  const FsFileNameHandle_t handle = m_names->AddFileName(listed);
  if (!handle) return;
  m_lists[type].handles.push_back(handle);
  m_lists[type].needsSort = true;
}

// Sorts only when RouteName has added something since the last sort. Types other than materials
// are ordered by handle value, not by name.
void CQueuedLoader::SortList(int type) {
  NameList& list = m_lists[type];
  if (!list.needsSort) return;
  list.needsSort = false;
  if (type != RESOURCEPRELOAD_MATERIAL) {
    std::sort(list.handles.begin(), list.handles.end());
    return;
  }
  // Materials: the map's own (under "maps\") first, each group by name without case.
  struct Named {
    FsFileNameHandle_t handle;
    std::string name;
    bool map;
  };
  std::vector<Named> named;
  for (FsFileNameHandle_t h : list.handles) {
    char text[MAX_PATH * 2];
    m_names->String(h, text, sizeof(text));
    named.push_back({h, text, Q_FindNoCase(text, "maps\\") != nullptr});
  }
  // PruneBaseMaterials stops at the first material outside "maps\", so the map group must come
  // first. The text is fetched once per handle beforehand, not in each comparison.
  std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    if (a.map != b.map) return a.map;
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  for (size_t i = 0; i < named.size(); ++i) list.handles[i] = named[i].handle;
}

// Gives the names in the order a creation pass would use, sorting the list if needed. An unknown
// type gives an empty result, as does a list whose pass has already run.
std::vector<std::string> CQueuedLoader::ListedNames(int type) {
  std::vector<std::string> names;
  if (type < 0 || type >= RESOURCEPRELOAD_COUNT) return names;
  SortList(type);
  for (FsFileNameHandle_t h : m_lists[type].handles) {
    char text[MAX_PATH * 2];
    m_names->String(h, text, sizeof(text));
    names.push_back(text);
  }
  return names;
}

// A map may bring specialised variants of a material (maps\town\brick_1_2_3.qmt); the base
// material (brick.qmt) is then not created.
void CQueuedLoader::PruneBaseMaterials() {
  SortList(RESOURCEPRELOAD_MATERIAL);
  std::vector<FsFileNameHandle_t>& handles = m_lists[RESOURCEPRELOAD_MATERIAL].handles;
  // Copied out first, because the second loop erases from handles while it walks these.
  std::vector<FsFileNameHandle_t> mapMaterials;
  for (FsFileNameHandle_t h : handles) {
    char text[MAX_PATH * 2];
    m_names->String(h, text, sizeof(text));
    if (!Q_FindNoCase(text, "maps\\")) break;
    mapMaterials.push_back(h);
  }
  std::string previous;
  for (FsFileNameHandle_t h : mapMaterials) {
    char text[MAX_PATH * 2];
    m_names->String(h, text, sizeof(text));
    // Skipping the five characters of "maps\" needs a longer text; the scan then passes the map's
    // directory, so "maps\town\brick_1_2_3.qmt" leaves "brick_1_2_3.qmt".
    if (strlen(text) <= 5) continue;
    const char* separator = text + 5;
    while (*separator && !Q_IsPathSeparator(*separator)) ++separator;
    if (!*separator) continue;
    std::string base = separator + 1;
    const char* extension = Q_FindNoCase(base.c_str(), ".qmt");
    size_t end = extension ? static_cast<size_t>(extension - base.c_str()) : base.size();
    // Walks back from the extension to the third underscore: in "brick_1_2_3" those at 9, 7 and 5
    // are met, end becomes 5 and "brick" remains. With fewer than three underscores the material
    // is no variant and prunes nothing.
    int underscores = 0;
    while (end > 0 && underscores < 3)
      if (base[--end] == '_') ++underscores;
    if (underscores < 3) continue;
    base.resize(end);
    // Sorting tends to put variants of one base side by side, so this saves repeated lookups. A
    // miss only repeats a harmless search.
    if (base == previous) continue;
    previous = base;
    const FsFileNameHandle_t found = m_names->FindFileName((base + ".qmt").c_str());
    if (found) handles.erase(std::remove(handles.begin(), handles.end(), found), handles.end());
  }
}

void CQueuedLoader::RunCreationPass(int type) {
  const double start = Plat_FloatTime();
  if (IResourcePreload* preloader = m_preloaders[type]) {
    SortList(type);
    // A copy, so the walk stays valid if a preloader changes the list. Names added to this type
    // during its own pass are dropped when the list is cleared below.
    const std::vector<FsFileNameHandle_t> handles = m_lists[type].handles;
    for (FsFileNameHandle_t h : handles) {
      char name[MAX_PATH * 2];
      m_names->String(h, name, sizeof(name));
      if (name[0] && !preloader->CreateResource(name)) Warning("QueuedLoader: Failed to create resource %s\n", name);
    }
  }
  // Cleared even when no preloader is set, so names never carry over into another pass.
  m_lists[type] = NameList{};
  m_creationSeconds[type] = static_cast<float>(Plat_FloatTime() - start);
}

void CQueuedLoader::RunCreationPasses() {
  RunCreationPass(RESOURCEPRELOAD_CUBEMAP);
  RunCreationPass(RESOURCEPRELOAD_SOUND);
  // Must run before the material pass, which creates from the list and then empties it.
  PruneBaseMaterials();
  RunCreationPass(RESOURCEPRELOAD_MATERIAL);
  RunCreationPass(RESOURCEPRELOAD_STATICPROPLIGHTING);
  RunCreationPass(RESOURCEPRELOAD_MODEL);
  RunCreationPass(RESOURCEPRELOAD_ANONYMOUS);
}

void CQueuedLoader::GatherRequests() {
  COM_TimestampedLog("CQueuedLoader::GetJobRequests - Start");
  m_requestsGathered.store(true);
  // While this is set, QueueFileJob defers jobs instead of submitting them. StartLoad clears it
  // once this method returns.
  m_gathering.store(true);
  const double start = Plat_FloatTime();
  RunCreationPasses();
  if (GetSpewFlags() & LOADER_SPEW_TIMING) {
    for (int type = RESOURCEPRELOAD_SOUND; type < RESOURCEPRELOAD_COUNT; ++type)
      Msg("QueuedLoader: %s Creating: %.2f seconds\n", kTypeNames[type], m_creationSeconds[type]);
    Msg("QueuedLoader: Total Creating: %.2f seconds\n", Plat_FloatTime() - start);
  }
  if (m_progress) m_progress->ReportProgress(0.2f);
  COM_TimestampedLog("CQueuedLoader::GetJobRequests - End");
}

// Empty slots are skipped. The anonymous type is left out; its built-in preloader has nothing to
// purge.
void CQueuedLoader::PurgePreloaded() {
  for (int type : {RESOURCEPRELOAD_SOUND, RESOURCEPRELOAD_STATICPROPLIGHTING, RESOURCEPRELOAD_MODEL,
                   RESOURCEPRELOAD_CUBEMAP, RESOURCEPRELOAD_MATERIAL})
    if (m_preloaders[type]) m_preloaders[type]->PurgeAll();
}

void CQueuedLoader::DumpTable() {
  static constexpr const char* kHeaders[] = {"---- FINISH ANYTIME ( NORMAL PRIORITY )----\n",
                                             "---- FINISH BEFORE GAMEPLAY ( NORMAL PRIORITY )----\n",
                                             "---- FINISH DURING PRELOAD ( HIGH PRIORITY )----\n"};
  Msg("Queued Loader:\n\n");
  long long claimed = 0, unclaimed = 0;
  size_t count;
  {
    // ResetForLoad frees records under this lock, so holding it keeps each job alive while it is
    // printed.
    CAutoLock lock(m_jobTableLock);
    count = m_jobTable.size();
    int previous = -1;
    for (const FileJob_t* job : m_jobTable) {
      // A header appears whenever the priority differs from the previous job's. Batches are
      // appended in turn, so priorities 2, 2, 1, 2 print three headers.
      if (job->priority != previous && job->priority >= 0 && job->priority <= 2) Msg("%s", kHeaders[job->priority]);
      previous = job->priority;
      const uint32_t flags = job->flags.load();
      const char* tag = "";
      if (job->anonymous()) {
        const bool wasClaimed = (flags & LOADERJOB_CLAIMED) != 0;
        tag = wasClaimed ? "(Claimed) " : "(Unclaimed) ";
        (wasClaimed ? claimed : unclaimed) += job->sizeRead;
      }
      // PostedCompletion writes finishTime before raising the finished flag, so the time is read
      // only once set. It includes the wait for the main thread to run the completion; -1 marks an
      // unfinished job.
      const int duration =
          flags & LOADERJOB_FINISHED ? static_cast<int>(job->finishTime - job->submitTime) : -1;
      Msg("Submit:%5dms AsyncDuration:%5dms Tag:%d Thread:%8.8x Size:%7d %s%s\n", static_cast<int>(job->submitTime),
          duration, job->tag, static_cast<unsigned>(job->completingThread), job->sizeRead, tag,
          FullPath(job).c_str());
    }
  }
  Msg("%d Total Jobs\n", static_cast<int>(count));
  // Read after the lock is released, so these counters may not match the table above. A job counts
  // as queued until its completion has run, even while its read is active.
  Msg("%d Queued Jobs\n", m_queued.load());
  Msg("%d Active Jobs\n", m_active.load());
  Msg("Peak IO Memory: %.2f MB\n", static_cast<double>(m_heldPeak.load()) / 1048576.0);
  Msg("Peak Anonymous IO Memory: %.2f MB\n", static_cast<double>(m_anonymousPeak.load()) / 1048576.0);
  // These two totals are bytes read, not numbers of jobs.
  Msg("  Total Anonymous Claimed: %d\n", static_cast<int>(claimed));
  Msg("  Total Anonymous Unclaimed: %d\n", static_cast<int>(unclaimed));
}
