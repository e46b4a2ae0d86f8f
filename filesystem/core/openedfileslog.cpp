// The opened-files log of "-log_opened_files": "opened_files.txt" in the current
// directory, one line "kind, requested name, location" per open. The switch is
// looked up at the first call only; the first line of the process truncates the
// file, later lines append.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/basefilesystem.h"
#include "core/hotpath.h"
#include "rung0/commandline.h"

namespace {

enum class OpenedFilesLog { Undecided, Off, FirstLinePending, Appending };

struct OpenedFilesLogState {
  std::mutex mutex;  // the decision and the writes: lines never interleave
  std::atomic<OpenedFilesLog> state{OpenedFilesLog::Undecided};
};

OpenedFilesLogState& LogState() {
  static OpenedFilesLogState state;
  return state;
}

}  // namespace

QFS_HOT void CFsDiagnostics::LogOpenedFile(const char* kind, const char* requestedName, const char* location) {
  OpenedFilesLogState& log = LogState();
  // Every open comes here: once the log is known to be off, answer without the lock.
  if (log.state.load(std::memory_order_acquire) == OpenedFilesLog::Off) return;
  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.state == OpenedFilesLog::Undecided)
    log.state =
        CommandLine_Rung0()->FindParm("-log_opened_files") ? OpenedFilesLog::FirstLinePending : OpenedFilesLog::Off;
  if (log.state == OpenedFilesLog::Off) return;

  // Text mode ("wt"/"at") is the same as binary here.
  FILE* file = fopen("opened_files.txt", log.state == OpenedFilesLog::FirstLinePending ? "w" : "a");
  if (!file) return;  // the line is skipped; a later one may still start the file
  fprintf(file, "%s, %s, %s\n", kind ? kind : "", requestedName ? requestedName : "", location ? location : "");
  fclose(file);
  log.state = OpenedFilesLog::Appending;
}
