// Compares the backend's stream writes (CStdioFile through the slots' code:
// BackendOpenFile, BackendFwrite, BackendCloseFile) with the C library's fopen,
// fwrite and fclose on the same files, to show that the write accounting (only
// bytes that reached the file count) and the fault-injection switch, off here,
// cost nothing measurable:
//   - small records: 100-byte writes into the 32 KiB write buffer;
//   - large writes: 4 MiB in one call on an unbuffered stream (256 KiB pieces);
//   - open + close of a file for writing.
//
// usage: bench_writes [rounds (25)]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  Case(std::function<void()> f, double units) : op(std::move(f)), perUnit(units) {}
  std::function<void()> op;
  double perUnit;  // units per run (records, MiB, files)
  std::vector<double> ns;
};

// Runs the cases interleaved, rounds times; a case's figure is the median of its
// time per unit.
void Measure(int rounds, std::vector<Case*> cases) {
  for (Case* c : cases) c->op();  // warm-up
  for (int r = 0; r < rounds; ++r) {
    for (Case* c : cases) {
      const auto start = Clock::now();
      c->op();
      c->ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / c->perUnit);
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 25;
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qfsWriteBench.XXXXXX";
  if (!mkdtemp(templ.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = templ;
  const std::string rawName = dir + "/raw.bin";
  const std::string coreName = dir + "/backend.bin";  // already in the core's form (lower case)

  constexpr int kRecords = 20000;
  constexpr int kRecord = 100;
  constexpr int kLarge = 4 << 20;
  constexpr int kFiles = 500;
  std::vector<char> data(kLarge);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  const BackendOptions options;
  std::vector<char> streamBuffer(32768);  // glibc would pick its own size for a null buffer
  bool ok = true;

  Case rawRecords{[&] {
                    FILE* f = fopen(rawName.c_str(), "wb");
                    setvbuf(f, streamBuffer.data(), _IOFBF, streamBuffer.size());
                    for (int i = 0; i < kRecords; ++i) ok &= fwrite(&data[i % 4096], 1, kRecord, f) == kRecord;
                    ok &= fclose(f) == 0;
                  },
                  kRecords};
  Case backendRecords{[&] {
                        CStdFilesystemFile* f = BackendOpenFile(coreName.c_str(), "wb", 0, nullptr, options);
                        for (int i = 0; i < kRecords; ++i) ok &= BackendFwrite(&data[i % 4096], kRecord, f) == kRecord;
                        BackendCloseFile(f);
                      },
                      kRecords};
  Case rawLarge{[&] {
                  FILE* f = fopen(rawName.c_str(), "wb");
                  setvbuf(f, nullptr, _IONBF, 0);
                  for (int done = 0; done < kLarge; done += 262144)
                    ok &= fwrite(&data[static_cast<size_t>(done)], 1, 262144, f) == 262144;
                  ok &= fclose(f) == 0;
                },
                kLarge / 1048576.0};
  Case backendLarge{[&] {
                      CStdFilesystemFile* f = BackendOpenFile(coreName.c_str(), "wb", 0, nullptr, options);
                      f->FS_SetBufferSize(0);
                      ok &= BackendFwrite(data.data(), kLarge, f) == kLarge;
                      BackendCloseFile(f);
                    },
                    kLarge / 1048576.0};
  Case rawOpen{[&] {
                 for (int i = 0; i < kFiles; ++i) ok &= fclose(fopen(rawName.c_str(), "wb")) == 0;
               },
               kFiles};
  Case backendOpen{[&] {
                     for (int i = 0; i < kFiles; ++i) BackendCloseFile(BackendOpenFile(coreName.c_str(), "wb", 0, nullptr, options));
                   },
                   kFiles};
  Measure(rounds, {&rawRecords, &backendRecords, &rawLarge, &backendLarge, &rawOpen, &backendOpen});
  if (!ok) {
    fprintf(stderr, "a write failed\n");
    return 1;
  }

  const double rr = Median(rawRecords.ns), br = Median(backendRecords.ns);
  const double rl = Median(rawLarge.ns), bl = Median(backendLarge.ns);
  const double ro = Median(rawOpen.ns), bo = Median(backendOpen.ns);
  printf("stream writes, median of %d interleaved rounds              C library   backend   ratio\n", rounds);
  printf("  100-byte records into a 32 KiB buffer (ns/record)        %9.1f %9.1f   %5.2f  (goal <= 1.10)\n", rr, br,
         br / rr);
  printf("  4 MiB in one write, unbuffered (ns/MiB)                   %9.0f %9.0f   %5.2f  (goal <= 1.10)\n", rl, bl,
         bl / rl);
  printf("  open + close for writing (ns/file)                        %9.0f %9.0f   %5.2f\n", ro, bo, bo / ro);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
