// Zip packs against PhysicsFS on one stored zip of 64,000 entries of 1-16 KiB
// (written by this program into $TMPDIR/qfszipbench, so it is in the page cache,
// and removed at the end):
//   mount      MountZipFile                  vs PHYSFS_mount (+ unmount between rounds)
//   lookup     FileExists through the paths  vs PHYSFS_exists; also the pack's own FindEntry
//   open+read  Open, Read 4 KiB, Close       vs PHYSFS_openRead, PHYSFS_readBytes, PHYSFS_close
//   threads    open+read+close throughput of 4 threads against 1 thread, one zip
// Goals: mount <= 0.02x, lookup <= 0.05x, open+read <= 0.3x PhysicsFS; 4 threads
// >= 2.5x one thread. Prints the figures and the ratios; exits 0 either way.
//
// usage: bench_zip [entries (64000)] [rounds (5)]
#include <physfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/filehandle.h"
#include "packs/packfile.h"
#include "rung1/checksum_crc.h"
#include "stdio/filesystem_stdio.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Takes a copy, so the caller's order is kept. For an even count it returns the upper of the two
// middle values: four values give the third smallest. The vector must not be empty, which main
// ensures by clamping rounds to at least 1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Zip fields are little-endian, so the low byte goes first. Bits above the lowest 16 are dropped.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first: 0x04034B50 becomes the bytes 50 4B 03 04, which begin with the letters PK.
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Depends on nothing but i, so main can rebuild the names that WriteZip stored. The files are
// spread over 64 directories: 65 gives dir01/file00065.bin.
std::string EntryName(int i) {
  char name[64];
  snprintf(name, sizeof(name), "dir%02d/file%05d.bin", i % 64, i);
  return name;
}

// Streams a stored zip of `count` entries of 1-16 KiB to path.
bool WriteZip(const std::string& path, int count) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // The fixed seed gives the same entry sizes on every run, which keeps figures comparable.
  std::mt19937 rng(20240601);
  // Headers and data go to the file entry by entry, while central collects the directory records
  // in memory, because the format puts them after all the entries.
  std::string central, local, data;
  uint32_t offset = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = EntryName(i);
    // The remainder lies between 0 and 15360, so sizes run from 1024 to 16384 bytes inclusive.
    const size_t size = 1024 + rng() % (16 * 1024 - 1024 + 1);
    data.resize(size);
    for (size_t j = 0; j < size; ++j) data[j] = static_cast<char>((j * 131 + static_cast<size_t>(i) * 7) >> 3);
    // Needed before anything of the entry is written, since the local header precedes the data and
    // carries the checksum.
    const uint32_t crc = CRC32_ProcessSingleBuffer(data.data(), size);
    local.clear();
    Put32(local, 0x04034B50);
    Put16(local, 10);
    Put16(local, 0);
    Put16(local, 0);
    Put16(local, 0);
    // The date field packs day, month and years since 1980: 0x21 is day 1 plus month 1 shifted
    // left by 5, so 1 January 1980.
    Put16(local, 0x21);
    Put32(local, crc);
    // Compressed and uncompressed size are equal because the entries are stored, method 0.
    Put32(local, static_cast<uint32_t>(size));
    Put32(local, static_cast<uint32_t>(size));
    Put16(local, static_cast<uint32_t>(name.size()));
    Put16(local, 0);
    local += name;
    if (fwrite(local.data(), 1, local.size(), f) != local.size() || fwrite(data.data(), 1, size, f) != size) {
      fclose(f);
      return false;
    }
    // The directory record repeats the local header's checksum, sizes and name, so a change to one
    // must be made in both.
    Put32(central, 0x02014B50);
    Put16(central, 20);
    Put16(central, 10);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, static_cast<uint32_t>(size));
    Put32(central, static_cast<uint32_t>(size));
    Put16(central, static_cast<uint32_t>(name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    // Must be appended before offset advances below, as it has to point at this entry's own local
    // header.
    Put32(central, offset);
    central += name;
    // A local header is 30 fixed bytes plus the name. With a 19-character name and 1024 bytes of
    // data, the second entry starts at 30 + 19 + 1024 = 1073.
    offset += static_cast<uint32_t>(local.size() + size);
  }
  std::string end;
  Put32(end, 0x06054B50);
  Put16(end, 0);
  Put16(end, 0);
  // The entry counts are 16-bit fields, so count has to stay below 65,535; the default of 64,000
  // fits.
  Put16(end, static_cast<uint32_t>(count));
  Put16(end, static_cast<uint32_t>(count));
  Put32(end, static_cast<uint32_t>(central.size()));
  // After the loop, offset is the total size of all entries, which is where the central directory
  // begins.
  Put32(end, offset);
  Put16(end, 0);
  const bool ok = fwrite(central.data(), 1, central.size(), f) == central.size() &&
                  fwrite(end.data(), 1, end.size(), f) == end.size();
  // fclose comes first so that it runs even after a failed write. Its own result counts too,
  // because buffered bytes may reach the file only then.
  return fclose(f) == 0 && ok;
}

// Mean time per name in nanoseconds, median over the rounds (after a warm-up pass).
double PerName(int rounds, const std::vector<std::string>& names, const std::function<void(const std::string&)>& op) {
  for (const std::string& n : names) op(n);
  std::vector<double> perOp;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (const std::string& n : names) op(n);
    // A pass of 0.064 s over 64,000 names is 1000 ns per name.
    perOp.push_back(Seconds(start) * 1e9 / static_cast<double>(names.size()));
  }
  return Median(perOp);
}

// Open+read+close operations per second of `threads` threads splitting the names.
double Throughput(int threads, const std::vector<std::string>& names,
                  const std::function<void(const std::string&)>& op) {
  // The workers wait on this flag, so creating the threads stays out of the measured time.
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  // Rounds down, and the names left over are not used: 10 names on 4 threads give 2 each, and the
  // result counts 8 operations.
  const size_t per = names.size() / static_cast<size_t>(threads);
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it. The other captures are
    // references, valid because the threads are joined before the function returns.
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (size_t i = per * static_cast<size_t>(t); i < per * static_cast<size_t>(t + 1); ++i) op(names[i]);
    });
  }
  // Read before the flag is set, so no operation can start ahead of the clock.
  const auto start = Clock::now();
  go = true;
  for (std::thread& w : workers) w.join();
  return static_cast<double>(per * static_cast<size_t>(threads)) / Seconds(start);
}

const char* Verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 64000;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qfszipbench";
  std::filesystem::create_directories(dir);
  const std::string zip = dir + "/bench.zip";
  if (!WriteZip(zip, count)) {
    perror(zip.c_str());
    return 1;
  }
  printf("zip: %s, %d entries, %.1f MiB\n", zip.c_str(), count,
         static_cast<double>(std::filesystem::file_size(zip)) / (1 << 20));

  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(EntryName(i));
  // The fixed seed repeats the order from run to run, and both libraries get the names in this
  // same order.
  std::shuffle(names.begin(), names.end(), std::mt19937(7));  // scattered, as a map load reads
  std::vector<char> buffer(4096);
  // Adding results to a volatile keeps the compiler from discarding the calls being timed.
  volatile long sink = 0;

  // ---- this file system ----
  CFileSystem_Stdio& fs = TheFileSystem();
  fs.StartUp();
  // Outside pure-server mode a host turns file tracking off; its cost is bench_tracker's.
  fs.EnableWhitelistFileTracking(false, false, false);
  std::vector<double> mounts;
  double firstMount = 0;
  // Runs rounds + 1 times. The first mount is kept apart as the cold figure, which leaves exactly
  // rounds values for the median.
  for (int r = 0; r <= rounds; ++r) {
    // Unmounts the previous round's zip outside the timed part. The last mount is left in place
    // for the lookups and reads below.
    fs.ClearSearchPaths();
    const auto start = Clock::now();
    if (!fs.MountZipFile(zip.c_str(), "GAME")) {
      fprintf(stderr, "MountZipFile failed\n");
      return 1;
    }
    const double t = Seconds(start);
    if (r == 0)
      firstMount = t;  // cold: the zip's pages come from the disk
    else
      mounts.push_back(t);
  }
  const double ourMount = Median(mounts);
  // The zip is the sole mount since the last clear, so the front search path is its pack. The
  // pointer is for use only while the zip stays mounted, which ends at the ClearSearchPaths call
  // below.
  CPackFile* pack = fs.SnapshotSearchPaths().front().Pack();
  const double ourFind = PerName(rounds, names, [&](const std::string& n) {
    int index;
    uint64_t offset;
    uint32_t size;
    sink = sink + pack->FindEntry(n.c_str(), &index, &offset, &size);
  });
  const double ourExists =
      PerName(rounds, names, [&](const std::string& n) { sink = sink + fs.FileExists(n.c_str(), "GAME"); });
  auto ourOpenRead = [&](const std::string& n) {
    FsFileHandle_t f = fs.Open(n.c_str(), "rb", "GAME");
    // Entries can be as small as 1024 bytes, so a read may return fewer than the 4096 bytes asked
    // for.
    sink = sink + fs.Read(buffer.data(), 4096, f);
    fs.Close(f);
  };
  const double ourOpen = PerName(rounds, names, ourOpenRead);
  auto ourOpenReadLocal = [&](const std::string& n) {
    // A buffer on the stack for each call, because Throughput runs this lambda on several threads
    // and the shared buffer would be written by all of them.
    char local[4096];
    FsFileHandle_t f = fs.Open(n.c_str(), "rb", "GAME");
    sink = sink + fs.Read(local, 4096, f);
    fs.Close(f);
  };
  // The same through the pack alone (no search-path walk of the core's Open).
  auto packOpenRead = [&](const std::string& n) {
    char local[4096];
    CFileHandle* h = pack->OpenEntry(n.c_str(), "rb");
    sink = sink + h->Read(local, sizeof(local), 4096);
    // The handle from OpenEntry belongs to the caller, so deleting it here takes the place of
    // Close.
    delete h;
  };
  std::vector<double> one, four, packOne, packFour;
  // One-thread and four-thread runs alternate, so a gradual change in machine speed affects both
  // medians alike.
  for (int r = 0; r < rounds; ++r) {
    one.push_back(Throughput(1, names, ourOpenReadLocal));
    four.push_back(Throughput(4, names, ourOpenReadLocal));
    packOne.push_back(Throughput(1, names, packOpenRead));
    packFour.push_back(Throughput(4, names, packOpenRead));
  }
  const double ourOne = Median(one), ourFour = Median(four);
  const double packRatio = Median(packFour) / Median(packOne);
  fs.ClearSearchPaths();
  fs.Terminate();

  // ---- PhysicsFS ----
  if (!PHYSFS_init(argv[0])) {
    fprintf(stderr, "PHYSFS_init failed\n");
    return 1;
  }
  std::vector<double> physMounts;
  // The usual 5 rounds become 3 here, while 2 stay 2.
  const int physRounds = std::max(1, std::min(rounds, 3));  // a mount takes seconds
  for (int r = 0; r < physRounds; ++r) {
    const auto start = Clock::now();
    if (!PHYSFS_mount(zip.c_str(), nullptr, 1)) {
      fprintf(stderr, "PHYSFS_mount failed\n");
      return 1;
    }
    physMounts.push_back(Seconds(start));
    // The last round stays mounted because the lookup and read tests below need the archive.
    if (r + 1 < physRounds) PHYSFS_unmount(zip.c_str());
  }
  const double physMount = Median(physMounts);
  const double physExists = PerName(rounds, names, [&](const std::string& n) { sink = sink + PHYSFS_exists(n.c_str()); });
  const double physOpen = PerName(rounds, names, [&](const std::string& n) {
    PHYSFS_File* f = PHYSFS_openRead(n.c_str());
    sink = sink + PHYSFS_readBytes(f, buffer.data(), 4096);
    PHYSFS_close(f);
  });
  PHYSFS_deinit();
  std::error_code ec;
  // The error_code form does not throw on a file system error, so a failed cleanup does not cost
  // the results.
  std::filesystem::remove_all(dir, ec);

  // The first three divide times, so smaller is better. threadRatio divides operations per second,
  // so larger is better and its check below uses >=.
  const double mountRatio = ourMount / physMount, existsRatio = ourExists / physExists,
               openRatio = ourOpen / physOpen, threadRatio = ourFour / ourOne;
  printf("\n%-34s %14s %14s %8s %6s  %s\n", "", "this", "PhysicsFS", "ratio", "goal", "");
  printf("%-34s %12.2f ms %12.2f ms %8.4f %6.2f  %s\n", "mount (median of repeats)", ourMount * 1e3, physMount * 1e3,
         mountRatio, 0.02, Verdict(mountRatio <= 0.02));
  printf("%-34s %12.2f ms\n", "  first mount (cold)", firstMount * 1e3);
  printf("%-34s %12.0f ns %12.0f ns %8.4f %6.2f  %s\n", "lookup (FileExists / PHYSFS_exists)", ourExists, physExists,
         existsRatio, 0.05, Verdict(existsRatio <= 0.05));
  printf("%-34s %12.0f ns\n", "  the pack's own FindEntry", ourFind);
  printf("%-34s %12.0f ns %12.0f ns %8.4f %6.2f  %s\n", "open + read 4 KiB + close", ourOpen, physOpen, openRatio,
         0.3, Verdict(openRatio <= 0.3));
  printf("\nopen + read 4 KiB + close, operations per second (this file system):\n");
  printf("%-34s %10.0f (1 thread) %10.0f (4 threads) %6.2fx  goal %.1fx  %s\n", "  through Open/Read/Close", ourOne,
         ourFour, threadRatio, 2.5, Verdict(threadRatio >= 2.5));
  printf("%-34s %10.0f (1 thread) %10.0f (4 threads) %6.2fx\n", "  through the pack's OpenEntry", Median(packOne),
         Median(packFour), packRatio);
  return 0;
}
