// Key-values loading and in-memory files, measured side by side in one run:
//
// - parsing a 10 MiB key-values text of generated material files (many small
//   blocks, a few conditionals and comments) into one tree: MB/s;
// - filling the same materials from pre-parsed caches (every material a cached
//   file) against parsing them: the speed-up;
// - open + read 4 KiB + close of in-memory files through the module against loose
//   files of one directory search path (page cache warm).
//
// Figures are medians of interleaved rounds, with the heap kept warm between them.
//
// usage: bench_keyvalues [MiB of text (10)] [rounds (9)]
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bench_module.h"
#include "filesystem/ifilesystem.h"
#include "filesystem/memoryfilebacking.h"
#include "keyvalues/preparsedcache.h"
#include "kvcachewriter.h"
#include "qstdlib/hostfactory.h"
#include "qstdlib/ikeyvaluessystem.h"
#include "rung1/filenamehandletable.h"
#include "rung1/keyvalues.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's samples in round order. An even count gives
// the upper of the two middle values (index 2 of 4), and an empty vector is not allowed; main
// keeps rounds at 1 or more for that reason.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times one call on the steady clock. Anything that should stay out of a figure has to sit outside
// the callable.
double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One material file as artists write them: a shader name, a dozen parameters of
// mixed types, sometimes a proxy block, a conditional or a comment.
std::string Material(std::mt19937& rng, int index) {
  static const char* shaders[] = {"LightmappedGeneric", "VertexLitGeneric", "UnlitGeneric", "WorldVertexTransition",
                                  "Refract", "Water"};
  // The literal bounds in pick(8) and pick(6) below are the lengths of these two tables, so a
  // change to either table needs the matching bound changed too.
  static const char* surfaces[] = {"concrete", "metal", "wood", "glass", "dirt", "tile", "brick", "plaster"};
  // Returns 0 to n - 1 and advances the shared generator, so adding or removing a call changes
  // every material generated afterwards.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* surface = surfaces[pick(8)];
  std::string m;
  m += "\"";
  m += shaders[pick(6)];
  m += "\"\n{\n";
  // The index makes each material's text differ: surface "metal" and index 7 give
  // "metal/metal_wall7".
  m += "\t\"$basetexture\" \"" + std::string(surface) + "/" + surface + "_wall" + std::to_string(index) + "\"\n";
  m += "\t\"$surfaceprop\" \"" + std::string(surface) + "\"\n";
  if (pick(2)) m += "\t\"$bumpmap\" \"" + std::string(surface) + "/" + surface + std::to_string(index) + "_normal\"\n";
  m += "\t\"$detailscale\" \"" + std::to_string(pick(8) + 1) + "." + std::to_string(pick(100)) + "\"\n";
  m += "\t\"$envmap\" \"env_cubemap\"\n";
  // to_string writes six decimals, so 0.3 becomes "0.300000" and the first three characters leave
  // "0.3".
  m += "\t\"$envmaptint\" \"[" + std::to_string(pick(10) / 10.0).substr(0, 3) + " .5 .5]\"\n";
  m += "\t\"$translucent\" \"" + std::to_string(pick(2)) + "\"\n";
  m += "\t\"$selfillum\" \"0\"\n";
  m += "\t\"%keywords\" \"urban," + std::string(surface) + "\"\n";
  if (pick(4) == 0) m += "\t// tuned for the night maps\n";
  if (pick(5) == 0) m += "\t\"$nodiffusebumplighting\" \"1\" [$X360]\n";
  m += "\t\"$color\" \"{" + std::to_string(pick(256)) + " " + std::to_string(pick(256)) + " 255}\"\n";
  // About one material in three gets this nested block. It adds four keys: the outer block, the
  // inner block and its two values.
  if (pick(3) == 0) {
    m += "\t\"Proxies\"\n\t{\n\t\t\"AnimatedTexture\"\n\t\t{\n";
    m += "\t\t\t\"animatedtexturevar\" \"$basetexture\"\n";
    m += "\t\t\t\"animatedtextureframerate\" \"" + std::to_string(pick(30) + 1) + "\"\n";
    m += "\t\t}\n\t}\n";
  }
  m += "}\n";
  return m;
}

// Loops along the siblings and recurses into children, so stack depth follows the nesting and not
// the number of materials. The starting node counts as well: a lone block with three plain values
// gives 4, and null gives 0.
int CountKeys(const KeyValues* key) {
  int n = 0;
  for (; key; key = key->GetNextKey()) n += 1 + CountKeys(key->GetFirstSubKey());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // A warm heap, as in a running host: freed trees stay with the process, so the
  // rounds measure the loaders rather than the kernel's first touch of pages.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  // Text that is not a number reads as 0 and is raised to the minimum of 1, here and for rounds.
  const double mib = argc > 1 ? std::max(1.0, atof(argv[1])) : 10.0;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 9;

  // --- Text and caches ---
  std::mt19937 rng(20261224);
  std::vector<std::string> materials;
  std::string text;
  // Whole materials are added until the target is reached, so the text ends slightly over it and
  // never inside a block. The vector and the text hold the same materials in the same order, which
  // is what makes the key counts comparable later.
  while (text.size() < static_cast<size_t>(mib * 1048576.0)) {
    materials.push_back(Material(rng, static_cast<int>(materials.size())));
    text += materials.back();
  }

  std::vector<std::unique_ptr<CKeyValuesCacheWriter>> writers(1);
  writers[0] = std::make_unique<CKeyValuesCacheWriter>();
  std::vector<std::string> names;
  int textKeys = 0;
  for (size_t i = 0; i < materials.size(); ++i) {
    KeyValues* root = KeyValues::Create("");
    root->ParseText("material", materials[i].c_str(), nullptr, nullptr);
    textKeys += CountKeys(root);
    names.push_back("materials/generated/m" + std::to_string(i) + ".qmt");
    // A writer that refuses a file is left as it is, and a new one takes that same file. The tree
    // is deleted at the end of this pass while Build runs only after the loop, so AddFile must
    // take what it needs from the tree now.
    if (!writers.back()->AddFile(names.back(), root)) {
      writers.push_back(std::make_unique<CKeyValuesCacheWriter>());
      writers.back()->AddFile(names.back(), root);
    }
    root->DeleteNode();
  }
  // One table serves all the caches, so a handle looked up by name below can be tried against each
  // of them.
  CFileNameHandleTable fileNames;
  std::vector<std::unique_ptr<CPreparsedKeyValuesCache>> caches;
  std::vector<std::pair<const CPreparsedKeyValuesCache*, FsFileNameHandle_t>> cached;
  for (const auto& writer : writers) {
    const std::vector<uint8_t> bytes = writer->Build();
    caches.push_back(std::make_unique<CPreparsedKeyValuesCache>());
    if (!caches.back()->Load(bytes.data(), bytes.size(), fileNames, "bench")) return 1;
  }
  // Finding the cache that holds each material is done once here, so the timed fill pays neither
  // for the name lookup nor for the search.
  for (const std::string& name : names) {
    const FsFileNameHandle_t handle = fileNames.FindFileName(name.c_str());
    const CPreparsedKeyValuesCache* holder = nullptr;
    for (const auto& cache : caches)
      if (cache->HasFile(handle)) holder = cache.get();
    if (!holder) return 1;
    cached.emplace_back(holder, handle);
  }

  const int32_t emptyName = KeyValuesSystem()->SymbolForKeyName("", true);
  std::vector<double> parseTimes, fillTimes;
  int parsedKeys = 0, filledKeys = 0;
  // With 9 rounds the loop runs 10 times and keeps 9 samples of each kind.
  for (int r = 0; r < rounds + 1; ++r) {  // the first round warms up
    KeyValues* root = KeyValues::Create("bench");
    // Creating, counting and deleting the tree stay outside the timed call, so the figure is
    // ParseText alone.
    const double parse = Seconds([&] { root->ParseText("bench.txt", text.c_str(), nullptr, nullptr); });
    parsedKeys = CountKeys(root);
    root->DeleteNode();
    std::vector<KeyValues*> nodes(cached.size());
    // The node array is sized beforehand, but creating each node is timed because a load needs one
    // for every file.
    const double fill = Seconds([&] {
      for (size_t i = 0; i < cached.size(); ++i) {
        // As the module's tree loads from a cache: a new node named "".
        nodes[i] = KeyValues::CreateWithSymbol(emptyName);
        cached[i].first->Fill(nodes[i], cached[i].second);
      }
    });
    filledKeys = 0;
    for (KeyValues* node : nodes) {
      filledKeys += CountKeys(node);
      node->DeleteNode();
    }
    if (r > 0) {
      parseTimes.push_back(parse);
      fillTimes.push_back(fill);
    }
  }
  // Equal key counts show that both ways built the same amount of tree; otherwise the speed-up
  // would compare unequal work. The counts are those of the last round.
  if (parsedKeys != filledKeys) {
    fprintf(stderr, "the cache holds %d keys, the text %d\n", filledKeys, parsedKeys);
    return 1;
  }
  const double tParse = Median(parseTimes), tFill = Median(fillTimes);
  printf("key values: %zu materials, %.1f MiB of text, %d keys (%d cache files), median of %d rounds\n",
         materials.size(), static_cast<double>(text.size()) / 1048576.0, parsedKeys, static_cast<int>(caches.size()),
         rounds);
  // The rate uses decimal megabytes although the text size is printed in MiB: 10 MiB parsed in 50
  // ms is 10.49 MB / 0.05 s, or about 210 MB/s.
  printf("  parse text                 %8.1f ms  %7.1f MB/s  (goal >= 150 MB/s)\n", tParse * 1e3,
         static_cast<double>(text.size()) / 1e6 / tParse);
  printf("  fill from caches           %8.1f ms  %7.1f x faster than parsing  (goal >= 5x)\n", tFill * 1e3,
         tParse / tFill);
  (void)textKeys;

  // --- In-memory files against loose files ---
  BenchModule bench;
  if (!LoadBenchModule(QFS_MODULE_PATH, false, &bench)) return 1;
  auto* fs = bench.fs;
  const char* tmp = getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/qfsKvBench.XXXXXX";
  // mkdtemp replaces the X characters in place, so root holds the real directory name from here
  // on.
  if (!mkdtemp(root.data())) return 1;
  constexpr int kFiles = 2000;
  constexpr int kBytes = 4096;
  std::filesystem::create_directories(root + "/loose");
  std::vector<std::string> looseNames, memoryNames;
  std::vector<CMemoryFileBacking*> backings;
  std::string bytes(kBytes, 'x');
  for (int i = 0; i < kFiles; ++i) {
    looseNames.push_back("loose/f" + std::to_string(i) + ".bin");
    FILE* f = fopen((root + "/" + looseNames.back()).c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    memoryNames.push_back("memory/f" + std::to_string(i) + ".bin");
    auto* backing = new CMemoryFileBacking(fs, memoryNames.back().c_str());
    // The buffer comes from the file system's own allocator and is handed to the backing by
    // SetData; nothing here frees it afterwards.
    void* data = fs->AllocAlignedReadBuffer(nullptr, kBytes, 0);
    memcpy(data, bytes.data(), kBytes);
    backing->SetData(data, kBytes);
    fs->EnterMemoryFile(backing, nullptr);
    backings.push_back(backing);
  }
  // No "memory" directory is ever created under this root, so those names can be opened only
  // through the entered backings.
  fs->InsertSearchPath(root.c_str(), "GAME", PATH_ADD_TO_TAIL);

  // Per-file loads through the module: a cache of the first materials (as many as
  // one cache file holds) against the same files read and parsed from disk.
  CKeyValuesCacheWriter moduleWriter;
  std::vector<std::string> moduleNames;
  for (size_t i = 0; i < materials.size(); ++i) {
    KeyValues* parsed = KeyValues::Create("");
    parsed->ParseText("material", materials[i].c_str(), nullptr, nullptr);
    const bool added = moduleWriter.AddFile(names[i], parsed);
    parsed->DeleteNode();
    // Stops at the first refused file instead of starting another writer, since a single cache
    // file is registered below. The loose copy is written only after a successful add, so both
    // sources cover the same names.
    if (!added) break;
    moduleNames.push_back(names[i]);
    const std::string path = root + "/" + names[i];
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(materials[i].data(), 1, materials[i].size(), f);
    fclose(f);
  }
  {
    const std::vector<uint8_t> cacheBytes = moduleWriter.Build();
    FILE* f = fopen((root + "/materials.kvc").c_str(), "wb");
    fwrite(cacheBytes.data(), 1, cacheBytes.size(), f);
    fclose(f);
  }
  // The cache file is complete and closed by now, and it is named before LoadPackPreloads runs.
  fs->SetPreparsedCacheFile(0, (root + "/materials.kvc").c_str());
  fs->LoadPackPreloads();
  // Type 0 is the one given the cache file above, while type 1 has none and stands for reading and
  // parsing. Deleting the tree is part of the timed work on both sides.
  auto loadAll = [&](int type) {
    for (const std::string& name : moduleNames) {
      KeyValues* tree = fs->LoadKeyValuesTree(type, name.c_str(), "GAME");
      tree->DeleteNode();
    }
  };
  // One untimed pass of each type, so that first-use costs stay out of the samples.
  loadAll(0);
  loadAll(1);
  std::vector<double> fromFiles, fromCache;
  for (int r = 0; r < rounds; ++r) {
    fromFiles.push_back(Seconds([&] { loadAll(1); }) / static_cast<double>(moduleNames.size()));
    fromCache.push_back(Seconds([&] { loadAll(0); }) / static_cast<double>(moduleNames.size()));
  }
  const double tFiles = Median(fromFiles), tCache = Median(fromCache);
  printf("  per file through the module (%zu materials, LoadKeyValuesTree):\n", moduleNames.size());
  printf("    read and parse the file  %7.2f us\n", tFiles * 1e6);
  printf("    from the cache           %7.2f us  %5.1f x faster\n", tCache * 1e6, tFiles / tCache);
  std::vector<char> buffer(kBytes);
  long sink = 0;
  auto readAll = [&](const std::vector<std::string>& list) {
    for (const std::string& name : list) {
      FsFileHandle_t file = fs->Open(name.c_str(), "rb", "GAME");
      sink += fs->Read(buffer.data(), kBytes, file);
      fs->Close(file);
    }
  };
  readAll(looseNames);
  readAll(memoryNames);
  // The two warm-up passes must add up to 2 x 2000 x 4096 = 16,384,000 bytes. Later rounds keep
  // adding to sink, but only this total is checked.
  if (sink != 2L * kFiles * kBytes) {
    fprintf(stderr, "reads came back short\n");
    return 1;
  }
  std::vector<double> looseTimes, memoryTimes;
  // Both lists are read in every round, so a drift in machine speed affects them alike; dividing
  // by kFiles gives seconds per file.
  for (int r = 0; r < rounds; ++r) {
    looseTimes.push_back(Seconds([&] { readAll(looseNames); }) / kFiles);
    memoryTimes.push_back(Seconds([&] { readAll(memoryNames); }) / kFiles);
  }
  const double tLoose = Median(looseTimes), tMemory = Median(memoryTimes);
  printf("in-memory files: %d files of 4 KiB, open + read + close, median of %d rounds\n", kFiles, rounds);
  printf("  loose file, one search path %7.2f us\n", tLoose * 1e6);
  // Here a lower ratio is better, unlike the speed-ups above: 0.6 us against 3 us prints 0.20x.
  printf("  memory file                 %7.2f us  %5.2fx of loose  (goal <= 0.30x)\n", tMemory * 1e6,
         tMemory / tLoose);

  // Each backing was built with the fs pointer, so it is taken out and released while the module
  // is still started.
  for (CMemoryFileBacking* backing : backings) {
    fs->RemoveMemoryFile(backing);
    backing->Release();
  }
  // Undoes LoadBenchModule's StartUp and ConnectToHost in reverse order.
  fs->Terminate();
  fs->DisconnectFromHost();
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  std::filesystem::remove_all(root, ec);
  return 0;
}
