// The file tracker's cost, measured side by side in one run:
//  - loose files read whole through the module with tracking on and off;
//  - the tracker's MD5 (its read hook over 1 MiB reads) against OpenSSL's MD5 of
//    the same bytes (goal >= 0.85x);
//  - four threads reading distinct files with tracking on against one thread
//    (goal >= 3x);
//  - `qfs verify` of a packed store of about 2 GiB against md5sum over its
//    archives (goal >= 0.8x of md5sum's speed).
//
//   bench_tracker [store-MiB]    (default 2048; the store is written and removed)
#include <dlfcn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_module.h"
#include "filesystem/ifilesystem.h"
#include "qpkwriter.h"
#include "qstdlib/hostfactory.h"
#include "tracker/filetracker.h"

namespace fs = std::filesystem;

namespace {

// Also the size of each loose file and of each read, so in the sections below a count of files or
// pieces equals a count of MiB.
constexpr size_t kMiB = 1 << 20;
// One group serves each timed pass (one thread on, four threads on, one thread off) and one set
// serves each of the four threads. A group is 4 * 64 = 256 files of 1 MiB, so all three groups
// take 768 MiB on disk.
constexpr int kSets = 4, kGroups = 3, kFilesPerGroup = 64;

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An xorshift generator fills the buffer eight bytes at a time. Xorshift cannot leave a zero
// state, so the + 1 is what makes seed 0 usable. The last copy is cut to what remains: for size 13
// the second step, at i = 8, copies 5 bytes.
std::vector<char> Pattern(size_t size, unsigned seed) {
  std::vector<char> bytes(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    memcpy(bytes.data() + i, &x, std::min<size_t>(8, size - i));
  }
  return bytes;
}

void WriteBytes(const fs::path& path, const std::vector<char>& bytes) {
  fs::create_directories(path.parent_path());
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The name is relative to the loose directory, so the same string serves for writing the file and
// for opening it through the module. LooseName(1, 2, 3) gives g1/s2/f3.bin.
std::string LooseName(int group, int set, int file) {
  return "g" + std::to_string(group) + "/s" + std::to_string(set) + "/f" + std::to_string(file) + ".bin";
}

void RawReadAll(const fs::path& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return;
  static thread_local std::vector<char> buffer(kMiB);
  while (fread(buffer.data(), 1, buffer.size(), f) > 0) {
  }
  fclose(f);
}

// Guards against a zero divisor. For a speed ratio the callers pass the times swapped, the
// baseline's first: 1.0 s with tracking off and 1.25 s with it on give 0.80x.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t storeMiB = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2048;
  // The process id keeps the trees of two simultaneous runs apart.
  const fs::path root = fs::temp_directory_path() / ("qfs_bench_tracker_" + std::to_string(getpid()));

  // --- Loose files through the module ---
  for (int g = 0; g < kGroups; ++g)
    for (int s = 0; s < kSets; ++s)
      for (int f = 0; f < kFilesPerGroup; ++f)
        WriteBytes(root / "loose" / LooseName(g, s, f), Pattern(kMiB, static_cast<unsigned>(g * 1000 + s * 100 + f)));
  // Without this pass the timed groups could differ by disk reads rather than by tracking.
  for (const auto& e : fs::recursive_directory_iterator(root / "loose"))
    if (e.is_regular_file()) RawReadAll(e.path());  // into the page cache

  BenchModule bench;
  if (!LoadBenchModule(QFS_MODULE_PATH, true, &bench)) return 1;
  auto* vfs = bench.fs;
  vfs->InsertSearchPath((root / "loose").c_str(), "GAME", PATH_ADD_TO_TAIL);
  // The buffer is exactly one file long, so a single Read takes the whole file. It is thread_local
  // because the four-thread pass runs this lambda concurrently.
  auto readWhole = [&](const std::string& name) {
    static thread_local std::vector<char> buffer(kMiB);
    FsFileHandle_t file = vfs->Open(name.c_str(), "rb", "GAME");
    if (!file) return;
    vfs->Read(buffer.data(), static_cast<int>(buffer.size()), file);
    vfs->Close(file);
  };
  auto readSet = [&](int group, int set) {
    for (int f = 0; f < kFilesPerGroup; ++f) readWhole(LooseName(group, set, f));
  };
  // Each group is read once, so that every read is hashed (a file's record stops
  // hashing once complete). Tracking starts undecided, which records.
  const double oneThreadOn = Seconds([&] {
    for (int s = 0; s < kSets; ++s) readSet(0, s);
  });
  // Four threads read 64 files each, the same 256 MiB as the one-thread pass, so the plain ratio
  // of the two times is the speed-up. Starting and joining the threads is part of the measured
  // time, and the join makes it last until the slowest thread ends.
  const double fourThreadsOn = Seconds([&] {
    std::vector<std::thread> threads;
    for (int s = 0; s < kSets; ++s) threads.emplace_back(readSet, 1, s);
    for (std::thread& t : threads) t.join();
  });
  // Must stay after both tracking passes, since it switches tracking off for the group read next.
  vfs->EnableWhitelistFileTracking(false, false, false);
  const double oneThreadOff = Seconds([&] {
    for (int s = 0; s < kSets; ++s) readSet(2, s);
  });
  // Calls through vfs run code in the loaded module, so both have to come before dlclose.
  vfs->Terminate();
  vfs->DisconnectFromHost();
  dlclose(bench.handle);
  const double looseMiB = double(kSets * kFilesPerGroup);

  // --- The tracker's MD5 against OpenSSL's, on the same bytes ---
  const size_t md5Bytes = 256 * kMiB;
  const std::vector<char> bytes = Pattern(md5Bytes, 7);
  // The start value is larger than any plausible time, so the first round replaces it. Keeping the
  // fastest of three rounds filters out interference from other processes.
  double trackerBest = 1e9, opensslBest = 1e9;
  for (int round = 0; round < 3; ++round) {
    // A fresh tracker each round, because a record that is already complete would not be hashed
    // again.
    CFileTracker2 tracker;
    // A made-up address that stands for an open file. It only ties the NoteRead calls to the
    // NoteFileOpened call and must not be dereferenced.
    auto* file = reinterpret_cast<CStdFilesystemFile*>(uintptr_t(64));
    tracker.NoteFileOpened("big.bin", "GAME", 1, file, static_cast<int64_t>(md5Bytes));
    trackerBest = std::min(trackerBest, Seconds([&] {
      for (size_t at = 0; at < md5Bytes; at += kMiB) tracker.NoteRead(bytes.data() + at, kMiB, file);
    }));
    FsFileHash_t hash;
    // Checked outside the timed part, to show that the reads really produced a hash. Note the
    // argument order: the path ID comes first here, but second in NoteFileOpened.
    if (tracker.GetTrackedFileHash("GAME", "big.bin", 0, &hash) != 1 || hash.kind != 1) fprintf(stderr, "no hash!\n");
    opensslBest = std::min(opensslBest, Seconds([&] {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
      for (size_t at = 0; at < md5Bytes; at += kMiB) EVP_DigestUpdate(ctx, bytes.data() + at, kMiB);
      unsigned char digest[16];
      unsigned length = 0;
      EVP_DigestFinal_ex(ctx, digest, &length);
      EVP_MD_CTX_free(ctx);
    }));
  }

  // The machine's own parallelism for the same work, as a reference: OpenSSL's MD5
  // of 64 MiB on one thread and on four.
  auto opensslMd5 = [&](size_t from) {
    // Each call has its own context, so concurrent calls share nothing but the bytes they read.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (size_t at = from; at < from + 64 * kMiB; at += kMiB) EVP_DigestUpdate(ctx, bytes.data() + at, kMiB);
    unsigned char digest[16];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
  };
  const double referenceOne = Seconds([&] { opensslMd5(0); });
  const double referenceFour = Seconds([&] {
    std::vector<std::thread> threads;
    // Each thread hashes its own 64 MiB slice. Thread 3 starts at 192 MiB and stops at 256 MiB,
    // exactly the end of bytes, so more threads or larger slices need a larger md5Bytes.
    for (int t = 0; t < 4; ++t) threads.emplace_back(opensslMd5, static_cast<size_t>(t) * 64 * kMiB);
    for (std::thread& t : threads) t.join();
  });

  // --- qfs verify against md5sum ---
  std::string error;
  CQpkWriter writer;
  const uint64_t fileMiB = 256;
  // Rounds down to whole 256 MiB files, with at least one: 2048 gives 8 files, 1000 gives 3 and
  // 100 gives 1.
  const int storeFiles = static_cast<int>(std::max<uint64_t>(1, storeMiB / fileMiB));
  for (int i = 0; i < storeFiles; ++i) {
    const fs::path source = root / "source" / ("f" + std::to_string(i) + ".bin");
    WriteBytes(source, Pattern(fileMiB * kMiB, static_cast<unsigned>(100 + i)));
    writer.AddFile("data/f" + std::to_string(i) + ".bin", source.string(), &error);
  }
  QpkWriteResult written;
  fs::create_directories(root / "store");
  if (!writer.Write((root / "store" / "pak").string(), QpkWriterOptions(), &written, &error)) {
    fprintf(stderr, "cannot write the store: %s\n", error.c_str());
    fs::remove_all(root);
    return 1;
  }
  // Has to wait until Write has returned, since the writer was given paths to these files.
  fs::remove_all(root / "source");
  std::string archives;
  // The quotes keep a path with spaces as one shell argument.
  for (const std::string& a : written.archives) archives += " '" + a + "'";
  const std::string md5sum = "md5sum" + archives + " > /dev/null";
  const std::string verify = std::string("'") + QFS_TOOL_PATH + "' verify '" + written.directoryFile + "' > /dev/null";
  if (system(md5sum.c_str()) != 0) fprintf(stderr, "md5sum failed\n");  // warms the page cache
  double md5sumBest = 1e9, verifyBest = 1e9;
  // The two commands alternate, so a slow spell of the machine is less likely to hit just one of
  // them. Both times include starting a shell and the program.
  for (int round = 0; round < 2; ++round) {
    md5sumBest = std::min(md5sumBest, Seconds([&] {
      if (system(md5sum.c_str()) != 0) fprintf(stderr, "md5sum failed\n");
    }));
    verifyBest = std::min(verifyBest, Seconds([&] {
      if (system(verify.c_str()) != 0) fprintf(stderr, "qfs verify failed\n");
    }));
  }
  // Computed from the files written, not from the argument: a request for 1000 MiB is reported as
  // 768.
  const double storeBytesMiB = double(storeFiles) * double(fileMiB);
  fs::remove_all(root);

  printf("loose files: %d x 1 MiB, read whole through the module\n", kSets * kFilesPerGroup);
  printf("  tracking on,  1 thread     %8.1f MiB/s\n", looseMiB / oneThreadOn);
  printf("  tracking off, 1 thread     %8.1f MiB/s\n", looseMiB / oneThreadOff);
  printf("  tracking on,  4 threads    %8.1f MiB/s\n", looseMiB / fourThreadsOn);
  printf("  ratio tracking on / off (speed):     %.2fx\n", Ratio(oneThreadOff, oneThreadOn));
  printf("  speed-up with 4 threads, tracking on: %.2fx (goal >= 3x)\n", Ratio(oneThreadOn, fourThreadsOn));
  // Here four threads do four times the work of one, unlike in the loose-file passes, hence the
  // factor 4: 0.10 s for one and 0.125 s for four give 3.20x.
  printf("  (reference: OpenSSL MD5 on 4 threads does %.2fx the work of 1 thread here)\n",
         Ratio(4 * referenceOne, referenceFour));
  printf("MD5 of %zu MiB in 1 MiB pieces\n", md5Bytes / kMiB);
  printf("  tracker read hook          %8.1f MiB/s\n", double(md5Bytes / kMiB) / trackerBest);
  printf("  OpenSSL libcrypto          %8.1f MiB/s\n", double(md5Bytes / kMiB) / opensslBest);
  printf("  ratio tracker / OpenSSL: %.2fx (goal >= 0.85x)\n", Ratio(opensslBest, trackerBest));
  printf("store of %.0f MiB in %zu archives\n", storeBytesMiB, written.archives.size());
  printf("  md5sum over the archives   %8.1f MiB/s\n", storeBytesMiB / md5sumBest);
  printf("  qfs verify                 %8.1f MiB/s\n", storeBytesMiB / verifyBest);
  printf("  ratio qfs verify / md5sum: %.2fx (goal >= 0.8x)\n", Ratio(md5sumBest, verifyBest));
  return 0;
}
