// Finding files: "*" and "materials/*.qmt" through 8 directory search paths of
// 1,000 files each (neighbouring directories share half of their names), side by
// side with PhysicsFS enumerating the same directories mounted in the same order
// (PhysicsFS has no wildcards and its time, not its output, is compared); and a
// find over one packed store of 100,000 files, per returned name.
//
//   bench_find [store]   ("store": only the packed-store find)
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/bench_module.h"
#include "filesystem/ifilesystem.h"
#include "qpkwriter.h"
#include "qstdlib/hostfactory.h"
#ifdef QFS_HAVE_PHYSFS
#include <physfs.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kDirectories = 8;
constexpr int kRootFiles = 200;      // per directory, at the top
constexpr int kMaterialQmt = 600;    // per directory, materials/*.qmt
constexpr int kMaterialOther = 200;  // per directory, materials/*.txt
constexpr int kStoreFiles = 100000;
constexpr double kDirectoryGoal = 0.5;  // module time / PhysicsFS time
constexpr double kStoreGoalNs = 200;    // per returned name

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  FILE* f = fopen(p.c_str(), "wb");
  if (f) fclose(f);
}

// Directory d holds the names numbered from d * half of each group on, so each
// name occurs in two neighbouring directories.
void Generate(const fs::path& root) {
  for (int d = 0; d < kDirectories; ++d) {
    const fs::path dir = root / ("dir" + std::to_string(d));
    for (int i = 0; i < kRootFiles; ++i) Touch(dir / ("root" + std::to_string(d * kRootFiles / 2 + i) + ".cfg"));
    for (int i = 0; i < kMaterialQmt; ++i)
      Touch(dir / "materials" / ("m" + std::to_string(d * kMaterialQmt / 2 + i) + ".qmt"));
    for (int i = 0; i < kMaterialOther; ++i)
      Touch(dir / "materials" / ("t" + std::to_string(d * kMaterialOther / 2 + i) + ".txt"));
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nanoseconds of one call of fn (median of rounds, each averaging repeats calls).
double TimeNs(int rounds, int repeats, const std::function<void()>& fn) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) fn();
    samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                      repeats);
  }
  return Median(samples);
}

int FindCount(IFileSystem* vfs, const char* wildcard) {
  int count = 0;
  FsFindHandle_t handle;
  for (const char* n = vfs->FindFirst(wildcard, &handle); n; n = vfs->FindNext(handle)) ++count;
  if (handle != FS_INVALID_FIND_HANDLE) vfs->FindEnd(handle);
  return count;
}

void RunDirectoryFinds(IFileSystem* vfs, const fs::path& root) {
  const int rootNames = FindCount(vfs, "*");
  const int qmtNames = FindCount(vfs, "materials/*.qmt");
  const double vfsRoot = TimeNs(9, 20, [&] { FindCount(vfs, "*"); });
  const double vfsQmt = TimeNs(9, 20, [&] { FindCount(vfs, "materials/*.qmt"); });

  printf("tree: %d directories, %d files each (%d at the top, %d in materials), half shared with a neighbour\n",
         kDirectories, kRootFiles + kMaterialQmt + kMaterialOther, kRootFiles, kMaterialQmt + kMaterialOther);
  printf("%-48s %10s %8s\n", "find", "us/find", "names");
  printf("%-48s %10.1f %8d\n", "module, \"*\"", vfsRoot / 1000, rootNames);
  printf("%-48s %10.1f %8d\n", "module, \"materials/*.qmt\"", vfsQmt / 1000, qmtNames);

#ifdef QFS_HAVE_PHYSFS
  PHYSFS_init(nullptr);
  for (int d = 0; d < kDirectories; ++d) PHYSFS_mount((root / ("dir" + std::to_string(d))).c_str(), nullptr, 1);
  auto physEnumerate = [](const char* dir) {
    char** list = PHYSFS_enumerateFiles(dir);
    int n = 0;
    for (char** p = list; p && *p; ++p) ++n;
    PHYSFS_freeList(list);
    return n;
  };
  const int physRootNames = physEnumerate("");
  const int physMaterialNames = physEnumerate("materials");
  const double physRoot = TimeNs(9, 20, [&] { physEnumerate(""); });
  const double physMaterials = TimeNs(9, 20, [&] { physEnumerate("materials"); });
  PHYSFS_deinit();
  printf("%-48s %10.1f %8d\n", "PhysicsFS, enumerate \"\"", physRoot / 1000, physRootNames);
  printf("%-48s %10.1f %8d\n", "PhysicsFS, enumerate \"materials\"", physMaterials / 1000, physMaterialNames);
  printf("ratio module / PhysicsFS, \"*\":               %5.2f  (goal <= %.1f) %s\n", vfsRoot / physRoot,
         kDirectoryGoal, vfsRoot / physRoot <= kDirectoryGoal ? "met" : "NOT MET");
  printf("ratio module / PhysicsFS, \"materials/*.qmt\": %5.2f  (goal <= %.1f) %s\n", vfsQmt / physMaterials,
         kDirectoryGoal, vfsQmt / physMaterials <= kDirectoryGoal ? "met" : "NOT MET");
#else
  printf("PhysicsFS: not built in (install libphysfs-dev); no ratios\n");
#endif

}

}  // namespace

int main(int argc, char** argv) {
  const bool storeOnly = argc > 1 && std::string(argv[1]) == "store";
  const fs::path root = fs::temp_directory_path() / ("qfs_bench_find_" + std::to_string(getpid()));
  fs::create_directories(root);
  if (!storeOnly) Generate(root);

  // The packed store: every file in one directory, so that one find returns all.
  {
    CQpkWriter writer;
    std::string error;
    for (int i = 0; i < kStoreFiles; ++i)
      if (!writer.AddData("data/f" + std::to_string(i) + ".bin", "x", &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    QpkWriterOptions options;
    options.singleFile = true;
    QpkWriteResult result;
    if (!writer.Write((root / "store").string(), options, &result, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  BenchModule bench;
  if (!LoadBenchModule(QFS_MODULE_PATH, true, &bench)) return 1;
  auto* vfs = bench.fs;
  for (int d = 0; d < kDirectories; ++d)
    vfs->InsertSearchPath((root / ("dir" + std::to_string(d))).c_str(), "GAME", PATH_ADD_TO_TAIL);
  vfs->InsertSearchPath((root / "store.qpk").c_str(), "STORE", PATH_ADD_TO_TAIL);
  vfs->SetPathIdRequestOnly("STORE", true);  // left out of the directory finds

  if (!storeOnly) RunDirectoryFinds(vfs, root);

  int storeNames = 0;
  {
    FsFindHandle_t handle;
    for (const char* n = vfs->FindFirstWithPathId("data/*", "STORE", &handle); n; n = vfs->FindNext(handle))
      ++storeNames;
    if (handle != FS_INVALID_FIND_HANDLE) vfs->FindEnd(handle);
  }
  const double storeFind = TimeNs(9, 1, [&] {
    FsFindHandle_t handle;
    for (const char* n = vfs->FindFirstWithPathId("data/*", "STORE", &handle); n; n = vfs->FindNext(handle)) {
    }
    if (handle != FS_INVALID_FIND_HANDLE) vfs->FindEnd(handle);
  });

  const double perName = storeNames ? storeFind / storeNames : 0;
  printf("packed store of %d files, find \"data/*\": %d names, %.1f ms, %.3f us per name  (goal <= %.1f us) %s\n",
         kStoreFiles, storeNames, storeFind / 1e6, perName / 1000, kStoreGoalNs / 1000,
         storeNames == kStoreFiles && perName <= kStoreGoalNs ? "met" : "NOT MET");

  vfs->Terminate();
  vfs->DisconnectFromHost();
  dlclose(bench.handle);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
