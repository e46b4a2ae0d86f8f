// Packed-store reads against raw pread of the same archive bytes.
//
// Builds a store of N files (default 100,000) of 1-64 KiB in 1,000 directories
// over archives of 256 MiB,
// warms the page cache, then measures with 1 and 4 threads:
//   lookup      LookupEntry of present names, in random order
//   store read  LookupEntry + ReadEntry of the first 16 KiB (less for smaller files)
//   fs read     Open + Read 16 KiB + Close through the file system, the store
//               mounted as a search path
//   raw pread   pread of the same bytes from the archive, descriptors kept open
//   lookup+pread  LookupEntry, then that pread: a store read without the read cache
// each in archive order (the order of a directory listing) and in random order.
//
//   bench_qpk [files] [--keep DIR]   (--keep: build or reuse the store in DIR)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "packs/packedstore.h"
#include "qpkwriter.h"
#include "stdio/filesystem_stdio.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kReadSize = 16 * 1024;

struct Item {
  std::string name;
  int archive;
  uint32_t offset;
  uint32_t bytes;  // bytes read: min(16 KiB, size)
};

std::string NameOf(int i) {
  char name[64];
  snprintf(name, sizeof(name), "materials/set%03d/tex%06d.qmt", i % 1000, i);
  return name;
}

bool BuildStore(const std::string& base, int files) {
  CQpkWriter writer;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<uint32_t> size(1024, 64 * 1024);
  std::string error;
  std::string bytes(64 * 1024 + 128, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  for (int i = 0; i < files; ++i) {
    const uint32_t n = size(rng);
    if (!writer.AddData(NameOf(i), bytes.substr(static_cast<size_t>(i) % 97, n), &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  QpkWriterOptions options;
  options.maxArchiveSize = 256ull << 20;
  QpkWriteResult result;
  if (!writer.Write(base, options, &result, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  printf("store: %llu files, %.0f MiB in %zu archives\n", static_cast<unsigned long long>(result.fileCount),
         static_cast<double>(result.dataBytes) / (1 << 20), result.archives.size());
  return true;
}

// Runs body(thread, index) over items split among the threads; ns per item.
double Measure(int threads, size_t count, const std::function<void(int, size_t)>& body) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const size_t from = count * static_cast<size_t>(t) / static_cast<size_t>(threads);
      const size_t to = count * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
      for (size_t i = from; i < to; ++i) body(t, i);
    });
  for (std::thread& t : pool) t.join();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / static_cast<double>(count) * threads;  // per item and thread: latency
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep" && i + 1 < argc)
      keep = argv[++i];
    else
      files = atoi(argv[i]);
  }
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("qfs_bench_qpk_" + std::to_string(getpid())) : fs::path(keep);
  fs::create_directories(dir);
  const std::string base = (dir / "bench").string();
  if (!fs::exists(base + "_dir.qpk") && !BuildStore(base, files)) return 1;

  CFileSystem_Stdio& fileSystem = TheFileSystem();
  fileSystem.StartUp();
  // Outside pure-server mode a host turns file tracking off; its cost is bench_tracker's.
  fileSystem.EnableWhitelistFileTracking(false, false, false);
  CPackedStore store(base.c_str(), &fileSystem);
  if (store.IsEmpty()) {
    fprintf(stderr, "cannot open %s\n", base.c_str());
    return 1;
  }
  std::vector<Item> items;
  for (int i = 0; i < files; ++i) {
    PackedStoreFileHandle_t h = store.LookupEntry(NameOf(i).c_str());
    if (h.archiveIndex == -1) break;
    items.push_back({NameOf(i), h.archiveIndex, h.offset, std::min(kReadSize, h.size)});
  }
  files = static_cast<int>(items.size());
  std::vector<int> fds(static_cast<size_t>(store.HighestArchiveIndex() + 1));
  for (size_t a = 0; a < fds.size(); ++a) {
    char name[512];
    store.ComposeArchiveName(static_cast<int>(a), name, sizeof(name));
    fds[a] = open(name, O_RDONLY | O_CLOEXEC);
    // Warm the page cache with the whole archive.
    std::vector<char> buf(1 << 20);
    for (off_t at = 0; pread(fds[a], buf.data(), buf.size(), at) > 0; at += static_cast<off_t>(buf.size())) {
    }
  }
  fileSystem.InsertSearchPath((base + "_dir.qpk").c_str(), "GAME", PATH_ADD_TO_TAIL);

  std::vector<size_t> sequential(items.size());
  for (size_t i = 0; i < sequential.size(); ++i) sequential[i] = i;
  std::sort(sequential.begin(), sequential.end(), [&](size_t a, size_t b) {
    return items[a].archive != items[b].archive ? items[a].archive < items[b].archive : items[a].offset < items[b].offset;
  });
  std::vector<size_t> random = sequential;
  std::shuffle(random.begin(), random.end(), std::mt19937(7));

  std::vector<std::vector<char>> buffers(8, std::vector<char>(kReadSize));
  std::vector<uint64_t> sinks(8 * 8);  // per thread, a cache line apart: keeps the work observable
  printf("%d files; ns per operation (latency per thread)\n", files);
  printf("%-8s %-8s %10s %12s %12s %12s %13s %10s %10s\n", "order", "threads", "lookup", "store read", "fs read",
         "raw pread", "lookup+pread", "store/raw", "fs/raw");
  for (const auto& [orderName, order] : {std::make_pair("archive", &sequential), std::make_pair("random", &random)}) {
    for (int threads : {1, 4}) {
      const std::vector<size_t>& o = *order;
      const double lookup = Measure(threads, o.size(), [&](int t, size_t i) {
        sinks[static_cast<size_t>(t) * 8] += static_cast<uint64_t>(store.LookupEntry(items[o[i]].name.c_str()).offset);
      });
      const double storeRead = Measure(threads, o.size(), [&](int t, size_t i) {
        PackedStoreFileHandle_t h = store.LookupEntry(items[o[i]].name.c_str());
        sinks[static_cast<size_t>(t) * 8] += static_cast<uint64_t>(store.ReadEntry(h, buffers[static_cast<size_t>(t)].data(), kReadSize));
      });
      const double fsRead = Measure(threads, o.size(), [&](int t, size_t i) {
        FsFileHandle_t f = fileSystem.Open(items[o[i]].name.c_str(), "rb", "GAME");
        sinks[static_cast<size_t>(t) * 8] += static_cast<uint64_t>(fileSystem.Read(buffers[static_cast<size_t>(t)].data(), kReadSize, f));
        fileSystem.Close(f);
      });
      const double raw = Measure(threads, o.size(), [&](int t, size_t i) {
        const Item& it = items[o[i]];
        sinks[static_cast<size_t>(t) * 8] += static_cast<uint64_t>(
            pread(fds[static_cast<size_t>(it.archive)], buffers[static_cast<size_t>(t)].data(), it.bytes, it.offset));
      });
      const double uncached = Measure(threads, o.size(), [&](int t, size_t i) {
        const Item& it = items[o[i]];
        PackedStoreFileHandle_t h = store.LookupEntry(it.name.c_str());
        sinks[static_cast<size_t>(t) * 8] += static_cast<uint64_t>(
            pread(fds[static_cast<size_t>(h.archiveIndex)], buffers[static_cast<size_t>(t)].data(), it.bytes, h.offset));
      });
      printf("%-8s %-8d %10.0f %12.0f %12.0f %12.0f %13.0f %10.2f %10.2f\n", orderName, threads, lookup, storeRead,
             fsRead, raw, uncached, storeRead / raw, fsRead / raw);
    }
  }
  for (int fd : fds) close(fd);
  fileSystem.Terminate();
  if (keep.empty()) fs::remove_all(dir);
  uint64_t total = 0;
  for (uint64_t v : sinks) total += v;
  return total == 0;
}
