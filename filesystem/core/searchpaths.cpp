// Search paths: adding, removing, listing and printing them; path-ID records,
// the "//ID/" name prefix and the write-path rule.
//
// The list is changed only on the host's main thread, after all queued async work
// has finished; every change also holds the search-path mutex so that snapshots
// taken on other threads see a consistent list.
#include <climits>
#include <cstring>
#include <string>

#include "core/basefilesystem.h"
#include "core/hotpath.h"
#include "core/searchpathiterator.h"
#include "packs/mapheader.h"
#include "packs/packedstore.h"
#include "packs/packfile.h"
#include "rung0/dbg.h"
#include "rung1/checksum_crc.h"
#include "rung1/strtools.h"
#include "settings/convars.h"

namespace {

constexpr int kFullPathSize = 512;  // composed full paths

bool EndsInSeparator(const char* s) {
  // The length test keeps an empty string from reading the character before its start.
  size_t n = strlen(s);
  return n > 0 && Q_IsPathSeparator(s[n - 1]);
}

// Maps and packed stores are named by their extension at the end of the path
// (one trailing separator allowed), so that a directory such as assets.qpk.d
// stays a directory.
bool EndsInExtension(const char* path, const char* extension) {
  size_t n = strlen(path);
  if (n > 0 && Q_IsPathSeparator(path[n - 1])) --n;
  const size_t m = strlen(extension);
  // The length test comes first so that a path shorter than the extension never forms a pointer
  // before its start. For "a.bsp/" n drops from 6 to 5 and the compare starts at index 1.
  return n >= m && Q_CompareNoCaseN(path + n - m, extension, static_cast<int>(m)) == 0;
}

// Copies a file's path without the one trailing separator EndsInExtension allows.
void CopyWithoutTrailingSeparator(char* dest, const char* path, int size) {
  Q_CopyString(dest, path, size);
  if (EndsInSeparator(dest)) dest[strlen(dest) - 1] = '\0';
}

// Starts at 1 because 0 is the value of an entry that was given no ID. Atomic, so two callers
// cannot draw the same number.
std::atomic<int> g_nextStoreId{1};

}  // namespace

int CBaseFileSystem::NextStoreId() { return g_nextStoreId.fetch_add(1); }

PathSymbol_t CBaseFileSystem::InternPathId(const char* pathId) { return PathSymbols().AddString(pathId); }

// requestOnly has three states: 1 sets the flag, 0 clears it, and -1 leaves an existing record as
// it is and creates a new one with the flag off. Entries hold the returned pointer, so a record
// must stay at its address, which is why the list stores pointers. Entries read the flag through
// the record, so a change shows at once even in snapshots already taken.
PathIdRecord_t* CBaseFileSystem::FindOrAddPathIdRecord(PathSymbol_t pathId, int requestOnly) {
  for (PathIdRecord_t* record : m_pathIdRecords) {
    if (record->pathId == pathId) {
      if (requestOnly != -1) record->requestOnly = requestOnly != 0;
      return record;
    }
  }
  auto* record = new PathIdRecord_t;
  record->requestOnly = requestOnly == 1;
  record->pathId = pathId;
  record->pathIdText = PathSymbols().String(pathId);
  m_pathIdRecords.push_back(record);
  return record;
}

// Turns "//MOD/cfg/a.cfg" into the path ID "MOD" and the name "cfg/a.cfg"; an ID starting with '*'
// becomes a null path ID. A prefix overrides an ID passed separately, after a warning. The
// resulting path ID points into scratch, which needs MAX_PATH bytes and must live as long as the
// ID is used. A name without the prefix leaves both arguments alone.
void CBaseFileSystem::SplitPathIdPrefix(const char** name, const char** pathId, char* scratch) {
  scratch[0] = '\0';
  const char* n = *name;
  if (!n || n[0] != '/' || n[1] != '/') return;
  if (*pathId) PrintFsWarning(FILESYSTEM_WARNING, "FS: Specified two path IDs (%s, %s).\n", n, *pathId);
  const char* p = n + 2;
  int len = 0;
  while (p[len] && p[len] != '\\' && p[len] != '/' && len < MAX_PATH - 1) {
    scratch[len] = p[len];
    ++len;
  }
  scratch[len] = '\0';
  *pathId = scratch[0] == '*' ? nullptr : scratch;
  p += len;
  // Only one separator is eaten; further ones stay at the front of the name.
  if (*p == '\\' || *p == '/') ++p;
  *name = p;
}

// The returned reference points into the vector and is good only until the next change of the
// list. The entry must be complete when it comes here, since the next shared copy can be taken as
// soon as the lock is released.
CSearchPathEntry& CBaseFileSystem::InsertEntry(size_t index, CSearchPathEntry&& entry) {
  CAutoLock lock(m_searchPathMutex);
  auto it = m_searchPaths.insert(m_searchPaths.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry));
  SearchPathsChanged();
  return *it;
}

void CBaseFileSystem::RemoveEntryAt(size_t index) {
  CAutoLock lock(m_searchPathMutex);
  m_searchPaths.erase(m_searchPaths.begin() + static_cast<std::ptrdiff_t>(index));
  SearchPathsChanged();
}

std::vector<CSearchPathEntry> CBaseFileSystem::SnapshotSearchPaths() {
  CAutoLock lock(m_searchPathMutex);
  return m_searchPaths;
}

// Must be called with the search-path mutex held after each change of the list. It only withdraws
// the shared copy; the next walk that finds none builds a new one, so several changes in a row
// cost one rebuild at most if no walk comes between them.
void CBaseFileSystem::SearchPathsChanged() {
  m_sharedSearchPaths.Publish(nullptr);  // the old copy goes when its last walk ends
  bool basePath = false;
  for (const CSearchPathEntry& entry : m_searchPaths) basePath |= Q_CompareNoCase(entry.PathIdText(), "BASE_PATH") == 0;
  m_hasBasePathEntries.store(basePath, std::memory_order_release);
}

// Takes the published copy without the search-path mutex; only the first walk after a change goes
// through the locked, slower function.
QFS_HOT CSearchPathSnapshotRef CBaseFileSystem::SharedSearchPaths() {
  CSearchPathSnapshotRef shared = m_sharedSearchPaths.Take();
  if (shared) [[likely]] return shared;
  return PublishSharedSearchPaths();
}

CSearchPathSnapshotRef CBaseFileSystem::PublishSharedSearchPaths() {
  CAutoLock lock(m_searchPathMutex);
  // Looked at again under the lock, because another thread may have published a copy between the
  // caller's failed Take and this point.
  CSearchPathSnapshotRef shared = m_sharedSearchPaths.Take();
  if (!shared) {
    std::vector<CSearchPathEntry> copy(m_searchPaths);
    // Links are made in the copy, never in m_searchPaths, where later inserts and erases would
    // make the steps wrong.
    LinkEntriesOfSamePathId(copy);
    m_sharedSearchPaths.Publish(new CSearchPathSnapshot(std::move(copy)));
    shared = m_sharedSearchPaths.Take();
  }
  return shared;
}

// The list holds no reference of its own: it only lets FindOpenPack discover packs that something
// else keeps alive.
void CBaseFileSystem::AddOpenPack(CPackFile* pack) {
  CAutoLock lock(m_searchPathMutex);
  m_openPacks.push_back(pack);
}

// Returns the pack with a reference already added, which the caller must hand on (AdoptPack) or
// release. The newest match is tried first. The callback runs under the mutex.
CPackFile* CBaseFileSystem::FindOpenPack(const std::function<bool(const CPackFile*)>& matches) {
  CAutoLock lock(m_searchPathMutex);
  // A pack whose count reached 0 is still listed until its final release takes
  // it off (under this mutex); TryAddRef passes over it.
  for (size_t i = m_openPacks.size(); i-- > 0;)
    if (matches(m_openPacks[i]) && m_openPacks[i]->TryAddRef()) return m_openPacks[i];
  return nullptr;
}

// A pack that is not in the list is no error; the list is then left as it is.
void CBaseFileSystem::RemoveOpenPack(CPackFile* pack) {
  CAutoLock lock(m_searchPathMutex);
  for (size_t i = 0; i < m_openPacks.size(); ++i) {
    if (m_openPacks[i] == pack) {
      m_openPacks.erase(m_openPacks.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void CBaseFileSystem::InsertSearchPath(const char* path, const char* pathId, SearchPathAddPosition position) {
  InsertSearchPathInternal(path, pathId, position, true);
}

void CBaseFileSystem::InsertSearchPathInternal(const char* path, const char* pathId,
                                               SearchPathAddPosition position, bool mountZips) {
  // Queued async work is finished first, since the list may change only when none of it is
  // running.
  AsyncCompleteAll(INT_MIN);
  if (!path) path = "";

  const bool map = EndsInExtension(path, ".bsp");
  if (map || EndsInExtension(path, ".qpk")) {
    char file[kFullPathSize];
    CopyWithoutTrailingSeparator(file, path, sizeof(file));
    if (map)
      MountMapPack(file, pathId, position);
    else
      MountPackedStore(file, pathId, position);
    return;
  }

  char dir[kFullPathSize];
  dir[0] = '\0';
  if (*path) {
    if (Q_IsRootedPath(path))
      Q_CopyString(dir, path, sizeof(dir));
    else
      Q_MakeAbsolutePath(dir, sizeof(dir), path, nullptr);
    // Lower case, one kind of separator and a closing one give each directory a single spelling,
    // so the symbol compare below finds it again: "C:/Game/Mod" is stored as "c:\game\mod\". An
    // empty path skips all this and stays "".
    Q_ToLower(dir);
    if (!EndsInSeparator(dir)) Q_AppendString(dir, "\\", sizeof(dir), -1);
    Q_NormalizeSeparators(dir, '\\');
  }

  const PathSymbol_t dirSymbol = PathSymbols().AddString(dir);
  const PathSymbol_t idSymbol = InternPathId(pathId);

  int storeId = 0;
  bool haveStoreId = false;
  for (size_t i = 0; i < m_searchPaths.size();) {
    const CSearchPathEntry& entry = m_searchPaths[i];
    if (entry.m_pathSymbol == dirSymbol) {
      // Entries with the same path text share the first one's store ID. As a walk returns each ID
      // once, a directory listed under two path IDs is searched once by a walk that takes both.
      if (!haveStoreId) {
        storeId = entry.m_storeId;
        haveStoreId = true;
      }
      if (entry.PathIdSymbol() == idSymbol) {
        if (position == PATH_ADD_TO_TAIL || i == 0) return;
        // The erase moves the next entry into slot i, so the loop continues without advancing;
        // entry no longer refers to the removed one.
        RemoveEntryAt(i);  // re-added at the head below
        continue;
      }
    }
    ++i;
  }
  if (!haveStoreId) storeId = NextStoreId();

  // Taken after the removals and before the zips go in. With 5 entries left and 2 zips, a tail add
  // puts the zips at 5 and 6, then the directory at 5, ahead of them. A head add puts the zips at
  // 0 and 1 and the directory at 2, behind them.
  const size_t lengthAfterScan = m_searchPaths.size();
  int zipsMounted = 0;
  if (mountZips) MountDirectoryZips(dir, pathId, position, &zipsMounted);

  const size_t index = position == PATH_ADD_TO_TAIL ? lengthAfterScan : static_cast<size_t>(zipsMounted);
  InsertEntry(index, CSearchPathEntry(dirSymbol, FindOrAddPathIdRecord(idSymbol, -1), storeId));
}

void CBaseFileSystem::MountDirectoryZips(const char* directory, const char* pathId, SearchPathAddPosition position,
                                         int* mountedCount) {
  *mountedCount = 0;
  // A zip's full name must fit a path buffer; a longer directory cannot hold any.
  if (strlen(directory) + 1 >= static_cast<size_t>(MAX_PATH)) return;

  auto zipPath = [directory](int n, char* full) {
    char name[MAX_PATH];
    Q_FormatString(name, sizeof(name), "zip%i.zip", n);
    Q_JoinPath(directory, name, full, MAX_PATH);
  };
  std::vector<int64_t> sizes;
  // Numbering must have no gap: with zip0, zip1 and zip3 present the probe stops at 2 and zip3 is
  // not mounted. The sizes are kept because the second loop runs from the highest number down and
  // passes them to ParseDirectory.
  for (int n = 0;; ++n) {
    char full[MAX_PATH];
    zipPath(n, full);
    FsStat_t st{};
    if (FS_stat(full, &st, nullptr) != 0) break;
    sizes.push_back(st.size);
  }

  const PathSymbol_t dirSymbol = PathSymbols().AddString(directory);
  PathIdRecord_t* record = FindOrAddPathIdRecord(InternPathId(pathId), -1);

  // Each entry is published (inserted) only once its pack is attached and its
  // directory read: walks on other threads share the list without the mutex.
  for (int n = static_cast<int>(sizes.size()) - 1; n >= 0; --n) {
    char full[MAX_PATH];
    zipPath(n, full);
    CSearchPathEntry entry(dirSymbol, record, NextStoreId());

    // Share a pack already open for the same file (the last live match).
    CPackFile* pack = FindOpenPack([&](const CPackFile* open) {
      return Q_CompareNoCase(open->m_fileName.c_str(), full) == 0;
    });
    if (pack) {
      // FindOpenPack has already added the reference that the entry takes over here.
      entry.AdoptPack(pack);
    } else {
      pack = CreateZipPackFile(this);
      pack->m_pathId = dirSymbol;
      pack->m_fileName = full;
      pack->m_fileTime = GetFileTime(full, nullptr);
      pack->m_file = FS_fopen(full, "rb", 0, nullptr);
      bool parsed = false;
      if (pack->m_file) {
        // A larger buffer serves the reading of the directory; afterwards the configured size is
        // put back.
        FS_SetBufferSize(pack->m_file, 32768);
        // For a zip the archive is the whole file, hence offset 0; a map passes the length and
        // offset of its lump instead.
        parsed = pack->ParseDirectory(static_cast<uint64_t>(sizes[n]), 0);
        if (parsed) FS_SetBufferSize(pack->m_file, static_cast<unsigned>(filesystem_buffer_size.GetInt()));
      }
      if (!parsed) {
        pack->Release();  // closes its file; it was never listed
        // The zip is passed over without raising the count, so the head indices of the following
        // ones stay contiguous. The entry dies here without ever being listed.
        continue;
      }
      AddOpenPack(pack);
      entry.AdoptPack(pack);
    }
    // Higher numbers come first either way. Three zips added to the tail of 4 entries give zip2 at
    // 4, zip1 at 5 and zip0 at 6; at the head they take 0, 1 and 2. A file present in several zips
    // is thus met first in the highest.
    const size_t index =
        position == PATH_ADD_TO_TAIL ? m_searchPaths.size() : static_cast<size_t>(*mountedCount);
    InsertEntry(index, std::move(entry));
    ++*mountedCount;
  }
}

void CBaseFileSystem::MountMapPack(const char* path, const char* pathId, SearchPathAddPosition position) {
  char idScratch[MAX_PATH];
  SplitPathIdPrefix(&path, &pathId, idScratch);

  // Two spellings are kept: mapText, which may be relative, names the entry and is what
  // DropSearchPath compares, while full is the resolved path used to open the file and to
  // recognise the same map.
  char mapText[kFullPathSize];
  Q_CopyString(mapText, path, sizeof(mapText));
  Q_ToLower(mapText);
  Q_NormalizeSeparators(mapText, '\\');

  char full[kFullPathSize];
  if (Q_IsRootedPath(mapText))
    Q_CopyString(full, mapText, sizeof(full));
  else if (!ResolveFullPath(mapText, nullptr, full, sizeof(full), FILTER_NONE, nullptr))
    return;

  for (const CSearchPathEntry& entry : m_searchPaths)
    if (entry.IsMapPack() && Q_CompareNoCase(entry.Pack()->m_fileName.c_str(), full) == 0) return;

  // At most one map stays mounted. This runs after the check above, so asking for the mounted map
  // again changes nothing, but before the new file is opened, so a map that fails to open leaves
  // none mounted.
  RemoveMapSearchPaths();

  const PathSymbol_t mapSymbol = PathSymbols().AddString(mapText);
  // Derived from the full path, so remounting the same map gives the same ID. The top bit makes it
  // negative as an int, apart from the counter's IDs, which count up from 1.
  const int storeId = static_cast<int>(CRC32_ProcessSingleBuffer(full, strlen(full)) | 0x80000000u);
  // Computed after RemoveMapSearchPaths, which may have shortened the list; an earlier size could
  // lie past the end.
  const size_t index = position == PATH_ADD_TO_TAIL ? m_searchPaths.size() : 0;

  // Consumes one reference to the pack, whether it comes from FindOpenPack or from creation. The
  // trusted flag is worked out before the insert, because snapshots copy the entry as it then is.
  auto insertEntry = [&](CPackFile* pack) {
    CSearchPathEntry entry(mapSymbol, FindOrAddPathIdRecord(InternPathId(pathId), -1), storeId);
    entry.AdoptPack(pack);
    RecomputeTrustedFlag(entry);
    InsertEntry(index, std::move(entry));
  };

  {
    // The map's entry may have just been removed while a running walk's snapshot still holds its
    // pack; such a pack is taken up again instead of reading the file anew.
    CPackFile* reuse = FindOpenPack([&](const CPackFile* pack) {
      return pack->m_isMapPack && pack->m_pathId == mapSymbol && Q_CompareNoCase(pack->m_fileName.c_str(), full) == 0;
    });
    if (reuse) {
      insertEntry(reuse);
      return;
    }
  }

  CStdFilesystemFile* file = FS_fopen(full, "rb", 0, nullptr);
  if (!file) {
    PrintFsWarning(FILESYSTEM_WARNING, "Couldn't open .bsp %s for embedded pack file check\n", full);
    return;
  }

  // Zeroed so that a short read leaves defined bytes for ParseMapHeader.
  unsigned char header[MAP_HEADER_SIZE] = {};
  const int bytesRead = FS_fread(header, MAP_HEADER_SIZE, MAP_HEADER_SIZE, file);
  AddIoStatistics(1, bytesRead > 0 ? static_cast<uint32_t>(bytesRead) : 0);
  FS_fseek(file, 0, FILESYSTEM_SEEK_TAIL);
  const long fileSize = FS_ftell(file);
  MapPackLump_t lump;
  // A failed ftell gives a negative size, which is passed as 0 rather than turning into a huge
  // unsigned number.
  const MapHeaderVerdict verdict = ParseMapHeader(header, fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0, &lump);
  if (verdict != MapHeaderVerdict::HasPack) {
    if (verdict == MapHeaderVerdict::LumpOutsideFile)
      PrintFsWarning(FILESYSTEM_WARNING, "Map %s: its pack lump lies outside the file; not mounted\n", full);
    // No pack owns the file yet, so it is closed by hand on this path; once m_file is set below,
    // releasing the pack does it.
    FS_fclose(file);
    return;
  }

  FS_fseek(file, static_cast<int64_t>(lump.offset), FILESYSTEM_SEEK_HEAD);
  CPackFile* pack = CreateZipPackFile(this);
  if (!pack) {
    FS_fclose(file);
    return;
  }
  pack->m_isMapPack = true;
  pack->m_file = file;
  pack->m_fileName = full;
  if (!pack->ParseDirectory(lump.length, lump.offset)) {
    pack->Release();  // its destruction closes the file
    return;
  }

  // Complete before it is published: walks on other threads may open entries
  // as soon as the entry is listed.
  pack->m_pathId = mapSymbol;
  pack->m_fileTime = GetFileTime(mapText, nullptr);
  pack->CloseContainingFile();  // reopened when needed
  AddOpenPack(pack);
  insertEntry(pack);
}

void CBaseFileSystem::MountPackedStore(const char* path, const char* pathId, SearchPathAddPosition position) {
  char absolute[MAX_PATH];
  // Absolute with one kind of separator, so that the same store named in different ways is found
  // in the list. Case is left alone because the compare ignores it.
  Q_MakeAbsolutePath(absolute, sizeof(absolute), path, nullptr);
  Q_NormalizeSeparators(absolute, '\\');
  const PathSymbol_t idSymbol = InternPathId(pathId);

  CPackedStoreRefCount* store = nullptr;
  for (const CSearchPathEntry& entry : m_searchPaths) {
    CPackedStoreRefCount* existing = entry.PackedStore();
    if (existing && Q_CompareNoCase(existing->FullPath(), absolute) == 0) {
      // A store's entry carries the path ID as its path text too (see the constructor call below),
      // so this compares path IDs. The loop goes on after finding the store under another ID,
      // since a later entry may already have the requested one.
      if (entry.m_pathSymbol == idSymbol) return;  // already mounted under this path ID
      store = existing;
    }
  }
  if (store) {
    // The entry about to be made needs its own reference; a newly opened store brings one along.
    store->AddRef();
  } else {
    store = OpenPackedStore(absolute, this);
    if (!store) return;
    // Checked only when the store is opened; further mounts share the object and with it this
    // result.
    store->m_signatureVerified = store->VerifySignature(nullptr, 0) == SignatureValid;
    store->SetPackId(m_tracker.RegisterPackedStore(store->FullPath(), PathSymbols().String(idSymbol)));
  }

  CSearchPathEntry entry(idSymbol, FindOrAddPathIdRecord(idSymbol, -1), NextStoreId());
  entry.AdoptPackedStore(store);
  RecomputeTrustedFlag(entry);
  InsertEntry(position == PATH_ADD_TO_TAIL ? m_searchPaths.size() : 0, std::move(entry));
}

// The key is spelled as InsertSearchPathInternal and MountMapPack store their texts, but is not
// made absolute, so a directory has to be given by its full path. Returns true if at least one
// entry went.
bool CBaseFileSystem::DropSearchPath(const char* path, const char* pathId) {
  AsyncCompleteAll(INT_MIN);

  char key[kFullPathSize];
  CopyWithoutTrailingSeparator(key, path ? path : "", sizeof(key));
  Q_ToLower(key);
  if (!EndsInExtension(key, ".bsp") && !EndsInSeparator(key)) Q_AppendString(key, "\\", sizeof(key), -1);  // "" gives "\\"
  Q_NormalizeSeparators(key, '\\');
  const PathSymbol_t keySymbol = PathSymbols().AddString(key);
  const PathSymbol_t idSymbol = InternPathId(pathId);

  bool removed = false;
  // Backwards, so an erase shifts only entries that were already examined.
  for (size_t i = m_searchPaths.size(); i-- > 0;) {
    const CSearchPathEntry& entry = m_searchPaths[i];
    if (entry.m_pathSymbol != keySymbol) continue;
    // The reverse of SkipsEntryForPathId: an entry is removed exactly when a walk for that ID
    // would not skip it under the path-ID rule. Without an ID, request-only entries therefore
    // stay.
    bool match;
    if (idSymbol == PATH_SYMBOL_INVALID)
      match = !entry.IsRequestOnly();
    else if (idSymbol == g_PathIdBsp)
      match = entry.PathIdSymbol() == g_PathIdGame && entry.IsMapPack();
    else
      match = entry.PathIdSymbol() == idSymbol;
    if (match) {
      RemoveEntryAt(i);
      removed = true;
    }
  }
  return removed;
}

void CBaseFileSystem::DropSearchPathsById(const char* pathId) {
  if (!pathId) return;
  AsyncCompleteAll(INT_MIN);
  CAutoLock lock(m_searchPathMutex);
  for (size_t i = m_searchPaths.size(); i-- > 0;) {
    // Going backwards makes the swap below correct: whatever is at the back has already been
    // examined. Removing A from A, B, A, C moves C into slot 2, then into slot 0, leaving C, B.
    if (Q_CompareNoCase(m_searchPaths[i].PathIdText(), pathId) == 0) {
      // The last entry takes the removed one's place: order is not kept.
      if (i != m_searchPaths.size() - 1) m_searchPaths[i] = std::move(m_searchPaths.back());
      // What is popped is either the match itself or a moved-from entry that holds no references
      // any more.
      m_searchPaths.pop_back();
      SearchPathsChanged();
    }
  }
}

void CBaseFileSystem::RemoveMapSearchPaths() {
  AsyncCompleteAll(INT_MIN);
  for (size_t i = m_searchPaths.size(); i-- > 0;)
    if (m_searchPaths[i].IsMapPack()) RemoveEntryAt(i);
}

void CBaseFileSystem::ClearSearchPaths() {
  CAutoLock lock(m_searchPathMutex);
  // The references are dropped from the last entry to the first, before clear destroys the
  // entries. Walks still running keep theirs through their snapshot.
  for (size_t i = m_searchPaths.size(); i-- > 0;) m_searchPaths[i].ReleaseReferences();
  m_searchPaths.clear();
  m_searchPaths.shrink_to_fit();
  SearchPathsChanged();
}

void CBaseFileSystem::SetPathIdRequestOnly(const char* pathId, bool requestOnly) {
  FindOrAddPathIdRecord(InternPathId(pathId), requestOnly ? 1 : 0);
}

// Joins the paths with ';' and returns the size needed including the terminator, even if dest is
// null or too small, so a first call can ask for the size. Two paths "c:\a\" and "c:\b\" give 5 +
// 1 + 5 characters and a result of 12; no match gives 1.
int CBaseFileSystem::BuildSearchPathString(const char* pathId, bool includeZipPacks, char* dest, int destSize) {
  CAutoLock lock(m_searchPathMutex);
  if (destSize > 0 && dest) dest[0] = '\0';
  std::string text;
  // The iterator may have to publish a new shared copy, which locks the mutex this function
  // already holds, so the mutex must allow its owner to lock it again. The walk also lists a store
  // only once.
  CSearchPathIterator it(this, pathId, includeZipPacks ? FILTER_NONE : FILTER_CULLPACK);
  for (const CSearchPathEntry* entry = it.Next(); entry; entry = it.Next()) {
    if (!text.empty()) text += ';';
    if (entry->Pack()) {
      text += entry->Pack()->m_fileName;
      text += '\\';
    } else if (entry->PackedStore()) {
      text += entry->PackedStore()->FullPath();
    } else {
      text += entry->m_pathText;
    }
  }
  if (destSize > 0 && dest) Q_CopyString(dest, text.c_str(), destSize);
  return static_cast<int>(text.size()) + 1;
}

void CBaseFileSystem::DumpSearchPaths() {
  Msg("---------------\n");
  Msg("Paths:\n");
  // Reads the list itself rather than a walk, so request-only entries and repeated store IDs are
  // printed too.
  for (const CSearchPathEntry& entry : m_searchPaths) {
    const char* tag = "";
    const char* detail = "";
    if (entry.Pack()) {
      if (entry.Pack()->m_isMapPack) {
        tag = "(map)";
      } else {
        tag = "(pack) ";
        detail = entry.Pack()->m_fileName.c_str();
      }
    } else if (entry.PackedStore()) {
      tag = "(QPK)";
      detail = entry.PackedStore()->FullPath();
    }
    Msg("\"%s\" \"%s\" %s%s\n", entry.m_pathText, entry.PathIdText(), tag, detail);
  }
}

// Returns the first plain directory with the path ID, or the first of any ID when pathId is null;
// packs and packed stores are passed over. Null means there is none.
const char* CBaseFileSystem::FindWritePathEntry(const char* pathId) {
  const PathSymbol_t idSymbol = InternPathId(pathId);
  CAutoLock lock(m_searchPathMutex);
  for (const CSearchPathEntry& entry : m_searchPaths) {
    if (entry.Pack() || entry.PackedStore()) continue;
    if (pathId && entry.PathIdSymbol() != idSymbol) continue;
    return entry.m_pathText;  // interned: stays valid
  }
  return nullptr;
}

// Never returns null. For "game" it tries "game_write", then "game", and warns if both are absent;
// then come "DEFAULT_WRITE_PATH", the first plain directory in the list and finally the current
// directory. A null or empty path ID starts at "DEFAULT_WRITE_PATH" without a warning.
const char* CBaseFileSystem::ResolveWritePath(const char* /*fileName*/, const char* pathId) {
  if (pathId && *pathId) {
    const char* found = nullptr;
    if (Q_CompareNoCase(pathId, "game") == 0)
      found = FindWritePathEntry("game_write");
    else if (Q_CompareNoCase(pathId, "mod") == 0)
      found = FindWritePathEntry("mod_write");
    if (!found) found = FindWritePathEntry(pathId);
    if (found) return found;
    PrintFsWarning(FILESYSTEM_WARNING, "Requested non-existent write path %s!\n", pathId);
  }
  if (const char* found = FindWritePathEntry("DEFAULT_WRITE_PATH")) return found;
  if (const char* found = FindWritePathEntry(nullptr)) return found;
  return ".\\";
}
