// The open path side by side: raw POSIX calls, PhysicsFS (a peer) and this
// module on the same files, every case once per round over 9 interleaved rounds.
// Within a round a case times its sides back to back, so a ratio is taken between
// figures measured moments apart: the printed times are each side's median round,
// the ratios the median of the rounds' own ratios (a shared machine drifts by more
// between rounds than between neighbouring timings).
//
// Loose files: 8 directories of 4 KiB files (the same names in no two of them),
// read as open + read 4 KiB + close, the page cache warm and every name spelled as
// on disk (the content root is lower case, as the module keeps directory texts):
//   one directory, hit     raw open of the file      | PhysicsFS, one directory mounted | path ID "ONE"
//   8 directories, hit     raw open of the file      | PhysicsFS, all 8 mounted        | path ID "GAME",
//   in the last            (one direct open)                                           | hit in the 8th
//   miss in all 8          raw failed open           | PhysicsFS, all 8                | "GAME", found nowhere
//   4 threads, one         raw, 4 threads            | -                               | "ONE", 4 threads
//   directory hit
// Packs:
//   packed store, 16 KiB   pread of the bytes from the archive (descriptor kept open) | - | Open + Read 16 KiB
//   at random                                                                          |   | + Close
//   stored zip, 4 KiB      pread of the bytes from the zip  | PhysicsFS, the zip mounted | Open + Read + Close
//
//   bench_openpath [files per directory (1000)]
//   bench_openpath --syscalls CASE COUNT [THREADS]   runs one case COUNT times after a
//                                           warm-up (scripts/bench.sh counts its system calls)
//     CASE: raw-hit, raw-miss, module-one-hit, module-last-hit, module-miss, module-store, and with
//           PhysicsFS peer-one-hit, peer-last-hit, peer-miss
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_module.h"
#include "filesystem/ifilesystem.h"
#include "packs/packedstore.h"
#include "qpkwriter.h"
#include "qstdlib/hostfactory.h"
#include "rung1/checksum_crc.h"
#include "stdio/filesystem_stdio.h"
#ifdef QFS_HAVE_PHYSFS
#include <physfs.h>
#endif

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDirectories = 8;
constexpr int kRounds = 9;
constexpr size_t kLooseSize = 4096;
constexpr uint32_t kStoreRead = 16 * 1024;
constexpr int kStoreFiles = 8000;
constexpr int kZipEntries = 20000;

struct Loose {
  fs::path root;
  std::vector<std::string> firstNames;  // relative; only in directory 0
  std::vector<std::string> lastNames;   // only in directory 7
  std::vector<std::string> missNames;   // nowhere
  std::string Dir(int d) const { return (root / ("dir" + std::to_string(d))).string() + "/"; }
};

void WriteFile(const fs::path& p, const char* bytes, size_t size) {
  FILE* f = fopen(p.c_str(), "wb");
  if (!f || fwrite(bytes, 1, size, f) != size || fclose(f) != 0) {
    perror(p.c_str());
    exit(1);
  }
}

Loose MakeLoose(const fs::path& root, int filesPerDirectory) {
  Loose c;
  c.root = root;
  std::vector<char> bytes(kLooseSize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  for (int d = 0; d < kDirectories; ++d) {
    for (int i = 0; i < filesPerDirectory; ++i) {
      const std::string rel = "materials/set" + std::to_string(i % 16) + "/d" + std::to_string(d) + "_f" +
                              std::to_string(i) + ".qmt";
      const fs::path p = root / ("dir" + std::to_string(d)) / rel;
      fs::create_directories(p.parent_path());
      WriteFile(p, bytes.data(), bytes.size());
      if (d == 0) {
        c.firstNames.push_back(rel);
        c.missNames.push_back("materials/set" + std::to_string(i % 16) + "/missing" + std::to_string(i) + ".qmt");
      }
      if (d == kDirectories - 1) c.lastNames.push_back(rel);
    }
  }
  // A scattered order, as a map load visits files.
  std::mt19937 rng(12345);
  for (auto* v : {&c.firstNames, &c.lastNames, &c.missNames}) std::shuffle(v->begin(), v->end(), rng);
  return c;
}

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

struct ZipItem {
  std::string name;
  uint32_t dataOffset;
};

// A stored zip of 4 KiB entries.
std::vector<ZipItem> WriteZip(const std::string& path, int count) {
  std::vector<ZipItem> items;
  std::string central, all;
  std::string data(kLooseSize, '\0');
  for (int i = 0; i < count; ++i) {
    char name[64];
    snprintf(name, sizeof(name), "zdir%02d/file%05d.bin", i % 64, i);
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>(j * 131 + static_cast<size_t>(i));
    const uint32_t crc = CRC32_ProcessSingleBuffer(data.data(), data.size());
    const uint32_t offset = static_cast<uint32_t>(all.size());
    const uint16_t nameLength = static_cast<uint16_t>(strlen(name));
    Put32(all, 0x04034B50);
    for (uint32_t v : {10u, 0u, 0u, 0u, 0x21u}) Put16(all, v);
    for (uint32_t v : {crc, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size())}) Put32(all, v);
    Put16(all, nameLength);
    Put16(all, 0);
    all += name;
    items.push_back({name, static_cast<uint32_t>(all.size())});
    all += data;
    Put32(central, 0x02014B50);
    for (uint32_t v : {20u, 10u, 0u, 0u, 0u, 0x21u}) Put16(central, v);
    for (uint32_t v : {crc, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size())}) Put32(central, v);
    for (uint32_t v : {static_cast<uint32_t>(nameLength), 0u, 0u, 0u, 0u}) Put16(central, v);
    Put32(central, 0);
    Put32(central, offset);
    central += name;
  }
  const uint32_t centralOffset = static_cast<uint32_t>(all.size());
  all += central;
  Put32(all, 0x06054B50);
  for (uint32_t v : {0u, 0u, static_cast<uint32_t>(count), static_cast<uint32_t>(count)}) Put16(all, v);
  Put32(all, static_cast<uint32_t>(central.size()));
  Put32(all, centralOffset);
  Put16(all, 0);
  WriteFile(path, all.data(), all.size());
  return items;
}

struct StoreItem {
  std::string name;
  int archive;
  uint32_t offset;
};

std::string StoreName(int i) {
  char name[64];
  snprintf(name, sizeof(name), "textures/set%03d/tex%06d.qtx", i % 200, i);
  return name;
}

void BuildStore(const std::string& base, int files) {
  CQpkWriter writer;
  std::string error;
  std::mt19937 rng(777);
  std::uniform_int_distribution<uint32_t> size(kStoreRead, kStoreRead + 4096);
  std::string bytes(64 * 1024 + 128, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  for (int i = 0; i < files; ++i) {
    if (!writer.AddData(StoreName(i), bytes.substr(static_cast<size_t>(i) % 97, size(rng)), &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
  }
  QpkWriterOptions options;
  QpkWriteResult result;
  if (!writer.Write(base, options, &result, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    exit(1);
  }
}

// Runs op over names split among `threads` threads, `passes` times; returns the
// wall time per operation in nanoseconds (for several threads: inverse throughput).
// Threads are timed as a game's long-lived I/O threads run: each first makes one
// untimed operation (its thread's first call pays one-off set-up on either side),
// then all start together; the time runs from that start to the last one's end.
double Time(const std::vector<std::string>& names, int threads, int passes,
            const std::function<void(const std::string&)>& op) {
  if (threads == 1) {
    const auto start = Clock::now();
    for (int p = 0; p < passes; ++p)
      for (const std::string& n : names) op(n);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ns / (static_cast<double>(names.size()) * passes);
  }
  Clock::time_point start;
  std::barrier ready(threads, [&]() noexcept { start = Clock::now(); });
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      op(names[static_cast<size_t>(t) % names.size()]);
      ready.arrive_and_wait();
      for (int p = 0; p < passes; ++p)
        for (size_t i = static_cast<size_t>(t); i < names.size(); i += static_cast<size_t>(threads)) op(names[i]);
    });
  }
  for (std::thread& th : pool) th.join();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / (static_cast<double>(names.size()) * passes);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

thread_local char t_buffer[64 * 1024];
// Per thread: a sink shared by the 4-thread cases would bounce its cache line between
// cores on every operation and bill that to whichever case runs.
thread_local volatile long g_sink = 0;

// Raw code joins its directory and the name in a buffer of its own, as any C
// program does (building the directory text on every call would bill the raw case
// for the benchmark's own string work).
void RawRead(const std::string& dir, const std::string& name) {
  char path[4096];
  if (dir.size() + name.size() >= sizeof(path)) return;
  memcpy(path, dir.data(), dir.size());
  memcpy(path + dir.size(), name.c_str(), name.size() + 1);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    g_sink = g_sink + 1;
    return;
  }
  g_sink = g_sink + read(fd, t_buffer, kLooseSize);
  close(fd);
}

struct Case {
  explicit Case(const char* t) : title(t) {}
  const char* title;
  double raw = 0, peer = 0, module = 0;        // median round of each side
  double moduleRaw = 0, modulePeer = 0;        // median of the rounds' ratios
  std::vector<double> rawR, peerR, moduleR;    // one figure a round
  // The case's sides, timed back to back in a round (each appends to its vector),
  // after an untimed pass of raw code and the module over the same names, so that
  // whichever side goes first finds the kernel's caches as warm as the others do.
  std::vector<std::function<void()>> sides;
  std::function<void()> warm;

  void Summarise() {
    raw = Median(rawR);
    peer = Median(peerR);
    module = Median(moduleR);
    std::vector<double> r, p;
    for (size_t i = 0; i < moduleR.size(); ++i) {
      if (i < rawR.size() && rawR[i] > 0) r.push_back(moduleR[i] / rawR[i]);
      if (i < peerR.size() && peerR[i] > 0) p.push_back(moduleR[i] / peerR[i]);
    }
    moduleRaw = Median(r);
    modulePeer = Median(p);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool syscallMode = argc > 3 && strcmp(argv[1], "--syscalls") == 0;
  const int filesPerDirectory = syscallMode ? 200 : (argc > 1 ? std::max(16, atoi(argv[1])) : 1000);
  const fs::path root = fs::temp_directory_path() / ("qfs_openpath_" + std::to_string(getpid()));
  fs::remove_all(root);
  const Loose loose = MakeLoose(root, filesPerDirectory);

  // The module as a host loads it; the static copy of the core below only
  // reads the packed store's directory for the raw baseline.
  BenchModule bench;
  if (!LoadBenchModule(QFS_MODULE_PATH, false, &bench)) return 1;
  IFileSystem& vfs = *bench.fs;
  // "ONE" first, so that the "GAME" walks pass over one entry of another path ID.
  vfs.InsertSearchPath(loose.Dir(0).c_str(), "ONE", PATH_ADD_TO_TAIL);
  for (int d = 0; d < kDirectories; ++d) vfs.InsertSearchPath(loose.Dir(d).c_str(), "GAME", PATH_ADD_TO_TAIL);

  auto moduleRead = [&](const char* pathId, size_t bytes) {
    return [&vfs, pathId, bytes](const std::string& name) {
      FsFileHandle_t f = vfs.Open(name.c_str(), "rb", pathId);
      if (!f) {
        g_sink = g_sink + 1;
        return;
      }
      g_sink = g_sink + vfs.Read(t_buffer, static_cast<int>(bytes), f);
      vfs.Close(f);
    };
  };
  const std::string firstDir = loose.Dir(0), lastDir = loose.Dir(kDirectories - 1);
  const auto rawFirst = [&](const std::string& n) { RawRead(firstDir, n); };
  const auto rawLast = [&](const std::string& n) { RawRead(lastDir, n); };
  const auto moduleOne = moduleRead("ONE", kLooseSize);
  const auto moduleGame = moduleRead("GAME", kLooseSize);

  if (syscallMode) {
    const std::string which = argv[2];
    const int count = std::max(1, atoi(argv[3]));
    std::function<void(const std::string&)> op;
    const std::vector<std::string>* names = &loose.firstNames;
    if (which == "raw-hit") op = rawFirst;
    else if (which == "raw-miss") { op = rawFirst; names = &loose.missNames; }
    else if (which == "module-one-hit") op = moduleOne;
    else if (which == "module-last-hit") { op = moduleGame; names = &loose.lastNames; }
    else if (which == "module-miss") { op = moduleGame; names = &loose.missNames; }
    else if (which == "module-store") {
      // A small store (its reads, not its size, are what is counted and profiled).
      const std::string storeBase = (root / "store").string();
      BuildStore(storeBase, 400);
      vfs.InsertSearchPath((storeBase + "_dir.qpk").c_str(), "QPK", PATH_ADD_TO_TAIL);
      static std::vector<std::string> storeNames;
      for (int i = 0; i < 400; ++i) storeNames.push_back(StoreName(i));
      std::shuffle(storeNames.begin(), storeNames.end(), std::mt19937(7));
      op = moduleRead("QPK", kStoreRead);
      names = &storeNames;
    }
#ifdef QFS_HAVE_PHYSFS
    else if (which.rfind("peer-", 0) == 0) {
      PHYSFS_init(argv[0]);
      PHYSFS_permitSymbolicLinks(1);
      const int mounted = which == "peer-one-hit" ? 1 : kDirectories;
      for (int d = 0; d < mounted; ++d) PHYSFS_mount(loose.Dir(d).c_str(), nullptr, 1);
      if (which == "peer-last-hit") names = &loose.lastNames;
      if (which == "peer-miss") names = &loose.missNames;
      op = [](const std::string& name) {
        PHYSFS_File* f = PHYSFS_openRead(name.c_str());
        if (!f) return;
        g_sink = g_sink + PHYSFS_readBytes(f, t_buffer, kLooseSize);
        PHYSFS_close(f);
      };
    }
#endif
    else {
      fprintf(stderr, "unknown case %s\n", which.c_str());
      return 2;
    }
    for (const std::string& n : *names) op(n);  // warm-up: indexes listed, cache warm
    const int threads = argc > 4 ? std::max(1, atoi(argv[4])) : 1;  // for profiling
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = t; i < count; i += threads) op((*names)[static_cast<size_t>(i) % names->size()]);
      });
    }
    for (std::thread& th : pool) th.join();
    vfs.Terminate();
    vfs.DisconnectFromHost();
    fs::remove_all(root);
    return 0;
  }

  // Packs: a packed store and a stored zip in the same temporary directory.
  const std::string storeBase = (root / "store").string();
  BuildStore(storeBase, kStoreFiles);
  const std::string zipPath = (root / "pack.zip").string();
  std::vector<ZipItem> zipItems = WriteZip(zipPath, kZipEntries);
  vfs.InsertSearchPath((storeBase + "_dir.qpk").c_str(), "QPK", PATH_ADD_TO_TAIL);
  if (!vfs.MountZipFile(zipPath.c_str(), "ZIP")) {
    fprintf(stderr, "cannot mount %s\n", zipPath.c_str());
    return 1;
  }
  std::vector<StoreItem> storeItems;
  std::vector<int> archiveFds;
  {
    CFileSystem_Stdio& reader = TheFileSystem();
    reader.StartUp();
    CPackedStore store(storeBase.c_str(), &reader);
    for (int i = 0; i < kStoreFiles; ++i) {
      const PackedStoreFileHandle_t h = store.LookupEntry(StoreName(i).c_str());
      if (h.archiveIndex == -1 || h.size < kStoreRead || h.preloadSize != 0) {
        fprintf(stderr, "unexpected store entry %s\n", StoreName(i).c_str());
        return 1;
      }
      storeItems.push_back({StoreName(i), h.archiveIndex, h.offset});
    }
    for (int a = 0; a <= store.HighestArchiveIndex(); ++a) {
      char name[512];
      store.ComposeArchiveName(a, name, sizeof(name));
      archiveFds.push_back(open(name, O_RDONLY | O_CLOEXEC));
    }
  }
  TheFileSystem().Terminate();
  std::shuffle(storeItems.begin(), storeItems.end(), std::mt19937(7));
  std::shuffle(zipItems.begin(), zipItems.end(), std::mt19937(8));
  std::vector<std::string> storeNames, zipNames;
  for (const StoreItem& it : storeItems) storeNames.push_back(it.name);
  for (const ZipItem& it : zipItems) zipNames.push_back(it.name);
  const int zipFd = open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
  size_t storeNext = 0, zipNext = 0;
  // The raw pack cases read the same bytes in the same order as the module does.
  const auto rawStore = [&](const std::string&) {
    const StoreItem& it = storeItems[storeNext++ % storeItems.size()];
    g_sink = g_sink + pread(archiveFds[static_cast<size_t>(it.archive)], t_buffer, kStoreRead, it.offset);
  };
  const auto rawZip = [&](const std::string&) {
    const ZipItem& it = zipItems[zipNext++ % zipItems.size()];
    g_sink = g_sink + pread(zipFd, t_buffer, kLooseSize, it.dataOffset);
  };
  const auto moduleStore = moduleRead("QPK", kStoreRead);
  const auto moduleZip = moduleRead("ZIP", kLooseSize);

  // Every case must do what it claims before it is timed.
  for (const std::string& n : loose.firstNames) {
    FsFileHandle_t f = vfs.Open(n.c_str(), "rb", "ONE");
    FsFileHandle_t g = vfs.Open(n.c_str(), "rb", "GAME");
    if (!f || !g || vfs.Size(f) != static_cast<int>(kLooseSize)) {
      fprintf(stderr, "module cannot open %s\n", n.c_str());
      return 1;
    }
    vfs.Close(f);
    vfs.Close(g);
  }
  for (const std::string& n : loose.missNames) {
    if (vfs.FileExists(n.c_str(), "GAME")) return 1;
  }

#ifdef QFS_HAVE_PHYSFS
  PHYSFS_init(argv[0]);
  PHYSFS_permitSymbolicLinks(1);  // no symbolic-link checks: the fairer setting for the peer
  const auto mountPeer = [&](int directories, bool zip) {
    char** old = PHYSFS_getSearchPath();
    std::vector<std::string> mounted;
    for (char** p = old; *p; ++p) mounted.push_back(*p);
    PHYSFS_freeList(old);
    for (const std::string& m : mounted) PHYSFS_unmount(m.c_str());
    for (int d = 0; d < directories; ++d) PHYSFS_mount(loose.Dir(d).c_str(), nullptr, 1);
    if (zip) PHYSFS_mount(zipPath.c_str(), nullptr, 1);
  };
  const auto peerRead = [](size_t bytes) {
    return [bytes](const std::string& name) {
      PHYSFS_File* f = PHYSFS_openRead(name.c_str());
      if (!f) {
        g_sink = g_sink + 1;
        return;
      }
      g_sink = g_sink + PHYSFS_readBytes(f, t_buffer, bytes);
      PHYSFS_close(f);
    };
  };
  const auto peerLoose = peerRead(kLooseSize);
  const bool havePeer = true;
#else
  const bool havePeer = false;
#endif

  // Warm-up: page cache and indexes.
  for (auto* names : {&loose.firstNames, &loose.lastNames, &loose.missNames}) {
    Time(*names, 1, 1, rawFirst);
    Time(*names, 1, 1, rawLast);
    Time(*names, 1, 1, moduleOne);
    Time(*names, 1, 1, moduleGame);
  }
  Time(storeNames, 1, 1, moduleStore);
  Time(storeNames, 1, 1, rawStore);
  Time(zipNames, 1, 1, moduleZip);
  Time(zipNames, 1, 1, rawZip);

  Case oneHit("one directory, hit"), lastHit("8 directories, hit in the last"), miss("8 directories, miss in all"),
      threads1("one directory hit, 1 thread"), threads4("one directory hit, 4 threads"),
      store("packed store, 16 KiB at random"), zip("stored zip, 4 KiB at random");
  // The cases of a round run in an order that turns from round to round, so that no
  // case always follows the same one (a case after a pack case, say, finds colder
  // caches); the sides of a case turn too, so that no side always goes first.
  const int passes = 2;
  // A case's raw and module sides, and its warm-up pass of both.
  const auto setUp = [](Case& c, const std::vector<std::string>& names, int threads, int passCount, const auto& raw,
                        const auto& module) {
    c.sides = {[&c, &names, threads, passCount, &raw] { c.rawR.push_back(Time(names, threads, passCount, raw)); },
               [&c, &names, threads, passCount, &module] {
                 c.moduleR.push_back(Time(names, threads, passCount, module));
               }};
    c.warm = [&names, &raw, &module] {
      Time(names, 1, 1, raw);
      Time(names, 1, 1, module);
    };
  };
  setUp(oneHit, loose.firstNames, 1, passes, rawFirst, moduleOne);
  setUp(lastHit, loose.lastNames, 1, passes, rawLast, moduleGame);
  setUp(miss, loose.missNames, 1, passes, rawFirst, moduleGame);
  setUp(threads4, loose.firstNames, 4, passes, rawFirst, moduleOne);
  setUp(store, storeNames, 1, 1, rawStore, moduleStore);
  setUp(zip, zipNames, 1, 1, rawZip, moduleZip);
#ifdef QFS_HAVE_PHYSFS
  // The peer's side, with what it mounts: the one-directory cases that directory
  // alone, the others all 8 and the zip.
  const auto addPeer = [&](Case& c, const std::vector<std::string>& names, int threads, int passCount, bool all) {
    c.sides.push_back([&, threads, passCount, all] {
      mountPeer(all ? kDirectories : 1, all);
      c.peerR.push_back(Time(names, threads, passCount, peerLoose));
    });
  };
  addPeer(oneHit, loose.firstNames, 1, passes, false);
  addPeer(threads4, loose.firstNames, 4, passes, false);
  addPeer(lastHit, loose.lastNames, 1, passes, true);
  addPeer(miss, loose.missNames, 1, passes, true);
  addPeer(zip, zipNames, 1, 1, true);
#endif
  Case* const timed[] = {&oneHit, &lastHit, &miss, &threads4, &store, &zip};
  const size_t cases = std::size(timed);
  for (int r = 0; r < kRounds; ++r) {
    for (size_t i = 0; i < cases; ++i) {
      Case& c = *timed[(i + static_cast<size_t>(r)) % cases];
      c.warm();
      for (size_t s = 0; s < c.sides.size(); ++s) c.sides[(s + static_cast<size_t>(r)) % c.sides.size()]();
    }
  }
  for (Case* c : timed) c->Summarise();
  threads1 = oneHit;
  threads1.title = "one directory hit, 1 thread";

  printf("%d files of 4 KiB in each of %d directories under %s; %d stored zip entries of 4 KiB;\n",
         filesPerDirectory, kDirectories, root.c_str(), kZipEntries);
  printf("a packed store of %d files of 16-20 KiB. Median of %d interleaved rounds, ns per operation\n", kStoreFiles,
         kRounds);
  printf("(open + read + close; 4 threads: wall time per operation); a ratio is the median of the\n");
  printf("rounds' ratios, each between sides timed back to back.\n\n");
  printf("%-34s %9s %10s %9s %9s %9s\n", "case", "raw", "PhysicsFS", "module", "mod/raw", "mod/peer");
  for (const Case* c : {&oneHit, &lastHit, &miss, &threads1, &threads4, &store, &zip}) {
    char peer[32] = "-", ratioPeer[32] = "-";
    if (havePeer && c->peer > 0) {
      snprintf(peer, sizeof(peer), "%.0f", c->peer);
      snprintf(ratioPeer, sizeof(ratioPeer), "%.2fx", c->modulePeer);
    }
    printf("%-34s %9.0f %10s %9.0f %8.2fx %9s\n", c->title, c->raw, peer, c->module, c->moduleRaw, ratioPeer);
  }

  printf("\ngoals\n");
  const auto goal = [](const char* what, double value, double limit) {
    printf("  %-52s %6.2fx  (goal <= %.2fx)  %s\n", what, value, limit, value <= limit ? "met" : "NOT MET");
  };
  goal("one directory hit / raw", oneHit.moduleRaw, 1.10);
  if (havePeer) goal("one directory hit / PhysicsFS", oneHit.modulePeer, 0.95);
  goal("hit in the last of 8 / one raw direct hit", lastHit.moduleRaw, 1.30);
  if (havePeer) goal("hit in the last of 8 / PhysicsFS", lastHit.modulePeer, 0.25);
  goal("packed store / pread", store.moduleRaw, 1.20);
  goal("4 threads: module / raw (time per operation)", threads4.moduleRaw, 1.10);
  if (!havePeer) printf("  PhysicsFS not installed (libphysfs-dev): peer figures skipped\n");

#ifdef QFS_HAVE_PHYSFS
  PHYSFS_deinit();
#endif
  for (int fd : archiveFds) close(fd);
  close(zipFd);
  vfs.Terminate();
  vfs.DisconnectFromHost();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
