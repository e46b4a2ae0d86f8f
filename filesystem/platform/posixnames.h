// Names in the file system's own form, turned into real files on a POSIX system.
//
// The file system passes names with '\\' separators and lower-cased directory
// texts (even the install directory: /home/Ann/Game arrives as \home\ann\game\).
// Every operation here turns '\\' into '/' and matches each component against the
// directory's entries: the exact spelling when it exists, otherwise a spelling
// that differs only in ASCII letter case (bytes above 0x7F compare exactly, as in
// the C locale). Among several such spellings the byte-wise smallest is taken.
//
// Answers are always fresh: whatever any process created, renamed or removed
// before a call starts is seen by that call. A per-directory index kept current by
// inotify answers most lookups without a system call: a name spelled exactly as on
// disk costs one open(), a miss costs one read of the notification queue. Where
// the index cannot watch a directory (inotify unavailable, the watch limit
// reached, network and pseudo file systems whose changes raise no notices) the
// lookup asks the OS component by component instead. Every function is
// thread-safe.
//
// Failures return -1 (null for pointers) with errno set, like the calls they wrap.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// Buffer size for a resolved real path.
constexpr size_t PLATFORM_MAX_REAL_PATH = 4096;

int PlatformOpen(const char* name, int flags, mode_t mode = 0666);
// open(O_RDONLY). *knownRegular is set when the directory index knows the entry
// opened as a regular file (as of the last change it applied), so the caller may
// do without an fstat to tell it from a directory; false says nothing either way.
int PlatformOpenForRead(const char* name, bool* knownRegular);
// The same, for a caller that may know strlen(name) already: nameLength is that
// length, or 0 when not known (the name is then measured, as it is for a length
// short of its terminator).
int PlatformOpenForRead(const char* name, size_t nameLength, bool* knownRegular);
// fopen with the name resolved; modes starting with 'w' or 'a' may create the leaf
// (an existing entry that differs only in case is reused, as on Windows).
FILE* PlatformFopen(const char* name, const char* mode);
// The mode bits the file system reads have their Windows values on Linux too:
// 0x4000 directory (S_IFDIR), 0x8000 regular file, 0x100 owner read, 0x80 owner write.
int PlatformStat(const char* name, struct stat* st);
// Whether PlatformStat of name would succeed: 0, or -1 with errno. Answered without
// a stat when the directory index, made fresh, knows the entry as a regular file
// or proves it absent; otherwise the stat decides.
int PlatformExists(const char* name);
// Windows permission modes: 0x80 (owner write) set makes the file writable (the
// owner write bit is added), clear makes it read-only (every write bit is
// cleared). Other bits are kept. Returns 0 or -1.
int PlatformChmod(const char* name, int pmode);
int PlatformMkdir(const char* name, mode_t mode = 0777);
int PlatformRmdir(const char* name);
int PlatformRemove(const char* name);  // files only, like unlink
int PlatformRename(const char* from, const char* to);
// dlopen of the resolved file; a name without separators is searched by the
// loader's own rules. Null on failure (dlerror tells why).
void* PlatformLoadModule(const char* name, int dlopenFlags);

// The real spelling of `name` into out (always terminated). Returns true when the
// entry exists; otherwise out holds the existing prefix resolved and the rest as
// given, and errno is set.
bool PlatformResolveRealPath(const char* name, char* out, size_t outSize);

// For an open that tries one relative name ('\\' or '/' separators) in several
// directories in turn (each an absolute directory text, as the file system keeps
// them; the index remembers them by address, so a text given here must stay valid
// and unchanged while the module is loaded, as interned texts do): the index of
// the first directory the name may be in, or count when it
// is in none. Directories before the answer are proved not to hold the name as
// fresh lookups would; the answer itself is only a candidate, to be opened as
// usual (and the next ones tried when that fails). No system call when nothing
// changed, beyond one read of the change queue per lookup batch.
size_t PlatformFirstCandidate(const char* const* dirs, size_t count, const char* relative);

// Index configuration, mainly for tests and diagnostics. Changing it drops the
// index (every watch is removed) and starts afresh.
struct PlatformNameIndexOptions {
  bool useNotification = true;  // false: never index, always ask the OS
  int maxWatches = -1;          // below 0: as many as the system allows
};
void PlatformConfigureNameIndex(const PlatformNameIndexOptions& options);

struct PlatformNameIndexStats {
  unsigned long long queueReads;      // reads of the notification queue
  unsigned long long eventsApplied;   // notices applied to the index
  unsigned long long directoryLoads;  // directories listed into the index
  unsigned long long unwatchable;     // directories the index could not watch
  unsigned long long osWalks;         // lookups answered by asking the OS per component
  unsigned long long resets;          // whole-index resets (queue overflow)
  // Lookups of the calling thread answered by the candidate probe just before
  // them (the open of the joined name a probe found exactly).
  unsigned long long probeAnswersThisThread;
  // Lookups of the calling thread answered by the search directory their name
  // was joined from, known by its address (CPlatformLookupBatch::NextNameJoinedTo).
  unsigned long long searchDirAnswersThisThread;
  unsigned long long watchedDirectories;
  bool notificationActive;
};
PlatformNameIndexStats PlatformGetNameIndexStats();

// A lookup batch: while one is open on a thread, name lookups of that thread read
// the change queue at most once (the first lookup that needs it), so an open that
// tries several search paths pays for one freshness check. Changes made before the
// batch began are still seen by every lookup in it. Batches nest. Begin returns
// the calling thread's batch, which End (on the same thread) is given back.
struct PlatformLookupBatchState {
  int depth = 0;
  bool drained = false;         // the current batch has read the queue
  void* threadState = nullptr;  // the thread's lookup block that holds this batch
  // Noted for the thread's next lookup (CPlatformLookupBatch::NextNameJoinedTo),
  // which takes it whatever it looks up; null: nothing noted.
  const char* joinedDir = nullptr;
  size_t joinedDirLength = 0;
};
PlatformLookupBatchState* PlatformBeginLookupBatch();
void PlatformEndLookupBatch(PlatformLookupBatchState* batch);
// PlatformFirstCandidate inside the calling thread's open batch, which finds the
// thread's lookup state without a thread-local lookup (relativeLength: strlen).
size_t PlatformFirstCandidateInBatch(PlatformLookupBatchState* batch, const char* const* dirs, size_t count,
                                     const char* relative, size_t relativeLength);
class CPlatformLookupBatch {
 public:
  CPlatformLookupBatch() : m_batch(PlatformBeginLookupBatch()) {}
  ~CPlatformLookupBatch() { PlatformEndLookupBatch(m_batch); }
  // On the thread that made the batch only.
  size_t FirstCandidate(const char* const* dirs, size_t count, const char* relative, size_t relativeLength) const {
    return PlatformFirstCandidateInBatch(m_batch, dirs, count, relative, relativeLength);
  }
  // Tells the thread's next lookup that its name starts with the whole of the
  // length-byte text at dir (an absolute directory text ending in a separator,
  // which stays valid and unchanged while the module is loaded, as interned
  // texts do, and as PlatformFirstCandidate is given them): the index then finds
  // the directory by the text's address and neither hashes nor compares its
  // bytes. On the thread that made the batch only, right before that lookup.
  void NextNameJoinedTo(const char* dir, size_t length) const {
    m_batch->joinedDir = dir;
    m_batch->joinedDirLength = length;
  }
  CPlatformLookupBatch(const CPlatformLookupBatch&) = delete;
  CPlatformLookupBatch& operator=(const CPlatformLookupBatch&) = delete;

 private:
  PlatformLookupBatchState* m_batch;
};
