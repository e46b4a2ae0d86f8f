// Lifetimes and races, driven as a host does: worker threads open, read and close
// files through every kind of search path while the main thread adds and drops
// those search paths, loads and frees pack preloads and begins and ends map-pack
// holds. Every read is checked byte for byte.
//
// Each test runs for a bounded time and a bounded number of rounds, whichever
// ends first, so that it stays short on a small machine and under sanitizers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module_host.h"
#include "mounted_content.h"

namespace {

using namespace mounted_content;
using Clock = std::chrono::steady_clock;

// What the workers saw.
struct WorkerTally {
  std::atomic<int> mismatches{0};
  std::atomic<int> hits[kKindCount] = {};
  std::atomic<int> misses{0};  // opens while the file's search path was away
  std::atomic<int> workerRounds{0};
  std::string firstMismatch;   // written by the first worker that sees one
  std::atomic<bool> mismatchNoted{false};
};

struct WorkerOptions {
  bool absoluteNames = true;  // also open "container\inner" names
  bool parkFiles = true;      // keep some files open across rounds
};

// One worker: opens files of the given kinds in turn (relative names, and
// "container\inner" names where a kind has them), reads each whole in pieces that
// vary, sometimes with a seek back, and keeps a few files open across rounds so
// that they outlive their search paths.
class CWorker {
 public:
  CWorker(IFileSystem* fs, const CMountedContent& content, std::vector<Kind> kinds, const WorkerOptions& options,
          unsigned seed, WorkerTally& tally)
      : m_fs(fs), m_content(content), m_kinds(std::move(kinds)), m_options(options), m_rng(seed), m_tally(tally) {}

  void Run(const std::atomic<bool>& stop, int maxRounds) {
    for (int round = 0; round < maxRounds && !stop.load(std::memory_order_relaxed); ++round) {
      Round();
      m_tally.workerRounds.fetch_add(1, std::memory_order_relaxed);
    }
    for (Parked& parked : m_parked) Finish(parked);
  }

 private:
  struct Parked {
    FsFileHandle_t file = nullptr;
    Kind kind = kLoose;
    int index = 0;
    std::string got;
  };

  uint32_t Next() {
    m_rng = m_rng * 1664525u + 1013904223u;
    return m_rng >> 8;
  }

  void Round() {
    const Kind kind = m_kinds[Next() % m_kinds.size()];
    const int index = static_cast<int>(Next() % kFilesPerKind);
    std::string name = NameOf(kind, index);
    // Absolute names into a pack: the zip holds the even files.
    const std::string container = m_content.ContainerOf(kind);
    if (m_options.absoluteNames && !container.empty() && Next() % 4 == 0 && (kind != kZipped || index % 2 == 0))
      name = container + "/" + name;
    FsFileHandle_t file = m_fs->Open(name.c_str(), "rb", 0, nullptr, nullptr);
    if (!file) {
      m_tally.misses.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Parked open{file, kind, index, {}};
    const int piece = 1 + static_cast<int>(Next() % 40000);
    // Start with a leading read (served from preload bytes where a pack has them).
    std::string head(static_cast<size_t>(1 + Next() % 200), '\0');
    const int n = m_fs->Read(head.data(), static_cast<int>(head.size()), file);
    open.got.assign(head.data(), n > 0 ? static_cast<size_t>(n) : 0);
    // Read a stretch, then seek back to where we were (not to the end: a packed
    // store's file clamps its position to the last byte).
    if (Next() % 3 == 0 && open.got.size() < ExpectedData(kind, index).size()) {
      std::string skip(static_cast<size_t>(piece), '\0');
      m_fs->Read(skip.data(), piece, file);
      m_fs->Seek(file, static_cast<int>(open.got.size()), FILESYSTEM_SEEK_HEAD);
    }
    if (m_options.parkFiles && Next() % 4 == 0) {  // keep it open for a while, across what the main thread does
      Park(std::move(open));
      return;
    }
    open.got += ReadRest(m_fs, file, piece);
    Check(open);
    m_fs->Close(file);
  }

  void Park(Parked&& parked) {
    constexpr size_t kMaxParked = 3;
    if (m_parked.size() == kMaxParked) {
      Finish(m_parked.front());
      m_parked.erase(m_parked.begin());
    }
    m_parked.push_back(std::move(parked));
  }

  void Finish(Parked& parked) {
    parked.got += ReadRest(m_fs, parked.file, 65536);
    Check(parked);
    m_fs->Close(parked.file);
  }

  void Check(const Parked& open) {
    if (open.got == ExpectedData(open.kind, open.index)) {
      m_tally.hits[open.kind].fetch_add(1, std::memory_order_relaxed);
      return;
    }
    m_tally.mismatches.fetch_add(1, std::memory_order_relaxed);
    if (!m_tally.mismatchNoted.exchange(true))
      m_tally.firstMismatch = NameOf(open.kind, open.index) + ": " + std::to_string(open.got.size()) + " bytes of " +
                              std::to_string(ExpectedData(open.kind, open.index).size());
  }

  IFileSystem* m_fs;
  const CMountedContent& m_content;
  std::vector<Kind> m_kinds;
  WorkerOptions m_options;
  uint32_t m_rng;
  WorkerTally& m_tally;
  std::vector<Parked> m_parked;
};

class LifetimeThreaded : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    m_content = std::make_unique<CMountedContent>(m_root);
    ASSERT_TRUE(m_content->StoreWritten());
  }

  // Runs `threads` workers over `kinds` and the main thread's `step` (called with
  // the round number) until `duration` has passed or `maxRounds` main rounds ran,
  // but not before the workers have done some rounds of their own and read a file
  // of every kind (a loaded machine may start them late, or let the main thread's
  // rounds pass while a kind is mounted), and never longer than four times
  // `duration`.
  template <class Step>
  void Run(int threads, const std::vector<Kind>& kinds, const WorkerOptions& options,
           std::chrono::milliseconds duration, int maxRounds, Step step) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        CWorker worker(m_fs, *m_content, kinds, options, 7919u * static_cast<unsigned>(t + 1), m_tally);
        worker.Run(stop, 1 << 30);
      });
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + duration;
    const Clock::time_point hardEnd = start + 4 * duration;
    const int minimumWorkerRounds = 8 * threads;
    int round = 0;
    const auto everyKindRead = [&] {
      for (Kind kind : kinds)
        if (m_tally.hits[kind].load(std::memory_order_relaxed) == 0) return false;
      return true;
    };
    for (;;) {
      const Clock::time_point now = Clock::now();
      const bool bounded = round >= maxRounds || now >= end;
      const bool read = everyKindRead();
      if (now >= hardEnd ||
          (bounded && read && m_tally.workerRounds.load(std::memory_order_relaxed) >= minimumWorkerRounds))
        break;
      if (round < maxRounds || !read)
        step(round++);
      else
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& worker : workers) worker.join();
    m_rounds = round;
  }

  void ExpectEveryReadExact(const std::vector<Kind>& kinds) {
    EXPECT_EQ(m_tally.mismatches.load(), 0) << m_tally.firstMismatch;
    for (Kind kind : kinds) EXPECT_GT(m_tally.hits[kind].load(), 0) << "no file of kind " << kind << " was read";
    EXPECT_GT(m_rounds, 0);
  }

  std::unique_ptr<CMountedContent> m_content;
  WorkerTally m_tally;
  int m_rounds = 0;
};

// A worker closing the last entry of a zip pack races the main thread mounting
// the same zip again: the mount must not take a reference on the dying pack.
TEST_F(LifetimeThreaded, RemountingAZipWhileItsLastEntryClosesNeverRevivesIt) {
  const std::vector<Kind> kinds = {kZipped};
  Run(4, kinds, {.absoluteNames = false}, std::chrono::milliseconds(800), 20000, [&](int) {
    m_content->Mount(m_fs, kZipped);
    m_content->Unmount(m_fs, kZipped);
  });
  m_content->Mount(m_fs, kZipped);
  ExpectEveryReadExact(kinds);
}

// The map pack's preload section is loaded and freed on the main thread while
// workers open and close its entries (the last close closes the map file), with
// and without a map-pack hold.
TEST_F(LifetimeThreaded, PreloadsLoadAndFreeWhileMapEntriesOpenAndClose) {
  m_content->Mount(m_fs, kMap);
  const std::vector<Kind> kinds = {kMap};
  // Two workers, so that the map file's open count often falls to 0 and its file
  // closes while a load reads; a hold now and then keeps it open instead.
  Run(2, kinds, {.absoluteNames = false, .parkFiles = false}, std::chrono::milliseconds(800), 200000, [&](int round) {
    if (round % 256 == 0) m_fs->BeginMapPackHold();
    m_fs->LoadPackPreloads();
    m_fs->FreePackPreloads();
    if (round % 256 == 15) m_fs->EndMapPackHold();
  });
  if (m_rounds % 256 > 0 && m_rounds % 256 <= 15) m_fs->EndMapPackHold();
  ExpectEveryReadExact(kinds);
}

// Lookups on workers while the main thread adds search paths of every kind: an
// entry is seen only once complete (its pack parsed, a map's file closed).
TEST_F(LifetimeThreaded, LookupsDuringMountsSeeOnlyCompleteEntries) {
  const std::vector<Kind> kinds = {kZipped, kMap, kStored};
  Run(4, kinds, {}, std::chrono::milliseconds(800), 5000, [&](int round) {
    const Kind kind = kinds[static_cast<size_t>(round) % kinds.size()];
    m_content->Mount(m_fs, kind);
    if (round % 2) m_content->Unmount(m_fs, kind);
  });
  ExpectEveryReadExact(kinds);
}

// Everything at once: 8 workers over all kinds; the main thread cycles through
// dropping and re-adding each kind, preload loads and frees, and map-pack holds.
TEST_F(LifetimeThreaded, StressEverySearchPathKindWhileTheMainThreadChangesThem) {
  m_content->MountAll(m_fs);
  const std::vector<Kind> kinds = {kLoose, kZipped, kMap, kStored};
  bool holding = false;
  Run(8, kinds, {}, std::chrono::milliseconds(2500), 40000, [&](int round) {
    const Kind kind = kinds[static_cast<size_t>(round / 2) % kinds.size()];
    if (round % 2 == 0)
      m_content->Unmount(m_fs, kind);
    else
      m_content->Mount(m_fs, kind);
    switch (round % 7) {
      case 0: m_fs->LoadPackPreloads(); break;
      case 3: m_fs->FreePackPreloads(); break;
      case 5:
        if (holding)
          m_fs->EndMapPackHold();
        else
          m_fs->BeginMapPackHold();
        holding = !holding;
        break;
      default: break;
    }
  });
  if (holding) m_fs->EndMapPackHold();
  m_content->MountAll(m_fs);
  ExpectEveryReadExact(kinds);
}

}  // namespace
