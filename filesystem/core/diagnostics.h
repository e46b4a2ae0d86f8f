// CFsDiagnostics: the file system's reports on itself. One per file system; the
// core reaches it through CBaseFileSystem::Diagnostics().
//
//   warning channel       leveled messages (diagnostics.cpp)
//   operation monitor     "---FS" lines and the registered operation loggers
//                         (operationmonitor.cpp)
//   open-file registry    backend files with their full paths, for the close, read
//                         and write reports (openfileregistry.cpp)
//   "-fs_log" batch       a script that copies every file a run used (fslog.cpp)
//   opened-files log      "opened_files.txt" of "-log_opened_files"
//                         (openedfileslog.cpp)
//   console-variable and fs_debug reports, statistics block (diagnostics.cpp)
//
// Locks (none is held while another of them is taken, except that the monitor lock
// may be entered again by its owner from inside a logger):
//   monitor lock     module-wide, recursive: the loggers list and its calls
//   registry shards  per file system: the open-file registry, one spin lock per shard
//   batch mutex      per file system: the "-fs_log" stream
//   opened-files     module-wide: the opened-files log's state and writes
// The warning channel takes no lock; lines from several threads may interleave.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "filesystem/filesystemtypes.h"
#include "platform/readmostlylock.h"
#include "rung0/platform.h"
#include "rung0/threadtools.h"

class CBaseFileSystem;
class CStdFilesystemFile;

// Kinds of the opened-files log.
inline constexpr const char* kOpenedFileLoose = "Loose";      // location: full path
inline constexpr const char* kOpenedFilePacked = "QPK";       // location: the store's name
inline constexpr const char* kOpenedFileFailed = "[Failed]";  // location: ""

class CFsDiagnostics {
 public:
  explicit CFsDiagnostics(CBaseFileSystem* owner) : m_owner(owner) {}
  ~CFsDiagnostics();
  CFsDiagnostics(const CFsDiagnostics&) = delete;
  CFsDiagnostics& operator=(const CFsDiagnostics&) = delete;

  // Start-up step: with "-fs_log <file>", opens the batch and writes its head.
  // False when the file cannot be opened.
  bool StartUp();
  // Termination step: writes the batch's tail and closes it.
  void Terminate();

  // --- Warning channel ---
  // Prints when level <= the warning level and "fs_warning_mode" allows the
  // calling thread: to stdout, then to the warning output or else the debugger.
  void PrintWarning(int level, const char* format, ...) QFS_PRINTF(3, 4);
  void PrintWarningV(int level, const char* format, va_list args) QFS_PRINTF(3, 0);
  int WarningLevel() const { return m_warningLevel.load(std::memory_order_relaxed); }
  void SetWarningLevel(int level) { m_warningLevel.store(level, std::memory_order_relaxed); }
  void SetWarningOutput(FsWarningOutput_t output) { m_warningOutput.store(output, std::memory_order_release); }

  // --- Operation monitor (module-wide monitor lock) ---
  // At level 3 or more prints "---FS%s:  %s %s (%.3f)\n" unless the name contains
  // "console.log"; then calls every logger with (fileName, detail).
  void ReportFileOperation(const char* operation, const char* fileName, const char* detail);
  void AddOperationLogger(FsOperationLogger_t logger);     // appended; duplicates allowed
  void RemoveOperationLogger(FsOperationLogger_t logger);  // first occurrence
  bool HasOperationLoggers() const { return m_loggerCount.load(std::memory_order_acquire) != 0; }

  // --- Open-backend-file registry (sharded by file: opens and closes of
  // different files rarely share a lock) ---
  // After a successful backend open: records {file, copy of fullPath} and reports
  // "open" with the mode as detail. knownLength: fullPath's length when the
  // caller has it (0: measured).
  void RegisterOpenFile(CStdFilesystemFile* file, const char* fullPath, const char* mode, size_t knownLength = 0);
  // Before the backend close: the close report (level 3), or the unknown-pointer
  // message, and the entry's removal. The caller closes the file either way.
  void UnregisterOpenFile(CStdFilesystemFile* file);
  // A backend read (reported above level 3) and a write through a file handle
  // (above level 4).
  void ReportRead(CStdFilesystemFile* file, int bytes);
  void ReportWrite(CStdFilesystemFile* file, int bytes);
  // A flush or close (operation) of a registered file that lost bytes its writes
  // had accepted: "FS:  %s of %s failed: %s\n" at level -1.
  void ReportWriteFailure(CStdFilesystemFile* file, const char* operation, int error);

  // --- "-fs_log" batch ---
  bool BatchLogOpen() const { return m_batchOpen.load(std::memory_order_acquire); }
  // A file about to be used from a plain directory / a module loaded through the
  // file system: mkdir and copy lines when the path lies under the current directory.
  void LogLooseFile(const char* fullPath) { LogBatchCopy(fullPath); }
  void LogModuleLoad(const char* fullPath) { LogBatchCopy(fullPath); }

  // --- Opened-files log ("-log_opened_files"; module-wide, decided once per process) ---
  static void LogOpenedFile(const char* kind, const char* requestedName, const char* location);

  // --- Other reports ---
  // fs_debug: "fs_debug: <path>\n" to the debugger output while the flag is set.
  void DebugLooseOpen(const char* fullPath);
  // Start of an open on the main thread: "Open( %s )\n" while fs_report_sync_opens > 0.
  static void ReportSyncOpen(const char* name);
  // A read from a pack file, as "fs_monitor_read_from_pack" asks (1 any thread, 2
  // the main thread). offset is absolute in the pack file.
  static void ReportPackRead(int bytes, int64_t offset, const char* packName);
  // Whether reads served from a zip pack's preload section are reported (mode 1 only).
  static bool ReportPreloadReads();

  // --- Statistics ---
  const FsIoStatistics_t* IoStatistics() const { return &m_ioStats; }
  // Atomic 32-bit additions to the low halves of the counters.
  void AddIoStatistics(uint32_t reads, uint32_t bytes);

 private:
  static constexpr int kReportPathSize = 512;  // composed full paths
  struct OpenFile_t {
    OpenFile_t() {}  // no zeroing: every open fills what it uses
    CStdFilesystemFile* file;
    bool hasPath;                // false when opened without one
    char path[kReportPathSize];  // own copy (cut to fit)
  };
  // Records are kept by value, so a shard allocates only while it grows. The
  // shard's lock is held for a record's copy at most, so it spins (then yields)
  // rather than costing a pthread mutex per open and close.
  struct alignas(64) RegistryShard {
    void lock() {
      while (locked.exchange(true, std::memory_order_acquire)) WaitUnlocked();
    }
    void unlock() { locked.store(false, std::memory_order_release); }
    void WaitUnlocked();
    std::atomic<bool> locked{false};
    std::atomic<int> count{0};  // files.size(), changed under the lock, read by any report
    std::vector<OpenFile_t> files;
    // Under the lock: the record of file, or null; dropping a record moves the
    // last one into its place.
    OpenFile_t* Find(const CStdFilesystemFile* file) {
      for (OpenFile_t& entry : files)
        if (entry.file == file) return &entry;
      return nullptr;
    }
    void Drop(OpenFile_t* entry) {
      if (entry != &files.back()) memcpy(entry, &files.back(), sizeof(OpenFile_t));
      files.pop_back();
      count.store(static_cast<int>(files.size()), std::memory_order_relaxed);
    }
  };
  static constexpr int kRegistryShards = 16;
  // A file is listed in the shard of the thread that registered it: threads
  // take their slots round-robin, so up to 16 threads opening at once each have
  // a shard of their own.
  RegistryShard& ThreadShard() { return m_registry[CReadMostlyLock::ThreadSlot() % kRegistryShards]; }
  // Runs f(shard, record) under the lock of the shard that lists file, looking
  // in the calling thread's first (a file is most often closed where it was
  // opened); false when no shard lists it.
  template <class F>
  bool WithRecordOf(const CStdFilesystemFile* file, F f);

  // "[a]" off the main thread, "" on it.
  static const char* ThreadMark();
  void LogBatchCopy(const char* fullPath);
  // UnregisterOpenFile while closes are reported.
  void UnregisterReportedOpenFile(CStdFilesystemFile* file);
  void CloseBatch();
  // Copy of the registered path of file ("???" when it has none); false when the
  // file is not registered.
  bool FindOpenFilePath(CStdFilesystemFile* file, char* dest, int destSize);

  // What every open, read and close reads (or adds to) first, on one line.
  CBaseFileSystem* m_owner;
  std::atomic<int> m_warningLevel{FILESYSTEM_WARNING_REPORTUNCLOSED};
  std::atomic<bool> m_batchOpen{false};  // m_batchFile != nullptr, read without the mutex
  std::atomic<FsWarningOutput_t> m_warningOutput{nullptr};
  std::atomic<size_t> m_loggerCount{0};  // m_operationLoggers.size(), for lock-free checks
  FsIoStatistics_t m_ioStats{};

  RegistryShard m_registry[kRegistryShards];
  int RegisteredFileCount() const;  // over all shards

  std::vector<FsOperationLogger_t> m_operationLoggers;  // monitor lock
  CThreadMutex m_batchMutex;
  FILE* m_batchFile = nullptr;
};
