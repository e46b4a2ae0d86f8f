// The directory index: a tree of the directories lookups have passed through,
// rooted at "/", each listed once and then kept current by inotify notices.
//
// Freshness. A change made by any process queues its inotify notice before the
// changing call returns. A lookup that must be fresh therefore reads the notice
// queue (one read() that usually returns EAGAIN) and applies what it finds before
// consulting the tree. Directories are watched before they are listed, and notices
// are applied in order and idempotently, so a listing that raced with changes is
// corrected by the notices that follow it. A lookup whose every component matched
// exactly may skip the read: its answer is an existing path, and the caller
// resolves again if the OS then reports the path missing.
//
// Locks, in this order: m_drainMutex (reading the queue, and every change to the
// tree), then m_treeLock (shared by lookups, exclusive while the tree changes).
// The tree therefore only changes under m_drainMutex, so its holder may walk the
// tree without m_treeLock. System calls never run under m_treeLock.
//
// Symbolic links inside the tree are expanded on the way (their targets read
// once, a change of the link shows as a notice in its directory), so every node
// sits at its canonical path and every change above it is seen.
#include "platform/nameindex.h"

#include "core/hotpath.h"
#include "platform/hashednametable.h"
#include "platform/namewords.h"
#include "platform/readmostlylock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMaxPath = PLATFORM_MAX_REAL_PATH;
constexpr int kMaxLinkExpansions = 40;  // as the kernel's ELOOP limit
constexpr int kMaxLoadRounds = 256;     // loads per lookup before handing it to the OS
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

using namewords::FoldByte;

std::string FoldName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldByte(c);
  return out;
}

// File systems whose changes raise no inotify notice here (remote, or synthesised
// by the kernel): their directories are never indexed.
bool IsUnwatchableFs(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case NFS_SUPER_MAGIC: case SMB_SUPER_MAGIC: case CIFS_SUPER_MAGIC: case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC: case V9FS_MAGIC: case CEPH_SUPER_MAGIC: case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC: case AFS_FS_MAGIC: case NCP_SUPER_MAGIC: case OCFS2_SUPER_MAGIC:
    case 0x01161970 /* gfs2 */: case 0x0BD00BD0 /* lustre */: case 0x47504653 /* gpfs */:
    case 0x19830326 /* beegfs */: case 0x786f4256 /* vboxsf */: case 0x7C7C6673 /* prl_fs */:
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC: case DEVPTS_SUPER_MAGIC:
    case BPF_FS_MAGIC: case PSTOREFS_MAGIC: case EFIVARFS_MAGIC: case HOSTFS_SUPER_MAGIC:
    case XENFS_SUPER_MAGIC: case RDTGROUP_SUPER_MAGIC: case BINFMTFS_MAGIC: case SELINUX_MAGIC:
      return true;
    default:
      return false;
  }
}

// Copies n bytes, turning every '\\' into '/' (dest and src must not overlap).
inline void CopyWithSlashes(char* dest, const char* src, size_t n) { namewords::ReplaceCopy(dest, src, n, '\\', '/'); }

enum class Kind : unsigned char { Dir, File, Link, Unknown };

struct Node;

struct Entry {
  std::string name;  // spelling on disk
  Kind kind = Kind::Unknown;
  bool linkKnown = false;
  std::string linkTarget;
  std::unique_ptr<Node> child;  // the listed directory, once loaded
};

// Every lookup hashes its directory part and its leaf (inline: a library call per
// hash showed up); the directory memos and the name filters index by its low and
// middle bits.
inline uint64_t NameHash(std::string_view s) { return namewords::Hash(s); }

// A folded name with its hash, for a lookup that has hashed it already (for the
// name filter): the directory's table then takes it without hashing again.
struct HashedName {
  std::string_view text;
  size_t hash;
};

inline HashedName HashName(std::string_view folded) { return {folded, static_cast<size_t>(NameHash(folded))}; }

// The entries table's tag of a folded name: kSoleFileAsFolded when its one
// spelling is a regular file spelled as the folded form itself (as a lower-case
// file is), so that an exact lookup of it is answered from the name's slot,
// without reading the spellings. Set again on every change to a name's spellings
// or to their kinds (SpellingsTag), under the tree lock held exclusively.
constexpr uint8_t kSoleFileAsFolded = 1;

inline uint8_t SpellingsTag(std::string_view folded, const std::vector<Entry>& spellings) {
  return spellings.size() == 1 && spellings[0].kind == Kind::File && spellings[0].name == folded ? kSoleFileAsFolded
                                                                                                 : 0;
}

struct Node {
  // Two bits per folded-name hash of every entry ever added (removals leave their
  // bits): a clear bit proves a name absent without probing the table, which is
  // what most lookups in a search path that lacks the file come down to. All set
  // until the directory is listed, so that a node not indexed never proves
  // anything. First and in a cache line of its own: a probe of a directory that
  // lacks a name reads this line alone.
  alignas(64) uint64_t nameFilter[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
  // Folded name -> the spellings that fold to it (almost always one). With
  // `indexed`, in the second cache line: a lookup of a name the directory holds
  // reads that line, then the name's slot.
  CHashedNameTable<std::vector<Entry>> entries;
  bool indexed = false;    // false: lookups below this directory ask the OS
  int wd = -1;             // inotify watch; -1 when not indexed
  Node* parent = nullptr;  // null for "/"
  std::string name;        // spelling of this directory's entry in its parent
  std::vector<Entry>* Spellings(const HashedName& folded) { return entries.Find(folded.text, folded.hash); }
  const std::vector<Entry>* Spellings(const HashedName& folded) const { return entries.Find(folded.text, folded.hash); }
  // Sets the tag of a folded name the table holds from its spellings as they are now.
  void Retag(const HashedName& folded) {
    const auto place = entries.FindPlace(folded.text, folded.hash);
    if (place.tag) *place.tag = SpellingsTag(folded.text, *place.value);
  }

  // The table's slots use the low bits of the hash; the filter two others.
  static size_t FilterBit(size_t hash) { return (hash >> 7) & 511; }
  static size_t SecondFilterBit(size_t hash) { return (hash >> 23) & 511; }
  void NoteName(size_t hash) {
    for (const size_t bit : {FilterBit(hash), SecondFilterBit(hash)}) nameFilter[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  bool MayHoldHash(size_t foldedHash) const { return MayHold(FilterTest(foldedHash)); }
  // A hash's two filter bits as words and masks, for testing many nodes.
  struct FilterTest {
    explicit FilterTest(size_t hash)
        : wordA(FilterBit(hash) >> 6),
          wordB(SecondFilterBit(hash) >> 6),
          maskA(uint64_t{1} << (FilterBit(hash) & 63)),
          maskB(uint64_t{1} << (SecondFilterBit(hash) & 63)) {}
    size_t wordA, wordB;
    uint64_t maskA, maskB;
  };
  bool MayHold(const FilterTest& t) const { return (nameFilter[t.wordA] & t.maskA) && (nameFilter[t.wordB] & t.maskB); }
};

// Appends to a path under construction; false when it would not fit.
struct PathBuilder {
  char* buf;
  size_t len = 0;
  bool Append(const char* s, size_t n) {
    if (len + n >= kMaxPath) return false;
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
    return true;
  }
  bool AppendComponent(const char* s, size_t n) { return Append("/", 1) && Append(s, n); }
  void PopComponent() {
    while (len > 0 && buf[len - 1] != '/') --len;
    if (len > 0) --len;  // the separator
    buf[len] = '\0';
  }
};

enum class Stop { Found, Missing, NotDir, Unindexed, Load, Classify, ReadLink, Loop, TooLong };

struct WalkResult {
  Stop stop;
  bool allExact;
  Node* node;    // Load/Classify/ReadLink: the directory holding entry (null for "/")
  Entry* entry;  // Load/Classify/ReadLink: the entry to complete
  bool viaLink = false;  // Found: a symbolic link was expanded on the way
};

class CNameIndex;

// One remembered walk to a name's directory, per thread: the directory part as
// given (with its hash, checked first), the node it reached, the real path so far,
// whether every component matched exactly and whether the real path is the key
// itself (no dots, doubled separators or other spellings on the way).
struct DirMemo {
  const CNameIndex* owner = nullptr;
  unsigned long long structureVersion = 0;
  uint64_t keyHash = 0;
  std::string key;
  Node* node = nullptr;
  std::string real;
  bool allExact = false;
  bool realIsKey = false;
};
constexpr size_t kDirMemoSlots = 256;  // per thread; a game touches a few hundred directories
// Two places a directory may be remembered in (the second chosen by other bits of
// its hash), so that directories whose first places collide do not push each
// other out on every lookup.
inline size_t DirMemoPlace(uint64_t keyHash, int way) { return (way ? keyHash >> 32 : keyHash) % kDirMemoSlots; }

// A directory node a probe reached, with whether the walk there matched every
// component exactly, its real path is the walked text itself (the search
// directory without its trailing separator, then the relative directory part)
// and the search directory ends in exactly one separator: a name found exactly
// in such a node then has the joined text (directory text, then relative name)
// as its real path, with '/' for '\\', as a directory memo's exact answer has.
// The flag sits in the low bit (nodes are 64-byte aligned).
class ReachedNode {
 public:
  ReachedNode() = default;
  ReachedNode(Node* node, bool joinedIsReal) : m_bits(reinterpret_cast<uintptr_t>(node) | (joinedIsReal ? 1u : 0u)) {}
  Node* node() const { return reinterpret_cast<Node*>(m_bits & ~uintptr_t{1}); }
  bool joinedIsReal() const { return m_bits & 1; }
  explicit operator bool() const { return m_bits != 0; }

 private:
  uintptr_t m_bits = 0;
};

// One remembered directory of a candidate probe, per thread: a search directory
// (by address: the caller's texts never change), a relative directory part under
// it ('/'-separated) and the node they reach. Like DirMemo, valid while the
// structure version stands and never filled from a walk that expanded a link.
struct alignas(64) ProbeMemo {  // one cache line
  const CNameIndex* owner = nullptr;
  unsigned long long structureVersion = 0;
  const char* dir = nullptr;
  std::string relDir;
  ReachedNode node;
};
constexpr size_t kProbeMemoSlots = 512;  // search directories x directories a game reads from
// Two places a pair may be remembered in (the second chosen by other bits), so
// that a few hundred pairs rarely push each other out.
inline void ProbeMemoPlaces(ProbeMemo* memos, const char* dir, uint64_t relDirHash, ProbeMemo* places[2]) {
  const uint64_t slotHash = relDirHash ^ (reinterpret_cast<uintptr_t>(dir) * 0x9E3779B97F4A7C15ull);
  places[0] = &memos[(slotHash >> 32) % kProbeMemoSlots];
  places[1] = &memos[(slotHash >> 8) % kProbeMemoSlots];
}

// One remembered run of search directories (by address, in order) for one
// relative directory part, per thread: the node each directory's probe reached
// (null: not remembered, that directory is probed in full). Valid under the same
// rules as ProbeMemo, and filled only from nodes a ProbeMemo could hold, so a
// probe of a whole run reads one memo instead of one per directory.
constexpr size_t kRunMemoDirs = 16;   // longer runs probe directory by directory
constexpr size_t kRunMemoSlots = 64;  // runs (search path lists) x directories a game reads from
struct RunMemo {
  const CNameIndex* owner = nullptr;
  unsigned long long structureVersion = 0;
  uint64_t relDirHash = 0;
  size_t count = 0;
  std::string relDir;
  const char* dirs[kRunMemoDirs] = {};
  Node* nodes[kRunMemoDirs] = {};
  // Bit i: nodes[i] lets a probe answer the open (ReachedNode::joinedIsReal);
  // dirLengths[i] is then the length of dirs[i] (below kMaxPath, as the walk
  // there checked).
  uint32_t joinedIsReal = 0;
  uint16_t dirLengths[kRunMemoDirs] = {};
};

// The answer a candidate probe found for the open that follows it, per thread:
// the probe's first candidate was an exact spelling in a node whose real path is
// its key (the conditions of a directory memo's exact answer), so the lookup of
// the joined name the open then makes (the search directory text followed by the
// relative name, byte for byte) is answered without a second lookup. Valid for
// the next lookup of the thread only (and never past the end of the lookup batch
// the probe ran in), and only while the tree version stands: every change to the tree bumps it (under the
// exclusive lock, before changing anything), so an unchanged version means the
// tree still holds what the probe saw. Answered unverified, as a directory
// memo's answer is: a failing open resolves again, fresh.
struct ProbeAnswer {
  const CNameIndex* owner = nullptr;  // null: none
  unsigned long long treeVersion = 0;
  bool regularFile = false;
  const char* dir = nullptr;  // the search directory's text (which never changes)
  size_t dirLength = 0;
  size_t relativeLength = 0;
  char relative[kMaxPath];  // the relative name as the probe was given it
};

// Everything a thread keeps for lookups, in one block behind one thread_local
// pointer. In the optimised build (TLS descriptors, thread-locals within the
// loader's static reserve) reading it is a load; in the other builds of the
// loaded module it is a __tls_get_addr call. Either way each entry point reads
// the pointer once and hands the block down, so that the lines it needs stay few.
struct ThreadState {
  unsigned lockSlot = CReadMostlyLock::ThreadSlot();  // this thread's reader slot
  PlatformLookupBatchState batch;
  // Lookups answered by a search directory's memo (for tests).
  unsigned long long searchDirAnswersTaken = 0;
  // The entry of unknown kind (one a notice reported) that an open's memo answer
  // found, for the open to classify from its descriptor (CNameIndex::
  // SettleOpenedLeaf); null otherwise.
  const Entry* unknownLeaf = nullptr;
  // Every lookup reads the slot, the batch's note and probeAnswer.owner, and the
  // end of every batch writes the batch and the owner: one cache line for all.
  ProbeAnswer probeAnswer;
  DirMemo dirMemo[kDirMemoSlots];
  ProbeMemo probeMemo[kProbeMemoSlots];
  RunMemo runMemo[kRunMemoSlots];
  unsigned long long probeAnswersTaken = 0;  // lookups answered so (for tests)
  // With unknownLeaf (in the first line, which every open's answer clears): the
  // node and the tree's version of that answer.
  const Node* unknownLeafNode = nullptr;
  unsigned long long unknownLeafVersion = 0;
};
static_assert(offsetof(ThreadState, probeAnswer) + sizeof(ProbeAnswer::owner) <= 64);

thread_local ThreadState* tl_state = nullptr;  // constant-initialised: no guard to test

// Owns the block and frees it when the thread ends. A lookup made by a later
// thread_local destructor of the same thread gets a new block, which is then
// not freed (the owner is gone).
struct ThreadStateOwner {
  ThreadState* state = nullptr;
  ~ThreadStateOwner() {
    tl_state = nullptr;
    delete state;
    state = nullptr;
  }
};

[[gnu::noinline]] ThreadState& CreateThreadState() {
  static thread_local ThreadStateOwner owner;
  ThreadState* state = new ThreadState;
  state->batch.threadState = state;
  owner.state = state;
  tl_state = state;
  return *state;
}

inline ThreadState& CurrentThreadState() {
  ThreadState* state = tl_state;
  return state ? *state : CreateThreadState();
}

// Holds a reader-writer lock for reading through the thread's own slot (taking
// it by the plain lock_shared would look the slot up again).
class CSlotReadLock {
 public:
  CSlotReadLock(CReadMostlyLock& lock, unsigned slot) : m_lock(lock), m_slot(slot) { m_lock.lock_shared(m_slot); }
  ~CSlotReadLock() {
    if (m_held) m_lock.unlock_shared(m_slot);
  }
  void unlock() {
    m_lock.unlock_shared(m_slot);
    m_held = false;
  }
  CSlotReadLock(const CSlotReadLock&) = delete;
  CSlotReadLock& operator=(const CSlotReadLock&) = delete;

 private:
  CReadMostlyLock& m_lock;
  unsigned m_slot;
  bool m_held = true;
};

// True when the thread's current lookup batch has read the queue already; marks
// it as read otherwise (false outside a batch).
bool LookupBatchDrained(ThreadState& ts) {
  if (ts.batch.depth == 0) return false;
  if (ts.batch.drained) return true;
  ts.batch.drained = true;
  return false;
}

// The name an open tries in every search directory, prepared once for them all.
struct ProbeName {
  std::string_view relDir;  // '/'-separated; empty for a file directly in the directory
  std::string_view leaf;
  HashedName foldedLeaf;
  uint64_t relDirHash;
};

// The spellings a probe found for its leaf, with their tag (SpellingsTag).
using FoundSpellings = CHashedNameTable<std::vector<Entry>>::ConstPlace;

// Page-aligned (there is one): a lookup's slot of the tree lock and the
// versions after the lock then lie in one page.
class alignas(4096) CNameIndex {
 public:
  CNameIndex() { ResetLocked(true); }

  void Configure(const PlatformNameIndexOptions& options) {
    std::lock_guard<std::mutex> drain(m_drainMutex);
    m_options = options;
    ResetLocked(true);
  }

  // nameLength: strlen(name). In line in its callers: an exact hit that a memo
  // answers runs here alone, in a small frame; anything else goes on to
  // ResolveByWalk.
  [[gnu::always_inline]] inline void Resolve(const char* name, size_t nameLength, bool allowUnverified,
                                             NameResolution& r, ThreadState& ts);
  // The answer of Resolve's front when a memo answers name as an exact hit (see
  // ResolveNameFromMemo): the real path into out (outSize bytes, at most
  // kMaxPath), *regularFile, and the batch's note taken. False, with nothing
  // taken, for anything else.
  [[gnu::always_inline]] inline bool AnswerExactFromMemo(const char* name, size_t nameLen, char* out, size_t outSize,
                                                         bool* regularFile, ThreadState& ts);
  // The same, for the rare callers (in line there, it would slow the hot path
  // around them).
  [[gnu::noinline]] void ResolveOutOfLine(const char* name, size_t nameLength, bool allowUnverified,
                                          NameResolution& r, ThreadState& ts) {
    Resolve(name, nameLength, allowUnverified, r, ts);
  }

  PlatformNameIndexStats Stats() {
    PlatformNameIndexStats s{};
    s.queueReads = m_queueReads.load(std::memory_order_relaxed);
    s.eventsApplied = m_eventsApplied.load(std::memory_order_relaxed);
    s.directoryLoads = m_directoryLoads.load(std::memory_order_relaxed);
    s.unwatchable = m_unwatchable.load(std::memory_order_relaxed);
    s.osWalks = m_osWalks.load(std::memory_order_relaxed);
    s.resets = m_resets.load(std::memory_order_relaxed);
    s.probeAnswersThisThread = CurrentThreadState().probeAnswersTaken;
    s.searchDirAnswersThisThread = CurrentThreadState().searchDirAnswersTaken;
    std::lock_guard<std::mutex> drain(m_drainMutex);
    s.watchedDirectories = m_byWd.size();
    s.notificationActive = m_fd >= 0;
    return s;
  }

  void CountOsWalk() { m_osWalks.fetch_add(1, std::memory_order_relaxed); }

  size_t FirstCandidate(const char* const* dirs, size_t count, const char* relative, size_t relLen, ThreadState& ts);
  [[gnu::noinline, gnu::cold]] bool SettleOpenedLeaf(int fd, ThreadState& ts);


 private:
  WalkResult Walk(const char* input, size_t inputLen, NameResolution& r, ThreadState& ts);
  // The rest of Resolve (r's flags already cleared). memoTried: the name is
  // absolute, r.path holds it with '/' and AnswerFromMemo declined it.
  [[gnu::noinline]] void ResolveByWalk(const char* name, size_t nameLen, bool allowUnverified, NameResolution& r,
                                       ThreadState& ts, const char* searchDir, size_t searchDirLength,
                                       bool memoTried);
  enum : int { kMemoUntried = -1, kMemoNone = 0, kMemoFound = 1, kMemoRegularFile = 2 };
  // Resolve's memo front, shared with AnswerExactFromMemo: for an absolute name
  // shorter than outSize (at most kMaxPath) with the index active, the name with
  // '/' into out and AnswerFromMemo's answer on it; kMemoUntried (out untouched)
  // for any other name.
  [[gnu::always_inline]] inline int MemoAnswerInto(const char* name, size_t nameLen, char* out, size_t outSize,
                                                   const char* searchDir, size_t searchDirLength, ThreadState& ts);
  int AnswerFromMemo(const char* path, size_t len, const char* searchDir, size_t dirLen, ThreadState& ts);
  // r's answer for a memo's answer (not kMemoNone).
  static void TakeMemoAnswer(int answer, NameResolution& r) {
    r.result = NameLookup::Found;
    r.regularFile = (answer & kMemoRegularFile) != 0;
    r.unverified = true;
  }
  void RememberSearchDir(const char* name, const char* input, size_t len, const char* realPath, const char* dir,
                         size_t dirLen, Node* node, ThreadState& ts);
  [[gnu::noinline]] bool AnswerFromProbe(const char* name, size_t nameLen, bool allowUnverified, NameResolution& r,
                                         ThreadState& ts, const char* searchDir);
  [[gnu::noinline]] bool AnswerFromProbeInto(const char* name, size_t nameLen, char* out, bool* regularFile,
                                             ThreadState& ts, const char* searchDir);
  enum class Probe { Absent, Candidate, Incomplete };
  static Probe ProbeNode(const Node* node, const HashedName& foldedLeaf, FoundSpellings* spellings);
  static Probe ProbeFilteredNode(const Node* node, const HashedName& foldedLeaf, FoundSpellings* spellings);
  Probe ProbeDirectory(const char* dir, const ProbeName& name, unsigned long long structureVersion, ThreadState& ts,
                       NameResolution& scratch, char* input, ReachedNode* reached,
                       FoundSpellings* spellings);
  void RememberProbeAnswer(ThreadState& ts, const char* dir, size_t dirLen, const char* relative, size_t relLen,
                           const ProbeName& name, const FoundSpellings& spellings, unsigned long long version);
  void DrainFresh();
  void DrainLocked();
  void ApplyEvent(const inotify_event* ev);
  void Complete(const WalkResult& w, const char* realPath);
  std::unique_ptr<Node> LoadDirectory(const char* realPath, Node* parent, const std::string& name);
  void AddEntry(Node* n, std::string_view name, Kind kind);
  void RemoveEntry(Node* n, std::string_view name);
  void DropNode(Node* n);
  void ForgetChild(Entry& e);
  void ForgetSubtree(Node* n);
  void ResetLocked(bool reopen);
  void RemoveDroppedWatches();
  void BumpStructure() { m_structureVersion.fetch_add(1, std::memory_order_release); }

  PlatformNameIndexOptions m_options;
  std::mutex m_drainMutex;
  CReadMostlyLock m_treeLock;  // readers: every lookup; writers: tree changes
  std::atomic<int> m_fd{-1};
  // Bumped by every change to the tree (under the exclusive tree lock): a walk made
  // before a queue read that changed nothing is as fresh as one made after it.
  std::atomic<unsigned long long> m_treeVersion{0};
  // Bumped (likewise) by every change that can alter how a directory component
  // resolves: listings, drops, links, directories removed, twin spellings. The
  // per-thread directory memo is valid while it stands.
  std::atomic<unsigned long long> m_structureVersion{0};
  // Completed queue drains; a lookup that sees two more than when it arrived knows
  // that a whole drain started after it and need not read the queue itself.
  std::atomic<unsigned long long> m_drainGeneration{0};
  // Non-zero while notices read from the queue are not yet applied to the tree.
  std::atomic<int> m_draining{0};
  struct DrainingDone {
    explicit DrainingDone(std::atomic<int>& n) : count(n) {}
    ~DrainingDone() { count.fetch_sub(1); }
    std::atomic<int>& count;
  };
  Entry m_rootEntry;  // "/" (its child is the root node once loaded)
  std::unordered_map<int, std::vector<Node*>> m_byWd;
  std::vector<int> m_wdsToRemove;
  bool m_resetPending = false;

  std::atomic<unsigned long long> m_queueReads{0}, m_eventsApplied{0}, m_directoryLoads{0}, m_unwatchable{0},
      m_osWalks{0}, m_resets{0};
};

// ---- walking ---------------------------------------------------------------

// Walks the tree along input (absolute, '/'-separated, inputLen bytes), writing
// the real path into r.path. Called under m_treeLock (shared) or m_drainMutex.
WalkResult CNameIndex::Walk(const char* input, size_t inputLen, NameResolution& r, ThreadState& ts) {
  char work[kMaxPath];
  char expanded[kMaxPath];
  PathBuilder out{r.path};
  r.path[0] = '\0';
  bool allExact = true;
  int expansions = 0;

  // Ends the walk with the rest of the name as given: `rest` is either a component
  // start (a separator goes first) or the separator after a component.
  auto finishAsGiven = [&](Stop stop, const char* rest, Node* node) -> WalkResult {
    if (stop == Stop::Unindexed) r.indexedLen = out.len;
    if ((*rest != '/' && !out.Append("/", 1)) || !out.Append(rest, strlen(rest))) {
      return {Stop::TooLong, allExact, node, nullptr};
    }
    return {stop, allExact, node, nullptr};
  };

  if (inputLen >= sizeof(work)) return {Stop::TooLong, false, nullptr, nullptr};
  // The name being walked: the input until a link is expanded, then `work`.
  const char* base = input;
  if (!m_rootEntry.child) {
    out.Append("/", 1);
    return {Stop::Load, true, nullptr, &m_rootEntry};
  }
  Node* node = m_rootEntry.child.get();
  const char* p = base;

  // The directory memo covers names whose last component is a plain name.
  const char* lastSlash = namewords::LastByte(base, inputLen, '/');
  const char* leaf = lastSlash ? lastSlash + 1 : nullptr;
  const bool memoUsable = leaf && *leaf && strcmp(leaf, ".") != 0 && strcmp(leaf, "..") != 0;
  const unsigned long long structureVersion = m_structureVersion.load(std::memory_order_acquire);
  DirMemo* memo = nullptr;
  uint64_t keyHash = 0;
  if (memoUsable) {
    const std::string_view key(base, static_cast<size_t>(lastSlash - base));
    keyHash = NameHash(key);
    DirMemo* places[2] = {&ts.dirMemo[DirMemoPlace(keyHash, 0)], &ts.dirMemo[DirMemoPlace(keyHash, 1)]};
    const auto current = [&](const DirMemo* m) { return m->owner == this && m->structureVersion == structureVersion; };
    for (DirMemo* m : places) {
      if (current(m) && m->keyHash == keyHash && m->key == key) {
        node = m->node;
        out.len = 0;
        out.Append(m->real.data(), m->real.size());
        allExact = m->allExact;
        p = leaf;
        break;
      }
    }
    // Stored into the first place unless that holds a current walk.
    if (p != leaf) memo = current(places[0]) ? places[1] : places[0];
  }

  for (;;) {
    while (*p == '/') ++p;
    if (memo && p == leaf && expansions == 0) {
      memo->owner = this;
      memo->structureVersion = structureVersion;
      memo->keyHash = keyHash;
      memo->key.assign(base, static_cast<size_t>(lastSlash - base));
      memo->node = node;
      memo->real.assign(out.buf, out.len);
      memo->allExact = allExact;
      memo->realIsKey = memo->real == memo->key;
      memo = nullptr;
    }
    if (!*p) {
      if (out.len == 0) out.Append("/", 1);
      else if (p > base && p[-1] == '/' && !out.Append("/", 1)) return {Stop::TooLong, allExact, node, nullptr};
      return {Stop::Found, allExact, node, nullptr, expansions > 0};
    }
    const char* q = strchrnul(p, '/');
    const size_t compLen = static_cast<size_t>(q - p);

    if (compLen == 1 && p[0] == '.') {
      p = q;
      continue;
    }
    if (compLen == 2 && p[0] == '.' && p[1] == '.') {
      // The path so far is canonical (links expanded), so ".." is its parent.
      if (node->parent) {
        node = node->parent;
        out.PopComponent();
      }
      p = q;
      continue;
    }
    if (!node->indexed) return finishAsGiven(Stop::Unindexed, p, node);
    if (compLen > NAME_MAX) return finishAsGiven(Stop::Missing, p, node);

    char folded[NAME_MAX + 1];
    namewords::FoldCopy(folded, p, compLen);
    const HashedName key = HashName(std::string_view(folded, compLen));
    if (!node->MayHoldHash(key.hash)) return finishAsGiven(Stop::Missing, p, node);
    std::vector<Entry>* spellings = node->Spellings(key);
    if (!spellings) return finishAsGiven(Stop::Missing, p, node);

    // The exact spelling wins; otherwise the byte-wise smallest of the others.
    Entry* e = nullptr;
    bool exact = false;
    for (Entry& cand : *spellings) {
      if (cand.name.size() == compLen && namewords::SameBytes(cand.name.data(), p, compLen)) {
        e = &cand;
        exact = true;
        break;
      }
      if (!e || cand.name < e->name) e = &cand;
    }
    allExact = allExact && exact;
    if (!out.AppendComponent(e->name.data(), e->name.size())) return {Stop::TooLong, allExact, node, nullptr};

    const char* after = q;
    while (*after == '/') ++after;
    if (!*after) {
      if (*q == '/' && !out.Append("/", 1)) return {Stop::TooLong, allExact, node, nullptr};
      return {Stop::Found, allExact, node, e, expansions > 0};
    }

    switch (e->kind) {
      case Kind::File:
        return finishAsGiven(Stop::NotDir, q, node);
      case Kind::Unknown:
        return {Stop::Classify, allExact, node, e};
      case Kind::Link: {
        if (!e->linkKnown) return {Stop::ReadLink, allExact, node, e};
        if (++expansions > kMaxLinkExpansions) return {Stop::Loop, allExact, node, nullptr};
        const std::string& target = e->linkTarget;
        const size_t restLen = strlen(q);
        if (target.size() + 1 + restLen >= sizeof(expanded)) return {Stop::TooLong, allExact, node, nullptr};
        memcpy(expanded, target.data(), target.size());
        expanded[target.size()] = '/';
        memcpy(expanded + target.size() + 1, q, restLen + 1);
        memcpy(work, expanded, target.size() + 1 + restLen + 1);
        p = base = work;
        if (!target.empty() && target[0] == '/') {
          node = m_rootEntry.child.get();
          out.len = 0;
          out.buf[0] = '\0';
        } else {
          out.PopComponent();  // a relative target starts in the link's directory
        }
        continue;
      }
      case Kind::Dir:
        if (!e->child) return {Stop::Load, allExact, node, e};
        node = e->child.get();
        p = q;
        continue;
    }
  }
}

// The answer to an exact spelling from a remembered directory, with the same
// answer as a walk: path holds the whole name ('/'-separated, len bytes), which
// is then the real path itself. The directory is the one this thread walked to
// for the name's directory part before (a DirMemo whose walk matched every
// component exactly and whose real path is that part as given), or, for a name
// joined from a search directory text (searchDir, dirLen bytes, which path
// starts with), the memo of that directory (by address) and the relative
// directory part, when it lets a probe answer the open
// (ReachedNode::joinedIsReal): the joined text up to the leaf is then the real
// path of its node, and the search directory's bytes are neither hashed nor
// compared. Found (kMemoFound, with kMemoRegularFile for a regular file) when
// the leaf is spelled exactly so in the indexed node; kMemoNone for anything
// else. Called under m_treeLock (shared).
QFS_HOT int CNameIndex::AnswerFromMemo(const char* path, size_t len, const char* searchDir, size_t dirLen,
                                       ThreadState& ts) {
  const char* rel = searchDir ? path + dirLen : path;
  const char* lastSlash = namewords::LastByte(rel, len - static_cast<size_t>(rel - path), '/');
  const char* leaf = lastSlash ? lastSlash + 1 : rel;
  const size_t leafLen = len - static_cast<size_t>(leaf - path);
  if (leafLen == 0 || leafLen > NAME_MAX || (leaf[0] == '.' && (leafLen == 1 || (leafLen == 2 && leaf[1] == '.'))))
      [[unlikely]] {
    return kMemoNone;
  }
  const unsigned long long structureVersion = m_structureVersion.load(std::memory_order_acquire);
  const Node* node = nullptr;
  if (searchDir) [[likely]] {  // a search path's open; the other memo serves absolute names
    // No memo holds a relative directory part with an empty component (here, a
    // separator right after the directory's own one), "." or "..": such a name
    // has another real path.
    if (lastSlash == rel) return kMemoNone;
    const std::string_view relDir(rel, lastSlash ? static_cast<size_t>(lastSlash - rel) : 0);
    ProbeMemo* places[2];
    ProbeMemoPlaces(ts.probeMemo, searchDir, NameHash(relDir), places);
    for (const ProbeMemo* m : places) {
      if (m->dir == searchDir && m->owner == this && m->structureVersion == structureVersion &&
          namewords::SameText(m->relDir, relDir)) {
        if (m->node.joinedIsReal()) node = m->node.node();
        break;
      }
    }
  } else {
    if (!lastSlash) return kMemoNone;
    const std::string_view key(path, static_cast<size_t>(lastSlash - path));
    const uint64_t keyHash = NameHash(key);
    for (int way = 0; way < 2; ++way) {
      const DirMemo& m = ts.dirMemo[DirMemoPlace(keyHash, way)];
      if (m.owner == this && m.structureVersion == structureVersion && m.keyHash == keyHash &&
          namewords::SameText(m.key, key)) {
        if (m.realIsKey && m.allExact) node = m.node;
        break;
      }
    }
  }
  if (!node || !node->indexed) return kMemoNone;
  // The leaf's folded form is hashed without a folded copy, and the table's key
  // is not compared: an entry spelled exactly as the leaf sits only under the
  // leaf's folded form (every entry sits under its own). No name filter here:
  // this answers names the directory holds, and a miss is walked (and filtered)
  // anyway.
  // A name whose tag tells it is a regular file spelled as its folded form is
  // answered by the slot's key, the spellings left unread (an entry is a cache
  // line elsewhere, seldom in the cache when a game opens many files).
  bool regularFile = false;
  const auto spelledSo = [&](const std::string& key, uint8_t tag, const std::vector<Entry>& spellings) {
    if (tag == kSoleFileAsFolded) {
      regularFile = key.size() == leafLen && namewords::SameBytes(key.data(), leaf, leafLen);
      return regularFile;
    }
    for (const Entry& e : spellings) {
      if (e.name.size() == leafLen && namewords::SameBytes(e.name.data(), leaf, leafLen)) {
        regularFile = e.kind == Kind::File;
        if (e.kind == Kind::Unknown) [[unlikely]] {
          ts.unknownLeaf = &e;
          ts.unknownLeafNode = node;
          ts.unknownLeafVersion = m_treeVersion.load(std::memory_order_relaxed);
        }
        return true;
      }
    }
    return false;
  };
  if (!node->entries.FindAccepted(namewords::FoldedHash(leaf, leafLen), spelledSo)) return kMemoNone;
  if (searchDir) ++ts.searchDirAnswersTaken;
  return regularFile ? kMemoFound | kMemoRegularFile : kMemoFound;
}

// After a walk of a joined name (given as name; input: the same with '/', len
// bytes) found its leaf, every component spelled exactly and no link expanded
// (node: the directory holding the leaf; realPath: the walk's answer): when the
// walk's real path is the input itself and the search directory text (dir,
// dirLen bytes, the start of name) ends in exactly one separator, remembers the
// directory and the relative directory part as a probe would have, so that the
// next joined names there are answered by AnswerFromMemo (the separator
// and real-path tests are what make the flag hold). Called under m_treeLock
// (shared).
void CNameIndex::RememberSearchDir(const char* name, const char* input, size_t len, const char* realPath,
                                   const char* dir, size_t dirLen, Node* node, ThreadState& ts) {
  if (dirLen < 2 || input[0] != '/' || input[dirLen - 1] != '/' || input[dirLen - 2] == '/') return;
  if (!namewords::SameBytes(realPath, input, len) || realPath[len] != '\0') return;
  // The directory is known by its address from now on: its text must be what the
  // name starts with (the caller's promise, checked here where it costs little).
  if (strlen(dir) != dirLen || !namewords::SameBytes(dir, name, dirLen)) return;
  const char* rel = input + dirLen;
  const char* lastSlash = namewords::LastByte(rel, len - dirLen, '/');
  const std::string_view relDir(rel, lastSlash ? static_cast<size_t>(lastSlash - rel) : 0);
  ProbeMemo* places[2];
  ProbeMemoPlaces(ts.probeMemo, dir, NameHash(relDir), places);
  const unsigned long long structureVersion = m_structureVersion.load(std::memory_order_acquire);
  const auto current = [&](const ProbeMemo* m) { return m->owner == this && m->structureVersion == structureVersion; };
  ProbeMemo* memo = current(places[0]) ? places[1] : places[0];
  for (ProbeMemo* m : places) {
    if (m->dir == dir && current(m) && namewords::SameText(m->relDir, relDir)) memo = m;
  }
  memo->owner = this;
  memo->structureVersion = structureVersion;
  memo->dir = dir;
  memo->relDir.assign(relDir);
  memo->node = ReachedNode(node, true);
}

// The answer of the probe just before (see ProbeAnswer) when name is the joined
// name it stands for; false otherwise. Either way the answer is gone: it stands
// for the one lookup that follows the probe, whatever that asks.
bool CNameIndex::AnswerFromProbe(const char* name, size_t nameLen, bool allowUnverified, NameResolution& r,
                                 ThreadState& ts, const char* searchDir) {
  if (!allowUnverified) {
    ts.probeAnswer.owner = nullptr;
    return false;
  }
  bool regularFile;
  if (!AnswerFromProbeInto(name, nameLen, r.path, &regularFile, ts, searchDir)) return false;
  r.result = NameLookup::Found;
  r.unverified = true;
  r.relative = false;
  r.regularFile = regularFile;
  r.indexedLen = 0;
  r.error = 0;
  return true;
}

// The same for an unverified lookup, into out (room for nameLen + 1 bytes).
bool CNameIndex::AnswerFromProbeInto(const char* name, size_t nameLen, char* out, bool* regularFile,
                                     ThreadState& ts, const char* searchDir) {
  ProbeAnswer& probe = ts.probeAnswer;
  const bool mine = probe.owner == this;
  probe.owner = nullptr;
  if (!mine) return false;
  // A name joined from the probed directory's own text starts with it (its
  // length is then probe.dirLength: a text never changes).
  if (nameLen != probe.dirLength + probe.relativeLength ||
      (searchDir != probe.dir && !namewords::SameBytes(name, probe.dir, probe.dirLength)) ||
      !namewords::SameBytes(name + probe.dirLength, probe.relative, probe.relativeLength) ||
      m_treeVersion.load(std::memory_order_acquire) != probe.treeVersion) {
    return false;
  }
  CopyWithSlashes(out, name, nameLen + 1);  // the real path the probe found
  *regularFile = probe.regularFile;
  ++ts.probeAnswersTaken;
  return true;
}

inline void CNameIndex::Resolve(const char* name, size_t nameLen, bool allowUnverified, NameResolution& r,
                                ThreadState& ts) {
  // The search directory the name was joined from, when noted for this lookup
  // (CPlatformLookupBatch::NextNameJoinedTo): taken, so that it stands for no other.
  const char* searchDir = ts.batch.joinedDir;
  const size_t searchDirLength = ts.batch.joinedDirLength;
  ts.batch.joinedDir = nullptr;
  if (ts.probeAnswer.owner && AnswerFromProbe(name, nameLen, allowUnverified, r, ts, searchDir)) return;
  r.unverified = false;
  r.relative = false;
  r.regularFile = false;
  r.indexedLen = 0;
  r.error = 0;
  // An absolute name may be answered as the index stands: normalised into r.path,
  // where a memo's exact answer leaves it as the real path (as below).
  const int answer =
      allowUnverified ? MemoAnswerInto(name, nameLen, r.path, kMaxPath, searchDir, searchDirLength, ts) : kMemoUntried;
  ts.unknownLeaf = nullptr;  // an open's answer's alone (AnswerExactFromMemo)
  if (answer > 0) {
    TakeMemoAnswer(answer, r);
    return;
  }
  ResolveByWalk(name, nameLen, allowUnverified, r, ts, searchDir, searchDirLength, answer == kMemoNone);
}

inline int CNameIndex::MemoAnswerInto(const char* name, size_t nameLen, char* out, size_t outSize,
                                      const char* searchDir, size_t searchDirLength, ThreadState& ts) {
  if (nameLen == 0 || nameLen >= outSize || (name[0] != '/' && name[0] != '\\') ||
      m_fd.load(std::memory_order_acquire) < 0) {
    return kMemoUntried;
  }
  CopyWithSlashes(out, name, nameLen + 1);
  CSlotReadLock lock(m_treeLock, ts.lockSlot);
  return AnswerFromMemo(out, nameLen, searchDirLength < nameLen ? searchDir : nullptr, searchDirLength, ts);
}

inline bool CNameIndex::AnswerExactFromMemo(const char* name, size_t nameLen, char* out, size_t outSize,
                                            bool* regularFile, ThreadState& ts) {
  const char* searchDir = ts.batch.joinedDir;
  const size_t searchDirLength = ts.batch.joinedDirLength;
  ts.unknownLeaf = nullptr;  // set by this answer alone
  // A probe's answer goes first, as in Resolve; either way it is gone then.
  if (ts.probeAnswer.owner) [[unlikely]] {
    if (nameLen < outSize && AnswerFromProbeInto(name, nameLen, out, regularFile, ts, searchDir)) {
      ts.batch.joinedDir = nullptr;
      return true;
    }
  }
  const int answer = MemoAnswerInto(name, nameLen, out, outSize, searchDir, searchDirLength, ts);
  if (answer <= 0) return false;
  ts.batch.joinedDir = nullptr;  // the note stood for this lookup alone, as in Resolve
  *regularFile = (answer & kMemoRegularFile) != 0;
  return true;
}

void CNameIndex::ResolveByWalk(const char* name, size_t nameLen, bool allowUnverified, NameResolution& r,
                               ThreadState& ts, const char* searchDir, size_t searchDirLength, bool memoTried) {
  // Normalise: '\\' becomes '/', and a relative name is joined to the current
  // directory (which is always current: the kernel keeps it). An absolute name is
  // normalised into r.path first, where an exact hit leaves it as the answer.
  char input[kMaxPath];
  if (nameLen == 0) {
    r.result = NameLookup::Error;
    r.error = ENOENT;
    r.path[0] = '\0';
    return;
  }
  const bool absolute = name[0] == '/' || name[0] == '\\';
  size_t len = 0;
  if (!absolute) {
    if (getcwd(input, sizeof(input))) {
      len = strlen(input);
      if (len + 1 < sizeof(input) && input[len - 1] != '/') input[len++] = '/';
    } else {
      r.relative = true;
    }
  }
  if (len + nameLen >= sizeof(input)) {
    r.result = NameLookup::Error;
    r.error = ENAMETOOLONG;
    r.path[0] = '\0';
    return;
  }
  const size_t inputLen = len + nameLen;
  if (absolute) {
    if (!memoTried) CopyWithSlashes(r.path, name, nameLen + 1);
  } else {
    CopyWithSlashes(input + len, name, nameLen + 1);
  }

  if (r.relative || m_fd.load(std::memory_order_acquire) < 0) {
    // No index: everything from the root (or the current directory) goes to the OS.
    if (!absolute) memcpy(r.path, input, inputLen + 1);
    r.result = NameLookup::Unindexed;
    return;
  }

  // Called while the walk's entries are still valid (under either lock).
  auto settle = [&](const WalkResult& w) -> bool {
    switch (w.stop) {
      case Stop::Found:
        r.result = NameLookup::Found;
        r.regularFile = w.entry && w.entry->kind == Kind::File;
        return true;
      case Stop::Missing: r.result = NameLookup::Missing; return true;
      case Stop::NotDir: r.result = NameLookup::NotDir; return true;
      case Stop::Unindexed: r.result = NameLookup::Unindexed; return true;
      case Stop::Loop: r.result = NameLookup::Error; r.error = ELOOP; return true;
      case Stop::TooLong: r.result = NameLookup::Error; r.error = ENAMETOOLONG; return true;
      default: return false;
    }
  };

  {
    CSlotReadLock lock(m_treeLock, ts.lockSlot);
    if (!absolute || searchDirLength >= inputLen) searchDir = nullptr;  // not a joined name after all
    if (absolute) {
      if (allowUnverified && !memoTried) {
        if (const int answer = AnswerFromMemo(r.path, inputLen, searchDir, searchDirLength, ts)) {
          TakeMemoAnswer(answer, r);
          return;
        }
      }
      memcpy(input, r.path, inputLen + 1);
    }
    const unsigned long long version = m_treeVersion.load(std::memory_order_relaxed);
    const WalkResult first = Walk(input, inputLen, r, ts);
    if (searchDir && first.stop == Stop::Found && first.entry && first.allExact && !first.viaLink) {
      RememberSearchDir(name, input, inputLen, r.path, searchDir, searchDirLength, first.node, ts);
    }
    if (allowUnverified && first.allExact && (first.stop == Stop::Found || first.stop == Stop::Unindexed)) {
      r.unverified = true;
      settle(first);
      return;
    }
    // Settled now, while the entries the walk reached are valid; kept only if the
    // tree is unchanged after the queue read.
    const bool settled = settle(first);
    lock.unlock();
    // Inside a lookup batch (one open trying several search paths) the queue is
    // read once: notices of changes made before the batch began are applied by
    // then. A verifying lookup (allowUnverified false) always reads it.
    if (!allowUnverified || !LookupBatchDrained(ts)) DrainFresh();
    // A queue read that changed nothing leaves the first walk as fresh as a new one
    // (every change to the tree bumps the version under the exclusive lock).
    if (settled && m_treeVersion.load(std::memory_order_acquire) == version) return;
  }
  for (int round = 0; round < kMaxLoadRounds; ++round) {
    {
      CSlotReadLock lock(m_treeLock, ts.lockSlot);
      if (settle(Walk(input, inputLen, r, ts))) return;
    }
    // Something on the way must be listed, classified or read first.
    std::lock_guard<std::mutex> drain(m_drainMutex);
    const WalkResult w = Walk(input, inputLen, r, ts);
    if (settle(w)) return;
    Complete(w, r.path);
  }
  memcpy(r.path, input, inputLen + 1);
  r.indexedLen = 0;
  r.result = NameLookup::Unindexed;
}

// ---- probing several directories for one name ------------------------------

// What a directory node shows of the leaf; *spellings: the entries that fold to
// it, when the node is indexed and holds some (else untouched).
CNameIndex::Probe CNameIndex::ProbeNode(const Node* node, const HashedName& foldedLeaf,
                                        FoundSpellings* spellings) {
  if (!node->MayHoldHash(foldedLeaf.hash)) return Probe::Absent;  // never for a node not indexed
  return ProbeFilteredNode(node, foldedLeaf, spellings);
}

// ProbeNode of a node whose name filter holds the leaf's bits.
CNameIndex::Probe CNameIndex::ProbeFilteredNode(const Node* node, const HashedName& foldedLeaf,
                                                FoundSpellings* spellings) {
  if (!node->indexed) return Probe::Candidate;
  const FoundSpellings found = node->entries.FindPlace(foldedLeaf.text, foldedLeaf.hash);
  if (!found.value) return Probe::Absent;
  *spellings = found;
  return Probe::Candidate;
}

// What the tree (as it stands: the caller holds m_treeLock shared) shows of name
// in dir: absent; a candidate (it may be there, or the tree cannot tell); or
// incomplete: something on the way must be listed, classified or read first
// (input then holds the whole name, for a lookup that does so). *reached: the
// directory node probed when a memo may hold it, else null. *spellings as for
// ProbeNode.
CNameIndex::Probe CNameIndex::ProbeDirectory(const char* dir, const ProbeName& name,
                                             unsigned long long structureVersion, ThreadState& ts,
                                             NameResolution& scratch, char* input, ReachedNode* reached,
                                             FoundSpellings* spellings) {
  *reached = ReachedNode();
  ProbeMemo* places[2];
  ProbeMemoPlaces(ts.probeMemo, dir, name.relDirHash, places);
  const auto current = [&](const ProbeMemo* m) { return m->owner == this && m->structureVersion == structureVersion; };
  ReachedNode node;
  for (ProbeMemo* m : places) {
    if (m->dir == dir && current(m) && namewords::SameText(m->relDir, name.relDir)) {
      node = m->node;
      break;
    }
  }
  if (!node) {
    const size_t dirLen = strlen(dir);
    // Walk to the directory part: the search directory without its trailing
    // separators, then the relative directory.
    size_t base = dirLen;
    while (base > 0 && (dir[base - 1] == '\\' || dir[base - 1] == '/')) --base;
    if (base == 0 || (dir[0] != '/' && dir[0] != '\\')) return Probe::Candidate;
    if (base + 1 + name.relDir.size() + 1 + name.leaf.size() >= kMaxPath) return Probe::Candidate;
    CopyWithSlashes(input, dir, base);
    size_t len = base;
    if (!name.relDir.empty()) {
      input[len++] = '/';
      memcpy(input + len, name.relDir.data(), name.relDir.size());
      len += name.relDir.size();
    }
    input[len] = '\0';
    const WalkResult w = Walk(input, len, scratch, ts);
    const bool joinedIsReal = base + 1 == dirLen && w.allExact && namewords::SameBytes(scratch.path, input, len) &&
                              scratch.path[len] == '\0';
    input[len] = '/';
    memcpy(input + len + 1, name.leaf.data(), name.leaf.size());
    input[len + 1 + name.leaf.size()] = '\0';
    switch (w.stop) {
      case Stop::Missing:
      case Stop::NotDir:
        return Probe::Absent;  // the directory part is not there
      case Stop::Found:
        if (!w.entry) node = ReachedNode(w.node, joinedIsReal);
        else if (w.entry->kind == Kind::Dir && w.entry->child) node = ReachedNode(w.entry->child.get(), joinedIsReal);
        else if (w.entry->kind == Kind::Dir || w.entry->kind == Kind::Unknown) return Probe::Incomplete;
        else return Probe::Candidate;
        break;
      case Stop::Load:
      case Stop::Classify:
      case Stop::ReadLink:
        return Probe::Incomplete;
      default:
        return Probe::Candidate;
    }
    if (!w.viaLink) {
      ProbeMemo& memo = current(places[0]) ? *places[1] : *places[0];
      memo.owner = this;
      memo.structureVersion = structureVersion;
      memo.dir = dir;
      memo.relDir.assign(name.relDir);
      memo.node = node;
      *reached = node;
    }
  } else {
    *reached = node;
  }
  return ProbeNode(node.node(), name.foldedLeaf, spellings);
}

// Keeps the answer for the open that follows a probe whose first candidate is
// `spellings` in dir (dirLen: its length), in a node reached so that the joined
// text is the real path (see ReachedNode), when the leaf is spelled there
// exactly (and the joined name fits a lookup's buffer: the walk that reached
// the node may have had a shorter leaf). Called under m_treeLock (shared).
void CNameIndex::RememberProbeAnswer(ThreadState& ts, const char* dir, size_t dirLen, const char* relative,
                                     size_t relLen, const ProbeName& name, const FoundSpellings& spellings,
                                     unsigned long long version) {
  if (dirLen + relLen >= kMaxPath) return;
  bool regularFile;
  if (spellings.tag == kSoleFileAsFolded) {
    // A regular file spelled as its folded form: the leaf is that spelling when it
    // is its own folded form (the spellings are left unread, as in AnswerFromMemo).
    if (name.leaf != name.foldedLeaf.text) return;
    regularFile = true;
  } else {
    const Entry* match = nullptr;
    for (const Entry& e : *spellings.value) {
      if (namewords::SameText(e.name, name.leaf)) {
        match = &e;
        break;
      }
    }
    if (!match) return;
    regularFile = match->kind == Kind::File;
  }
  ProbeAnswer& answer = ts.probeAnswer;
  answer.owner = this;
  answer.treeVersion = version;
  answer.regularFile = regularFile;
  answer.dir = dir;
  answer.dirLength = dirLen;
  answer.relativeLength = relLen;
  namewords::CopyBytes(answer.relative, relative, relLen);
}

// The same directory texts (by address) in the same order; a loop, not a memcmp call.
bool SameDirs(const char* const* a, const char* const* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Every directory is probed under one hold of the tree lock, with the name split,
// folded and hashed once. Absences are as fresh as a lookup's: the queue is read
// (once per lookup batch) and the answer kept if the tree did not change, else the
// directories are probed again on the tree the read brought up to date.
size_t CNameIndex::FirstCandidate(const char* const* dirs, size_t count, const char* relative, size_t relLen,
                                  ThreadState& ts) {
  ts.probeAnswer.owner = nullptr;
  ts.batch.joinedDir = nullptr;  // noted for an open's lookup, not for the probe's
  if (count == 0 || m_fd.load(std::memory_order_acquire) < 0) return 0;
  char rel[kMaxPath];
  if (relLen == 0 || relLen >= sizeof(rel)) return 0;
  CopyWithSlashes(rel, relative, relLen + 1);
  // Plain components only: anything else takes the ordinary lookup.
  const auto plain = [&](size_t begin, size_t end) {
    const size_t n = end - begin;
    return !(n == 0 || (n == 1 && rel[begin] == '.') || (n == 2 && rel[begin] == '.' && rel[begin + 1] == '.'));
  };
  size_t componentStart = 0;
  const auto separator = [&](size_t at) {
    if (!plain(componentStart, at)) return false;
    componentStart = at + 1;
    return true;
  };
  if (!namewords::ForEachByteAt(rel, relLen, '/', separator) || !plain(componentStart, relLen)) return 0;
  const char* lastSlash = componentStart ? rel + componentStart - 1 : nullptr;
  const char* leaf = lastSlash ? lastSlash + 1 : rel;
  const size_t leafLen = relLen - static_cast<size_t>(leaf - rel);
  if (leafLen > NAME_MAX) return 0;
  char folded[NAME_MAX + 1];
  namewords::FoldCopy(folded, leaf, leafLen);
  ProbeName name;
  name.relDir = std::string_view(rel, lastSlash ? static_cast<size_t>(lastSlash - rel) : 0);
  name.leaf = std::string_view(leaf, leafLen);
  name.foldedLeaf = HashName(std::string_view(folded, leafLen));
  name.relDirHash = NameHash(name.relDir);
  // A run may be remembered in two places, as a directory is.
  const uint64_t runHash = name.relDirHash ^ ((reinterpret_cast<uintptr_t>(dirs[0]) + count) * 0x9E3779B97F4A7C15ull);
  RunMemo* runPlaces[2] = {&ts.runMemo[(runHash >> 40) % kRunMemoSlots], &ts.runMemo[(runHash >> 20) % kRunMemoSlots]};
  NameResolution scratch;
  char input[kMaxPath];

  // Set once the queue has been read since the call began: a probe made after
  // that (under the lock, so on a tree that cannot change meanwhile) is fresh.
  bool fresh = false;
  for (int round = 0; round < kMaxLoadRounds; ++round) {
    ts.probeAnswer.owner = nullptr;  // only this round's answer may stand
    size_t first = count;
    bool incomplete = false;
    unsigned long long version;
    {
      CSlotReadLock lock(m_treeLock, ts.lockSlot);
      version = m_treeVersion.load(std::memory_order_relaxed);
      const unsigned long long structure = m_structureVersion.load(std::memory_order_relaxed);
      const auto currentRun = [&](const RunMemo* m) { return m->owner == this && m->structureVersion == structure; };
      RunMemo* run = nullptr;
      if (count <= kRunMemoDirs) {
        for (RunMemo* m : runPlaces) {
          if (currentRun(m) && m->count == count && m->relDirHash == name.relDirHash &&
              namewords::SameText(m->relDir, name.relDir) && SameDirs(dirs, m->dirs, count)) {
            run = m;
            break;
          }
        }
      }
      if (!run && count <= kRunMemoDirs) {
        run = currentRun(runPlaces[0]) ? runPlaces[1] : runPlaces[0];
        run->owner = this;
        run->structureVersion = structure;
        run->relDirHash = name.relDirHash;
        run->count = count;
        run->relDir.assign(name.relDir);
        std::copy(dirs, dirs + count, run->dirs);
        std::fill(run->nodes, run->nodes + count, nullptr);
        run->joinedIsReal = 0;
      }
      const Node::FilterTest filter(name.foldedLeaf.hash);
      for (size_t i = 0; i < count; ++i) {
        const Node* known = run ? run->nodes[i] : nullptr;
        // The filter settles most remembered directories; tested here, without a call.
        if (known && !known->MayHold(filter)) continue;
        Probe p;
        FoundSpellings spellings;
        bool joinedIsReal;
        if (known) {
          p = ProbeFilteredNode(known, name.foldedLeaf, &spellings);
          joinedIsReal = (run->joinedIsReal >> i) & 1;
        } else {
          ReachedNode reached;
          p = ProbeDirectory(dirs[i], name, structure, ts, scratch, input, &reached, &spellings);
          joinedIsReal = reached.joinedIsReal();
          if (run && reached) {
            run->nodes[i] = reached.node();
            if (joinedIsReal) {
              run->joinedIsReal |= uint32_t{1} << i;
              run->dirLengths[i] = static_cast<uint16_t>(strlen(dirs[i]));
            }
          }
        }
        if (p == Probe::Absent) continue;
        first = i;
        incomplete = p == Probe::Incomplete;
        if (spellings.value && joinedIsReal) {
          const size_t dirLen = run ? run->dirLengths[i] : strlen(dirs[i]);
          RememberProbeAnswer(ts, dirs[i], dirLen, relative, relLen, name, spellings, version);
        }
        break;
      }
    }
    if (incomplete) {
      // An ordinary lookup of the name there lists what it needs; then again.
      ResolveOutOfLine(input, strlen(input), true, scratch, ts);
      continue;
    }
    if (first == 0 || fresh) return first;
    if (!LookupBatchDrained(ts)) DrainFresh();
    fresh = true;
    // A queue read that changed nothing leaves this probe as fresh as a new one.
    if (m_treeVersion.load(std::memory_order_acquire) == version) return first;
  }
  return 0;  // still listing after every round: each directory is asked in turn
}

// ---- completing the tree (under m_drainMutex) ---------------------------------

void CNameIndex::Complete(const WalkResult& w, const char* realPath) {
  Entry* e = w.entry;
  if (w.stop == Stop::Load) {
    std::unique_ptr<Node> child = LoadDirectory(realPath, w.node, e->name);
    std::unique_lock<CReadMostlyLock> lock(m_treeLock);
    m_treeVersion.fetch_add(1, std::memory_order_release);
    BumpStructure();
    if (child->wd >= 0) m_byWd[child->wd].push_back(child.get());
    e->child = std::move(child);
    return;
  }

  // Classify or read a link. Any failure (the entry vanished, its notice is still
  // queued) leaves the entry to the OS: an unindexed directory node below it.
  Kind kind = e->kind;
  std::string target;
  bool ok = false;
  struct stat st;
  if (w.stop == Stop::Classify) {
    if (fstatat(AT_FDCWD, realPath, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ok = true;
      kind = S_ISDIR(st.st_mode) ? Kind::Dir : S_ISLNK(st.st_mode) ? Kind::Link : Kind::File;
    }
  } else {
    char buf[kMaxPath];
    const ssize_t n = readlink(realPath, buf, sizeof(buf) - 1);
    if (n > 0) {
      ok = true;
      target.assign(buf, static_cast<size_t>(n));
    }
  }
  std::unique_lock<CReadMostlyLock> lock(m_treeLock);
  m_treeVersion.fetch_add(1, std::memory_order_release);
  BumpStructure();
  if (!ok) {
    e->kind = Kind::Dir;
    e->child = std::make_unique<Node>();
    e->child->parent = w.node;
    e->child->name = e->name;
  } else {
    e->kind = kind;
    if (w.stop == Stop::ReadLink) {
      e->linkTarget = std::move(target);
      e->linkKnown = true;
    }
  }
  if (w.node) w.node->Retag(HashName(FoldName(e->name)));  // null: the entry is "/"
}

// An open whose memo answer found an entry of unknown kind (a file reported by a
// notice, never listed) tells its kind from its descriptor: true for a regular
// file. The entry is then recorded as one, so that the name's later opens need
// no fstat, unless the tree changed since the answer (the entry may be another
// by then; a later open settles it). The open's object is the entry's: a
// replacement of the name is a notice that resets the entry's kind.
bool CNameIndex::SettleOpenedLeaf(int fd, ThreadState& ts) {
  const Entry* leaf = std::exchange(ts.unknownLeaf, nullptr);
  if (!leaf) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::lock_guard<std::mutex> drain(m_drainMutex);
  std::unique_lock<CReadMostlyLock> lock(m_treeLock);
  if (m_treeVersion.load(std::memory_order_relaxed) != ts.unknownLeafVersion || leaf->kind != Kind::Unknown) {
    return true;  // another entry by now, or settled already
  }
  // Every change to the tree happens under both locks: the entry and its node
  // are the ones answered while the version stands.
  Entry* entry = const_cast<Entry*>(leaf);
  entry->kind = Kind::File;
  m_treeVersion.fetch_add(1, std::memory_order_release);
  const_cast<Node*>(ts.unknownLeafNode)->Retag(HashName(FoldName(entry->name)));
  return true;
}

std::unique_ptr<Node> CNameIndex::LoadDirectory(const char* realPath, Node* parent, const std::string& name) {
  auto n = std::make_unique<Node>();
  n->parent = parent;
  n->name = name;
  m_directoryLoads.fetch_add(1, std::memory_order_relaxed);

  const int fd = m_fd.load(std::memory_order_relaxed);
  struct statfs sfs;
  const bool watchable = fd >= 0 && statfs(realPath, &sfs) == 0 && !IsUnwatchableFs(sfs.f_type) &&
                         (m_options.maxWatches < 0 || m_byWd.size() < static_cast<size_t>(m_options.maxWatches));
  // Watch first, then list: a change that races with the listing is corrected by
  // its notice.
  const int wd = watchable ? inotify_add_watch(fd, realPath, kWatchMask) : -1;
  DIR* dir = wd >= 0 ? opendir(realPath) : nullptr;
  if (!dir) {
    if (wd >= 0 && !m_byWd.count(wd)) inotify_rm_watch(fd, wd);
    m_unwatchable.fetch_add(1, std::memory_order_relaxed);
    return n;  // not indexed: the OS answers below this directory
  }
  // The listing is read whole first, so that the map is sized once: growing it
  // entry by entry re-walks every node it holds, which a large directory pays for
  // in cache misses.
  std::string names;  // each name with its terminator
  std::vector<Kind> kinds;
  while (const dirent* de = readdir(dir)) {
    const char* dn = de->d_name;
    if (dn[0] == '.' && (dn[1] == '\0' || (dn[1] == '.' && dn[2] == '\0'))) continue;
    kinds.push_back(de->d_type == DT_DIR   ? Kind::Dir
                    : de->d_type == DT_REG ? Kind::File
                    : de->d_type == DT_LNK ? Kind::Link
                                           : Kind::Unknown);
    names.append(dn, strlen(dn) + 1);
  }
  closedir(dir);
  n->entries.Reserve(kinds.size());
  memset(n->nameFilter, 0, sizeof(n->nameFilter));  // listed: from now on the filter holds
  const char* dn = names.data();
  std::string folded;
  for (const Kind kind : kinds) {
    const size_t len = strlen(dn);
    folded.assign(dn, len);
    for (char& c : folded) c = FoldByte(c);
    const HashedName hashed = HashName(folded);
    n->NoteName(hashed.hash);
    const auto place = n->entries.FindOrAddPlace(hashed.text, hashed.hash);
    std::vector<Entry>& spellings = *place.value;
    spellings.emplace_back();
    spellings.back().name.assign(dn, len);
    spellings.back().kind = kind;
    *place.tag = SpellingsTag(hashed.text, spellings);
    dn += len + 1;
  }
  n->wd = wd;
  n->indexed = true;
  return n;
}

// ---- notices (under m_drainMutex) --------------------------------------------

void CNameIndex::DrainFresh() {
  const int fd = m_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  // Fast path, without the drain mutex (so concurrent lookups do not queue on
  // it): an empty queue, with no drain between its read and the tree, means
  // every notice queued before this call has been applied. The queue is asked
  // first; a drainer marks itself before it reads (sequentially consistent).
  // (Counted as one queue read whichever way it goes.)
  int pending = 0;
  if (ioctl(fd, FIONREAD, &pending) == 0 && pending == 0 && m_draining.load() == 0) {
    m_queueReads.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const unsigned long long arrived = m_drainGeneration.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> drain(m_drainMutex);
  if (m_drainGeneration.load(std::memory_order_relaxed) >= arrived + 2) return;
  DrainLocked();
  m_drainGeneration.fetch_add(1, std::memory_order_release);
}

void CNameIndex::DrainLocked() {
  // Room for many notices per read; a read that leaves room for one more of the
  // largest size has emptied the queue.
  alignas(inotify_event) char buf[16384];
  constexpr size_t kLargest = sizeof(inotify_event) + NAME_MAX + 1;
  for (;;) {
    const int fd = m_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    m_queueReads.fetch_add(1, std::memory_order_relaxed);
    // Asking for the queue's length is cheaper than a read that finds it empty.
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == 0 && pending == 0) return;
    m_draining.fetch_add(1);
    const ssize_t n = read(fd, buf, sizeof(buf));
    DrainingDone done(m_draining);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        // The queue itself failed: stop indexing rather than answer stale.
        m_options.useNotification = false;
        ResetLocked(false);
      }
      return;
    }
    if (n == 0) return;
    {
      std::unique_lock<CReadMostlyLock> lock(m_treeLock);
      m_treeVersion.fetch_add(1, std::memory_order_release);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        ApplyEvent(ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    RemoveDroppedWatches();
    if (m_resetPending) {
      ResetLocked(true);
      return;
    }
    if (static_cast<size_t>(n) + kLargest <= sizeof(buf)) return;
  }
}

void CNameIndex::ApplyEvent(const inotify_event* ev) {
  m_eventsApplied.fetch_add(1, std::memory_order_relaxed);
  if (ev->mask & IN_Q_OVERFLOW) {
    m_resetPending = true;  // notices were lost: nothing in the tree can be trusted
    return;
  }
  if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    if (ev->mask & IN_IGNORED) {
      // The kernel dropped the watch itself: never remove it again.
      auto it = m_byWd.find(ev->wd);
      if (it == m_byWd.end()) return;
      std::vector<Node*> nodes = std::move(it->second);
      m_byWd.erase(it);
      for (Node* n : nodes) n->wd = -1;
      for (Node* n : nodes) DropNode(n);
      return;
    }
    for (auto it = m_byWd.find(ev->wd); it != m_byWd.end() && !it->second.empty(); it = m_byWd.find(ev->wd)) {
      DropNode(it->second.back());
    }
    return;
  }
  if (ev->len == 0 || !(ev->mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM))) return;
  auto it = m_byWd.find(ev->wd);
  if (it == m_byWd.end()) return;
  const std::string_view name(ev->name);
  // Changing one node's entries can drop other nodes (a directory reachable twice);
  // each is checked to be still registered before use.
  const std::vector<Node*> nodes = it->second;
  for (Node* n : nodes) {
    auto now = m_byWd.find(ev->wd);
    if (now == m_byWd.end()) return;
    bool live = false;
    for (Node* x : now->second) live = live || x == n;
    if (!live) continue;
    if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
      AddEntry(n, name, (ev->mask & IN_ISDIR) ? Kind::Dir : Kind::Unknown);
    } else {
      RemoveEntry(n, name);
    }
  }
}

void CNameIndex::AddEntry(Node* n, std::string_view name, Kind kind) {
  const std::string folded = FoldName(name);
  const HashedName hashed = HashName(folded);
  n->NoteName(hashed.hash);
  const auto place = n->entries.FindOrAddPlace(hashed.text, hashed.hash);
  std::vector<Entry>& spellings = *place.value;
  // A name new to its folded form cannot be on any remembered walk; a twin
  // spelling or a replaced object can change one.
  if (!spellings.empty()) BumpStructure();
  Entry* known = nullptr;
  for (Entry& e : spellings) {
    if (e.name == name) {
      known = &e;
      break;
    }
  }
  if (known) {
    // A new object under a known name: forget what was known of the old one.
    ForgetChild(*known);
    known->kind = kind;
    known->linkKnown = false;
    known->linkTarget.clear();
  } else {
    Entry e;
    e.name.assign(name);
    e.kind = kind;
    spellings.push_back(std::move(e));
  }
  *place.tag = SpellingsTag(hashed.text, spellings);
}

void CNameIndex::RemoveEntry(Node* n, std::string_view name) {
  const std::string folded = FoldName(name);
  const HashedName hashed = HashName(folded);
  std::vector<Entry>* found = n->Spellings(hashed);
  if (!found) return;
  std::vector<Entry>& spellings = *found;
  for (size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i].name == name) {
      // Remembered walks pass through directories only (never links: walks that
      // expand one are not remembered), so other removals change none of them
      // unless a twin spelling takes over.
      if (spellings[i].kind == Kind::Dir || spellings.size() > 1) BumpStructure();
      ForgetChild(spellings[i]);
      spellings.erase(spellings.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  if (spellings.empty()) n->entries.Erase(hashed.text, hashed.hash);
  else n->Retag(hashed);
}

// Detaches a node from its parent's entry (the entry stays; the directory is
// listed again when next needed).
void CNameIndex::DropNode(Node* n) {
  BumpStructure();
  if (!n->parent) {
    m_resetPending = true;  // "/" itself
    ForgetSubtree(n);
    return;
  }
  const std::string folded = FoldName(n->name);
  if (std::vector<Entry>* spellings = n->parent->Spellings(HashName(folded))) {
    for (Entry& e : *spellings) {
      if (e.child.get() == n) {
        ForgetChild(e);
        return;
      }
    }
  }
  ForgetSubtree(n);  // not found under its parent: at least stop tracking it
}

void CNameIndex::ForgetChild(Entry& e) {
  if (!e.child) return;
  BumpStructure();
  ForgetSubtree(e.child.get());
  e.child.reset();
}

// Unregisters a subtree's watches (removed after the tree lock is released).
void CNameIndex::ForgetSubtree(Node* n) {
  n->entries.ForEach([&](const std::string&, std::vector<Entry>& spellings) {
    for (Entry& e : spellings) {
      if (e.child) ForgetSubtree(e.child.get());
    }
  });
  if (n->wd < 0) return;
  auto it = m_byWd.find(n->wd);
  if (it != m_byWd.end()) {
    std::vector<Node*>& nodes = it->second;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i] == n) {
        nodes.erase(nodes.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    if (nodes.empty()) {
      m_byWd.erase(it);
      m_wdsToRemove.push_back(n->wd);
    }
  }
  n->wd = -1;
}

void CNameIndex::RemoveDroppedWatches() {
  const int fd = m_fd.load(std::memory_order_relaxed);
  for (int wd : m_wdsToRemove) {
    if (fd >= 0) inotify_rm_watch(fd, wd);
  }
  m_wdsToRemove.clear();
}

// Drops the whole tree. Closing the queue removes every watch at once; a fresh
// queue starts with nothing pending.
void CNameIndex::ResetLocked(bool reopen) {
  {
    std::unique_lock<CReadMostlyLock> lock(m_treeLock);
    m_treeVersion.fetch_add(1, std::memory_order_release);
    BumpStructure();
    m_rootEntry.child.reset();
    m_rootEntry.kind = Kind::Dir;
    m_byWd.clear();
    m_wdsToRemove.clear();
    m_resetPending = false;
    const int old = m_fd.exchange(-1);
    if (old >= 0) {
      close(old);
      m_resets.fetch_add(1, std::memory_order_relaxed);
    }
    if (reopen && m_options.useNotification) m_fd.store(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }
}

// The index, once made (constant-initialised: a lookup tests no guard).
std::atomic<CNameIndex*> g_index{nullptr};

[[gnu::noinline]] CNameIndex& CreateIndex() {
  // Never destroyed: lookups may run from other static destructors.
  static CNameIndex* index = new CNameIndex;
  g_index.store(index, std::memory_order_release);
  return *index;
}

inline CNameIndex& Index() {
  CNameIndex* index = g_index.load(std::memory_order_acquire);
  return index ? *index : CreateIndex();
}

// Picks the spelling in `dir` that folds like comp (the byte-wise smallest).
bool FindSpellingInDirectory(const char* dir, const char* comp, size_t compLen, std::string& found) {
  DIR* d = opendir(dir);
  if (!d) return false;
  bool any = false;
  while (const dirent* de = readdir(d)) {
    if (strlen(de->d_name) != compLen) continue;
    bool same = true;
    for (size_t i = 0; same && i < compLen; ++i) same = FoldByte(de->d_name[i]) == FoldByte(comp[i]);
    if (same && (!any || strcmp(de->d_name, found.c_str()) < 0)) {
      found = de->d_name;
      any = true;
    }
  }
  closedir(d);
  return any;
}

}  // namespace

void ResolveName(const char* name, size_t nameLength, bool allowUnverified, NameResolution& r) {
  Index().Resolve(name, nameLength, allowUnverified, r, CurrentThreadState());
}

QFS_HOT bool ResolveNameFromMemo(const char* name, size_t nameLength, char* out, size_t outSize, bool* regularFile) {
  if (outSize > kMaxPath) outSize = kMaxPath;
  return Index().AnswerExactFromMemo(name, nameLength, out, outSize, regularFile, CurrentThreadState());
}

bool PlatformSettleOpenedName(int fd) { return Index().SettleOpenedLeaf(fd, CurrentThreadState()); }

size_t PlatformFirstCandidate(const char* const* dirs, size_t count, const char* relative) {
  if (!dirs || !relative) return 0;
  return Index().FirstCandidate(dirs, count, relative, strlen(relative), CurrentThreadState());
}

size_t PlatformFirstCandidateInBatch(PlatformLookupBatchState* batch, const char* const* dirs, size_t count,
                                     const char* relative, size_t relativeLength) {
  if (!dirs || !relative) return 0;
  return Index().FirstCandidate(dirs, count, relative, relativeLength, *static_cast<ThreadState*>(batch->threadState));
}

void ResolveNameByOs(NameResolution& r) {
  Index().CountOsWalk();
  char rest[kMaxPath];
  strcpy(rest, r.path + r.indexedLen);
  PathBuilder out{r.path, r.indexedLen};
  r.path[out.len] = '\0';
  bool first = r.relative && out.len == 0;  // relative names start without a separator
  const char* p = rest;

  auto appendAsGiven = [&](const char* from, NameLookup result) {
    if (!out.Append(from, strlen(from))) {
      r.result = NameLookup::Error;
      r.error = ENAMETOOLONG;
      return;
    }
    if (out.len == 0) out.Append("/", 1);
    r.result = result;
  };

  for (;;) {
    const char* sep = p;
    while (*p == '/') ++p;
    if (!*p) {
      if (sep != p && !first) out.Append("/", 1);  // keep a trailing separator
      if (out.len == 0) out.Append(r.relative ? "." : "/", 1);
      r.result = NameLookup::Found;
      return;
    }
    const char* q = p;
    while (*q && *q != '/') ++q;
    const size_t compLen = static_cast<size_t>(q - p);
    const size_t before = out.len;
    const bool ok = first ? out.Append(p, compLen) : out.AppendComponent(p, compLen);
    if (!ok) {
      r.result = NameLookup::Error;
      r.error = ENAMETOOLONG;
      return;
    }
    const bool dots = (compLen == 1 && p[0] == '.') || (compLen == 2 && p[0] == '.' && p[1] == '.');
    struct stat st;
    if (!dots && fstatat(AT_FDCWD, r.path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOTDIR) {
        out.len = before;
        r.path[before] = '\0';
        appendAsGiven(first ? p : p - 1, NameLookup::NotDir);
        return;
      }
      if (errno != ENOENT) {
        // Not ours to judge (EACCES, ELOOP, ...): the caller's call reports it.
        out.len = before;
        r.path[before] = '\0';
        appendAsGiven(first ? p : p - 1, NameLookup::Found);
        return;
      }
      out.len = before;
      r.path[before] = '\0';
      std::string spelling;
      const char* dir = before == 0 ? (r.relative ? "." : "/") : r.path;
      if (compLen > NAME_MAX || !FindSpellingInDirectory(dir, p, compLen, spelling)) {
        appendAsGiven(first ? p : p - 1, NameLookup::Missing);
        return;
      }
      if (!(first ? out.Append(spelling.data(), spelling.size())
                  : out.AppendComponent(spelling.data(), spelling.size()))) {
        r.result = NameLookup::Error;
        r.error = ENAMETOOLONG;
        return;
      }
    }
    first = false;
    p = q;
  }
}

void PlatformConfigureNameIndex(const PlatformNameIndexOptions& options) { Index().Configure(options); }

PlatformNameIndexStats PlatformGetNameIndexStats() { return Index().Stats(); }

PlatformLookupBatchState* PlatformBeginLookupBatch() {
  PlatformLookupBatchState& batch = CurrentThreadState().batch;
  ++batch.depth;
  return &batch;
}

void PlatformEndLookupBatch(PlatformLookupBatchState* batch) {
  if (--batch->depth == 0) {
    batch->drained = false;
    batch->joinedDir = nullptr;
    static_cast<ThreadState*>(batch->threadState)->probeAnswer.owner = nullptr;
  }
}
