#include "packs/packedstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "platform/namewords.h"
#include "platform/posixnames.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/md5.h"
#include "rung1/stringhash.h"
#include "rung1/strtools.h"

namespace {

constexpr int kComposedPathSize = 512;
constexpr int kListedPathSize = 520;
constexpr uint32_t kHashPieceSize = 32 * 1024;

// The in-memory index's hash of extensions and directories (rebuilt on every
// open, never stored): the top bits of the shared string hash.
uint16_t NameHash(std::string_view s) { return static_cast<uint16_t>(HashStringBytes(s) >> 48); }

// A name held in the tree (NUL-terminated) against a part of a lookup's name:
// strncmp stops at the held name's end, so nothing past it is read.
bool SameName(const char* held, std::string_view name) {
  return strncmp(held, name.data(), name.size()) == 0 && held[name.size()] == '\0';
}

// The directory file read through the owning file system's base interface, whose
// seek takes an int: offsets past INT_MAX are reached in steps.
class CFileSystemDirectorySource final : public IPackedStoreDirectorySource {
 public:
  CFileSystemDirectorySource(IBaseFileSystem* fs, FsFileHandle_t file) : m_fs(fs), m_file(file) {}
  uint64_t Size() override { return m_fs->Size(m_file); }
  uint64_t ReadAt(uint64_t offset, void* dest, uint64_t count) override {
    if (offset != m_position) {
      uint64_t left = offset;
      const int first = static_cast<int>(std::min<uint64_t>(left, INT_MAX));
      m_fs->Seek(m_file, first, FILESYSTEM_SEEK_HEAD);
      for (left -= first; left > 0;) {
        const int step = static_cast<int>(std::min<uint64_t>(left, INT_MAX));
        m_fs->Seek(m_file, step, FILESYSTEM_SEEK_CURRENT);
        left -= step;
      }
    }
    uint64_t done = 0;
    while (done < count) {
      const int piece = static_cast<int>(std::min<uint64_t>(count - done, 1u << 30));
      const int n = m_fs->Read(static_cast<uint8_t*>(dest) + done, piece, m_file);
      if (n <= 0) break;
      done += static_cast<uint64_t>(n);
    }
    m_position = offset + done;
    return done;
  }

 private:
  IBaseFileSystem* m_fs;
  FsFileHandle_t m_file;
  uint64_t m_position = 0;
};

bool EndsWithNoCase(const char* s, const char* suffix) {
  const size_t n = strlen(s), m = strlen(suffix);
  return n >= m && Q_CompareNoCase(s + n - m, suffix) == 0;
}

bool ChunkKeyLess(const PackedStoreChunkHash_t& r, int archiveIndex, uint32_t offset) {
  if (r.archiveIndex != archiveIndex) return r.archiveIndex < archiveIndex;
  return static_cast<int32_t>(r.offset) < static_cast<int32_t>(offset);
}

}  // namespace

CPackedStore::CPackedStore() {
  std::fill(std::begin(m_extensionBuckets), std::end(m_extensionBuckets), -1);
  m_tree.assign(1, 0);
}

CPackedStore::CPackedStore(const char* basePath, IBaseFileSystem* fs) : CPackedStore() {
  Q_CopyString(m_baseName, basePath, sizeof(m_baseName));
  if (EndsWithNoCase(m_baseName, ".qpk")) m_baseName[strlen(m_baseName) - 4] = '\0';
  if (EndsWithNoCase(m_baseName, "_dir")) m_baseName[strlen(m_baseName) - 4] = '\0';

  char name[kComposedPathSize];
  Q_FormatString(name, sizeof(name), "%s_dir.qpk", m_baseName);
  FsFileHandle_t file = fs->Open(name, "rb", nullptr);
  m_hasDirectoryFile = file != nullptr;
  if (!file) {
    Q_FormatString(name, sizeof(name), "%s.qpk", m_baseName);
    file = fs->Open(name, "rb", nullptr);
  }
  m_fileSystem = fs;
  if (file) Q_CopyString(m_directoryFileName, name, sizeof(m_directoryFileName));
  if (file) {
    CFileSystemDirectorySource source(fs, file);
    char error[kComposedPathSize + 64];
    // Content comes from outside (downloads, mods): a damaged directory file
    // leaves the store empty, so that mounting refuses it, instead of ending
    // the process.
    if (!ReadDirectory(source, basePath, error, sizeof(error))) {
      const size_t n = strlen(error);
      if (n && error[n - 1] == '\n') error[n - 1] = '\0';
      Warning("Refused packed store %s: %s\n", name, error);
    }
  }

  Q_MakeAbsolutePath(m_fullPath, sizeof(m_fullPath), m_baseName, nullptr);
  Q_AppendString(m_fullPath, ".qpk", sizeof(m_fullPath), -1);
  Q_NormalizeSeparators(m_fullPath, '\\');
  if (file) fs->Close(file);
}

CPackedStore::~CPackedStore() {
  for (PackedStoreArchiveSlot_t& slot : m_archiveSlots)
    if (slot.file >= 0) close(slot.file);
}

bool CPackedStore::ReadDirectory(IPackedStoreDirectorySource& source, const char* nameForMessages, char* error,
                                 int errorSize) {
  PackedStoreDirectory_t d;
  if (!QpkParseDirectory(source, nameForMessages, &d, error, static_cast<size_t>(errorSize))) return false;
  if (!CheckArchiveSlots(d.tree, error, errorSize)) return false;
  m_treeSize = d.treeSize;
  m_tree = std::move(d.tree);
  m_chunkHashes = std::move(d.chunkHashes);
  memcpy(m_treeMd5, d.treeMd5, sizeof(m_treeMd5));
  memcpy(m_chunkHashesMd5, d.chunkHashesMd5, sizeof(m_chunkHashesMd5));
  memcpy(m_thirdMd5, d.thirdMd5, sizeof(m_thirdMd5));
  m_publicKey = std::move(d.publicKey);
  m_signature = std::move(d.signature);
  m_signedSize = d.signedSize;
  // Embedded data follows the tree, whatever the header's size (28, 12 or none).
  m_embeddedDataOffset = uint64_t(d.headerSize) + d.treeSize;
  const long malformedAt = BuildNameIndex();
  if (malformedAt >= 0 && !IsEmpty())
    DevWarning("qpk %s: the directory tree is malformed at offset %ld; the entries from there on are ignored\n",
               nameForMessages, malformedAt);
  return true;
}

bool CPackedStore::CheckArchiveSlots(const std::vector<uint8_t>& tree, char* error, int errorSize) {
  // Archive n lives in slot n mod 512 and the directory file in slot 511: two
  // indexes of one store that share a slot could never both be read. Such a
  // store is refused when it is opened rather than failing on its first read.
  // Only first parts are read, so only they count.
  struct Checker {
    std::array<int, QPK_ARCHIVE_SLOTS> owner;
    int first = -1, second = -1;
    bool Extension(const char*) { return true; }
    bool Directory(const char*) { return true; }
    bool File(const char*, const char*, const PackedStoreTreeEntry_t& e) {
      if (e.partCount == 0) return true;
      const int archive = e.PartArchive(0);
      int& slot = owner[static_cast<size_t>(archive & (QPK_ARCHIVE_SLOTS - 1))];
      if (slot == -1) slot = archive;
      if (slot == archive) return true;
      first = slot;
      second = archive;
      return false;
    }
  } checker;
  checker.owner.fill(-1);
  QpkWalkTree(tree.data(), tree.size(), checker);
  if (checker.second < 0) return true;
  Q_FormatString(error, errorSize, "archives %d and %d share one of the %d archive slots", checker.first,
                 checker.second, QPK_ARCHIVE_SLOTS);
  return false;
}

long CPackedStore::BuildNameIndex() {
  struct Builder {
    CPackedStore& store;
    bool Extension(const char* ext) {
      int& head = store.m_extensionBuckets[NameHash(ext) % EXTENSION_BUCKETS];
      ExtensionNode node;
      node.next = head;
      node.extension = ext;
      std::fill(std::begin(node.directoryBuckets), std::end(node.directoryBuckets), -1);
      head = static_cast<int>(store.m_extensionNodes.size());
      store.m_extensionNodes.push_back(node);
      return true;
    }
    bool Directory(const char* dir) {
      const uint16_t hash = NameHash(dir);
      int& head = store.m_extensionNodes.back().directoryBuckets[hash % DIRECTORY_BUCKETS];
      DirectoryNode node{head, dir, hash};
      head = static_cast<int>(store.m_directoryNodes.size());
      store.m_directoryNodes.push_back(node);
      return true;
    }
    bool File(const char*, const char*, const PackedStoreTreeEntry_t& e) {
      store.m_fileNames.push_back({static_cast<int>(store.m_directoryNodes.size()) - 1, e.name});
      for (uint32_t i = 0; i < e.partCount; ++i) {
        const int archive = e.PartArchive(i);
        if (archive != QPK_DIRECTORY_ARCHIVE) store.m_highestArchiveIndex = std::max(store.m_highestArchiveIndex, archive);
      }
      return true;
    }
  } builder{*this};
  const long result = QpkWalkTree(m_tree.data(), m_tree.size(), builder);
  size_t slots = 16;
  while (slots < m_fileNames.size() * 2) slots *= 2;
  m_fileSlots.assign(slots, FileSlot{});
  for (const auto& [node, name] : m_fileNames)
    if (node >= 0) IndexFile(node, name);
  m_fileNames.clear();
  m_fileNames.shrink_to_fit();
  return result;
}

size_t CPackedStore::FileSlotHash(int directoryNode, std::string_view name) {
  return static_cast<size_t>(HashStringBytes(name) ^ (static_cast<uint64_t>(directoryNode) * 0x9E3779B97F4A7C15ull));
}

void CPackedStore::IndexFile(int directoryNode, const char* name) {
  const size_t mask = m_fileSlots.size() - 1;
  for (size_t i = FileSlotHash(directoryNode, name) & mask;; i = (i + 1) & mask) {
    FileSlot& slot = m_fileSlots[i];
    if (slot.directoryNode < 0) {
      slot.directoryNode = directoryNode;
      slot.nameOffset = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(name) - m_tree.data());
      return;
    }
    const char* held = reinterpret_cast<const char*>(m_tree.data() + slot.nameOffset);
    if (slot.directoryNode == directoryNode && strcmp(held, name) == 0) return;  // first entry stays
  }
}

const char* CPackedStore::FindFile(int directoryNode, std::string_view name) const {
  if (m_fileSlots.empty()) return nullptr;
  const size_t mask = m_fileSlots.size() - 1;
  for (size_t i = FileSlotHash(directoryNode, name) & mask;; i = (i + 1) & mask) {
    const FileSlot& slot = m_fileSlots[i];
    if (slot.directoryNode < 0) return nullptr;
    const char* held = reinterpret_cast<const char*>(m_tree.data() + slot.nameOffset);
    if (slot.directoryNode == directoryNode && SameName(held, name)) return held;
  }
}

namespace {

// A bounded copy without the NUL padding of Q_CopyString: lookups copy several
// names per call.
void CopyName(char* dest, const char* src, int destSize) {
  const size_t n = strnlen(src, static_cast<size_t>(destSize) - 1);
  memcpy(dest, src, n);
  dest[n] = '\0';
}

// Room SplitPlainName needs: the name cut as the general split cuts it, rounded
// up to whole blocks of sixteen bytes.
constexpr size_t kPlainSplitSize = QPK_MAX_PATH + 16;

// The lookup split of the common name in one pass: a relative name whose
// segments are all plain (none empty, none starting with '.') gives its directory
// (lower case, '/' separators, " " for the root), its file name without the
// extension and its extension (" " for none) exactly as the general split below
// does. The three parts are views into one lowered copy of the name in
// `buffer`, so that no part is measured again. False: use the general split.
bool SplitPlainName(const char* name, char* buffer, std::string_view* dir, std::string_view* file,
                    std::string_view* ext) {
  using namespace namewords;
  if (name[0] == '\\' || name[0] == '/' || (name[0] && name[1] == ':')) return false;
  const size_t n = strnlen(name, QPK_MAX_PATH - 1);  // the general split cuts the name here
  if (n == 0) return false;
  memcpy(buffer, name, n);
  memset(buffer + n, 0, 16);
  // Sixteen bytes at a time: lowered, '/' for '\\', and one bit per separator and
  // per dot. A separator after a separator (a run the general split collapses) or
  // a dot that opens a segment sends the name to the general split.
  long lastSeparator = -1, lastDot = -1;
  unsigned afterSeparator = 1;  // the name's first byte opens a segment
  for (size_t at = 0; at < n; at += 16) {
    const Block b = Replace(Fold(LoadBlock(buffer + at)), '\\', '/');
    StoreBlock(buffer + at, b);
    const unsigned inName = n - at >= 16 ? 0xFFFFu : (1u << (n - at)) - 1;
    const unsigned separators = Bits(Equal(b, '/')) & inName;
    const unsigned dots = Bits(Equal(b, '.')) & inName;
    const unsigned opens = (separators << 1) | afterSeparator;  // bit i: byte i starts a segment
    if ((separators | dots) & opens) return false;
    if (separators) lastSeparator = static_cast<long>(at) + 31 - __builtin_clz(separators);
    if (dots) lastDot = static_cast<long>(at) + 31 - __builtin_clz(dots);
    afterSeparator = (separators >> 15) & 1;
  }
  if (buffer[n - 1] == '/') return false;  // no leaf
  const size_t fileStart = static_cast<size_t>(lastSeparator + 1);
  *dir = lastSeparator < 0 ? std::string_view(" ") : std::string_view(buffer, static_cast<size_t>(lastSeparator));
  if (lastDot > lastSeparator) {
    *file = std::string_view(buffer + fileStart, static_cast<size_t>(lastDot) - fileStart);
    *ext = std::string_view(buffer + lastDot + 1, n - static_cast<size_t>(lastDot) - 1);
  } else {
    *file = std::string_view(buffer + fileStart, n - fileStart);
    *ext = " ";
  }
  return true;
}

}  // namespace

PackedStoreFileHandle_t CPackedStore::LookupEntry(const char* name) const {
  PackedStoreFileHandle_t handle;
  if (!name) return handle;
  char plain[kPlainSplitSize];
  std::string_view dirPart, filePart, extPart;
  if (SplitPlainName(name, plain, &dirPart, &filePart, &extPart)) return FindSplitName(dirPart, filePart, extPart);
  char dir[QPK_MAX_PATH];
  char file[QPK_MAX_PATH];
  char ext[QPK_MAX_PATH];
  SplitName(name, dir, file, ext);
  return FindSplitName(dir, file, ext);
}

void CPackedStore::SplitName(const char* name, char* dir, char* file, char* ext) {
  char path[QPK_MAX_PATH];
  CopyName(path, name, sizeof(path));
  Q_NormalizeSeparators(path, '\\');
  Q_CollapseDoubleSeparators(path);
  const bool relative = !Q_IsRootedPath(path);
  if (relative) Q_ToLower(path);  // then every part below is lower case already

  // Directory part with runs of separators reduced to one, " " for the root.
  Q_CopyDirectoryPart(path, dir, QPK_MAX_PATH);
  char* w = dir;
  for (const char* r = dir; *r; ++r)
    if (*r != '\\' || w == dir || w[-1] != '\\') *w++ = *r;
  *w = '\0';
  if (!dir[0]) CopyName(dir, " ", QPK_MAX_PATH);

  CopyName(file, Q_LastComponent(path), QPK_MAX_PATH);
  if (char* dot = strrchr(file, '.')) {
    CopyName(ext, dot + 1, QPK_MAX_PATH);
    *dot = '\0';
  } else {
    CopyName(ext, " ", QPK_MAX_PATH);
  }

  Q_NormalizeSeparators(dir, '/');
  if (!relative) Q_ToLower(dir);
  // "x/../" segments: delete from the '/' before x (or the first byte) up to the
  // '/' that ends "/../", so a/b/../c becomes a/c and a/../c becomes /c.
  while (char* up = strstr(dir + 1, "/../")) {
    char* from = up - 1;
    while (from > dir && *from != '/') --from;
    memmove(from, up + 3, strlen(up + 3) + 1);
  }
  const size_t dirLength = strlen(dir);
  if (dirLength && (dir[dirLength - 1] == '/' || dir[dirLength - 1] == '\\')) dir[dirLength - 1] = '\0';
  if (!relative) {
    Q_ToLower(file);
    Q_ToLower(ext);
  }
}

PackedStoreFileHandle_t CPackedStore::FindSplitName(std::string_view dir, std::string_view file,
                                                    std::string_view ext) const {
  PackedStoreFileHandle_t handle;
  const ExtensionNode* extNode = nullptr;
  for (int i = m_extensionBuckets[NameHash(ext) % EXTENSION_BUCKETS]; i >= 0; i = m_extensionNodes[i].next)
    if (SameName(m_extensionNodes[i].extension, ext)) {
      extNode = &m_extensionNodes[i];
      break;
    }
  if (!extNode) return handle;
  const DirectoryNode* dirNode = nullptr;
  const uint16_t dirHash = NameHash(dir);
  for (int i = extNode->directoryBuckets[dirHash % DIRECTORY_BUCKETS]; i >= 0; i = m_directoryNodes[i].next)
    if (m_directoryNodes[i].hash == dirHash && SameName(m_directoryNodes[i].directory, dir)) {
      dirNode = &m_directoryNodes[i];
      break;
    }
  if (!dirNode) return handle;

  // The file's entry through the file table, then parsed where it stands.
  const char* found = FindFile(static_cast<int>(dirNode - m_directoryNodes.data()), file);
  if (!found) return handle;
  CPackedStoreTreeCursor cursor(m_tree.data(), m_tree.size(), reinterpret_cast<const uint8_t*>(found));
  {
    PackedStoreTreeEntry_t e;
    e.name = cursor.NextString();
    if (!e.name || !*e.name || !cursor.NextEntry(&e)) return handle;
    // An entry without parts names no bytes; it counts as absent.
    if (e.partCount == 0) return handle;
    handle.archiveIndex = e.PartArchive(0);
    handle.offset = e.PartOffset(0);
    handle.size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(e.preloadSize) + e.PartLength(0), UINT32_MAX));
    handle.position = 0;
    handle.preload = e.preloadSize ? e.preload : nullptr;
    handle.preloadSize = e.preloadSize;
    handle.store = const_cast<CPackedStore*>(this);
    handle.entry = e.entry;
    handle.name = e.name;
    return handle;
  }
}

int CPackedStore::ReadEntry(PackedStoreFileHandle_t& handle, void* dest, int count) {
  if (count <= 0 || handle.position >= handle.size) return 0;
  uint32_t left = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(count), handle.size - handle.position));
  uint8_t* out = static_cast<uint8_t*>(dest);
  uint32_t delivered = 0;
  if (handle.position < handle.preloadSize) {
    const uint32_t k = std::min<uint32_t>(left, handle.preloadSize - handle.position);
    memcpy(out, handle.preload + handle.position, k);
    handle.position += k;
    out += k;
    left -= k;
    delivered += k;
  }
  if (left > 0) {
    const uint32_t got = ReadArchive(handle, out, left);
    handle.position += got;
    delivered += got;
  }
  return static_cast<int>(delivered);
}

uint32_t CPackedStore::ReadArchive(const PackedStoreFileHandle_t& handle, uint8_t* dest, uint32_t count) {
  int fd;
  PackedStoreArchiveSlot_t& slot = AcquireArchive(handle.archiveIndex, &fd);
  if (fd < 0) return 0;  // the archive cannot be opened: only preload bytes are delivered
  // Reads give their offsets (pread), so they share the descriptor without the
  // slot's lock: there is no file pointer for them to disturb.
  uint64_t offset = uint64_t(handle.offset) + (handle.position - handle.preloadSize);
  if (handle.archiveIndex == QPK_DIRECTORY_ARCHIVE) offset += m_embeddedDataOffset;
  uint32_t copied = 0;
  if (m_readCache.Read(handle.archiveIndex, fd, offset, count, dest, &copied)) return copied;
  copied = PackedStorePread(fd, dest, count, offset);
  slot.position.store(static_cast<uint32_t>(offset + copied), std::memory_order_relaxed);
  return copied;
}

void CPackedStore::ComposeArchiveName(int archiveIndex, char* dest, int destSize) const {
  if (archiveIndex == QPK_DIRECTORY_ARCHIVE)
    Q_FormatString(dest, destSize, m_hasDirectoryFile ? "%s_dir.qpk" : "%s.qpk", m_baseName);
  else
    Q_FormatString(dest, destSize, "%s_%03d.qpk", m_baseName, archiveIndex);
}

PackedStoreArchiveSlot_t& CPackedStore::AcquireArchive(int archiveIndex, int* file) {
  PackedStoreArchiveSlot_t& slot = m_archiveSlots[archiveIndex & (QPK_ARCHIVE_SLOTS - 1)];
  // An open slot never changes again: its descriptor is published before its index.
  if (slot.archiveIndex.load(std::memory_order_acquire) == archiveIndex) {
    *file = slot.file;
    return slot;
  }
  CAutoFastLock lock(m_storeLock);
  const int current = slot.archiveIndex.load(std::memory_order_relaxed);
  if (current == -1) {
    char name[kComposedPathSize];
    ComposeArchiveName(archiveIndex, name, sizeof(name));
    slot.position.store(0, std::memory_order_relaxed);
    slot.file = PlatformOpen(name, O_RDONLY | O_CLOEXEC);
    if (slot.file >= 0) slot.archiveIndex.store(archiveIndex, std::memory_order_release);
  } else if (current != archiveIndex) {
    Error("Exceeded limit of number of qpk files supported (%d)!\n", QPK_ARCHIVE_SLOTS);
  }
  *file = slot.file;
  return slot;
}

void CPackedStore::BuildDirectoryIndex() {
  if (m_directoryIndexBuilt.load(std::memory_order_acquire)) return;
  CAutoFastLock lock(m_storeLock);
  if (m_directoryIndexBuilt.load(std::memory_order_relaxed)) return;

  struct Collector : QpkPathComposer {
    std::vector<std::string> paths;
    bool File(const char*, const char*, const PackedStoreTreeEntry_t& e) {
      if (e.partCount == 0) return true;  // absent for lookups too
      std::string path = Path(e.name);
      if (path.size() >= static_cast<size_t>(kListedPathSize)) path.resize(kListedPathSize - 1);
      paths.push_back(std::move(path));
      return true;
    }
  } collector;
  QpkWalkTree(m_tree.data(), m_tree.size(), collector);
  std::sort(collector.paths.begin(), collector.paths.end());

  char previous[QPK_MAX_PATH] = "$$$$$$$HighlyUnlikelyPathForInitializationPurposes#######";
  for (const std::string& path : collector.paths) {
    char dir[QPK_MAX_PATH];
    Q_CopyDirectoryPart(path.c_str(), dir, sizeof(dir));
    Q_RemoveTrailingSeparator(dir);
    if (Q_CompareNoCaseN(dir, previous, QPK_MAX_PATH) != 0) {
      Q_CopyString(previous, dir, sizeof(previous));
      m_directoryNames.emplace_back(dir);
      m_directoryFiles.emplace_back();
    }
    m_directoryFiles.back().emplace_back(Q_LastComponent(path.c_str()));
  }
  m_directoryIndexBuilt.store(true, std::memory_order_release);
}

int CPackedStore::ListMatching(const char* wildcard, PackedStoreNameList& directories, PackedStoreNameList& files,
                               bool sort) {
  BuildDirectoryIndex();
  auto byBytes = [](const char* a, const char* b) { return strcmp(a, b) < 0; };
  auto finish = [&] {
    // Listings mostly come out in order already: checking is cheaper than sorting.
    if (sort && !std::is_sorted(directories.begin(), directories.end(), byBytes))
      std::sort(directories.begin(), directories.end(), byBytes);
    if (sort && !std::is_sorted(files.begin(), files.end(), byBytes)) std::sort(files.begin(), files.end(), byBytes);
    return static_cast<int>(directories.size());
  };
  if (!wildcard) {
    for (size_t i = 0; i < m_directoryNames.size(); ++i) {
      directories.push_back(Q_DuplicateString(m_directoryNames[i].c_str()));
      for (const std::string& f : m_directoryFiles[i]) files.push_back(Q_DuplicateString(f.c_str()));
    }
    return finish();
  }

  char searchDir[QPK_MAX_PATH];
  Q_CopyDirectoryPart(wildcard, searchDir, sizeof(searchDir));
  Q_NormalizeSeparators(searchDir, '/');
  char base[64];
  Q_BareName(wildcard, base, sizeof(base));
  char ext[20];
  Q_CopyExtension(wildcard, ext, sizeof(ext));
  auto cutAtStar = [](char* pattern) {
    char* star = strchr(pattern, '*');
    if (star) *star = '\0';
    return star != nullptr;
  };
  const bool baseWild = cutAtStar(base);
  const bool extWild = cutAtStar(ext);
  // A wildcard without '*' names one entry: its patterns must match whole names.
  const bool exact = !strchr(Q_LastComponent(wildcard), '*');
  const int baseLength = static_cast<int>(strlen(base));
  const int extLength = static_cast<int>(strlen(ext));

  // Subdirectories one level below the search directory (below the root for a
  // wildcard without a directory part).
  const int searchLength = static_cast<int>(strlen(searchDir));
  std::vector<std::string> produced;
  for (const std::string& d : m_directoryNames) {
    if (searchLength && Q_CompareNoCaseN(d.c_str(), searchDir, searchLength) != 0) continue;
    char component[64];
    Q_CopyString(component, d.c_str() + searchLength, sizeof(component));
    if (char* slash = strchr(component, '/')) *slash = '\0';
    if (!component[0]) continue;
    char* componentExt = strchr(component, '.');
    if (componentExt) *componentExt++ = '\0';
    // Names begin with the base pattern ("*" cuts it, so "materials/*" takes every
    // name and "materials/s*" those that begin with s). A name with a '.' needs an
    // extension pattern: "materials/*" lists only the subdirectories without one,
    // "materials/*.*" all of them.
    const bool nameMatches =
        exact ? Q_CompareNoCase(component, base) == 0 : Q_CompareNoCaseN(component, base, baseLength) == 0;
    bool extMatches;
    if (extWild)
      extMatches = Q_CompareNoCaseN(componentExt ? componentExt : "", ext, extLength) == 0;
    else if (componentExt)
      extMatches = ext[0] && (exact ? Q_CompareNoCase(componentExt, ext) == 0
                                    : Q_CompareNoCaseN(componentExt, ext, extLength) == 0);
    else
      extMatches = ext[0] == '\0';
    if (!nameMatches || !extMatches) continue;
    std::string sub = std::string(searchDir) + component;
    if (componentExt) sub += std::string(".") + componentExt;
    bool seen = false;
    for (const std::string& p : produced) seen = seen || Q_CompareNoCase(p.c_str(), sub.c_str()) == 0;
    if (seen) continue;
    produced.push_back(sub);
    directories.push_back(Q_DuplicateString(sub.c_str()));
  }

  bool ascending = files.empty();
  char fileDir[QPK_MAX_PATH];
  Q_CopyString(fileDir, searchDir, sizeof(fileDir));
  Q_RemoveTrailingSeparator(fileDir);
  for (size_t i = 0; i < m_directoryNames.size(); ++i) {
    if (Q_CompareNoCaseN(m_directoryNames[i].c_str(), fileDir, QPK_MAX_PATH) != 0) continue;
    for (const std::string& f : m_directoryFiles[i]) {
      char b[QPK_MAX_PATH], e[QPK_MAX_PATH];
      Q_BareName(f.c_str(), b, sizeof(b));
      Q_CopyExtension(f.c_str(), e, sizeof(e));
      // The list is sorted, so a pattern that sorts before this name ends it.
      const int order = Q_CompareNoCaseN(base, b, baseLength);
      if (order < 0) break;
      if (order > 0) continue;
      bool matches;
      if (exact)
        matches = Q_CompareNoCase(b, base) == 0 && Q_CompareNoCase(e, ext) == 0;
      else if (ext[0] && !baseWild)
        matches = Q_FindNoCase(e, ext) != nullptr;
      else
        matches = Q_CompareNoCaseN(e, ext, extLength) == 0;
      if (!matches) continue;
      // A name is left out when some listed string begins with it. While the list
      // holds only this call's names in ascending byte order and F sorts after its
      // last, only that last one can (by being F itself): no scan needed.
      bool listed;
      const int afterLast = files.empty() ? -1 : strcmp(files.back(), f.c_str());
      if (ascending && afterLast <= 0) {
        listed = afterLast == 0;
      } else {
        listed = false;
        for (const char* s : files) listed = listed || strncmp(s, f.c_str(), f.size()) == 0;
        if (!listed && afterLast > 0) ascending = false;
      }
      if (!listed) files.push_back(Q_DuplicateString(f.c_str()));
    }
  }
  return finish();
}

bool CPackedStore::TreeHashMatches() const {
  {
    CAutoFastLock lock(m_storeLock);
    if (m_chunkHashes.empty()) return true;
  }
  uint8_t md5[MD5_DIGEST_LENGTH];
  MD5_ProcessSingleBuffer(m_tree.data(), std::min<size_t>(m_treeSize, m_tree.size()), md5);
  return memcmp(md5, m_treeMd5, sizeof(md5)) == 0;
}

bool CPackedStore::ChunkHashTableMatches() {
  CAutoFastLock lock(m_storeLock);
  if (m_chunkHashes.empty()) return true;
  uint8_t md5[MD5_DIGEST_LENGTH];
  MD5_ProcessSingleBuffer(m_chunkHashes.data(), m_chunkHashes.size() * sizeof(PackedStoreChunkHash_t), md5);
  return memcmp(md5, m_chunkHashesMd5, sizeof(md5)) == 0;
}

bool CPackedStore::FindChunkHash(int archiveIndex, uint32_t offset, PackedStoreChunkHash_t* out) {
  CAutoFastLock lock(m_storeLock);
  auto it = std::lower_bound(m_chunkHashes.begin(), m_chunkHashes.end(), 0,
                             [&](const PackedStoreChunkHash_t& r, int) { return ChunkKeyLess(r, archiveIndex, offset); });
  if (it == m_chunkHashes.end() || it->archiveIndex != archiveIndex || it->offset != offset) return false;
  *out = *it;
  return true;
}

std::vector<PackedStoreChunkHash_t> CPackedStore::ChunkHashes() {
  CAutoFastLock lock(m_storeLock);
  return m_chunkHashes;
}

void CPackedStore::HashAllArchives() {
  {
    CAutoFastLock lock(m_storeLock);
    m_chunkHashes.clear();
  }
  std::vector<uint8_t> piece(kHashPieceSize);
  for (int archive = 0; archive <= m_highestArchiveIndex; ++archive) {
    CAutoFastLock lock(m_storeLock);
    int fd;
    PackedStoreArchiveSlot_t& slot = AcquireArchive(archive, &fd);
    if (fd < 0) continue;  // an archive that cannot be opened contributes nothing
    for (uint64_t offset = 0;; offset += QPK_CHUNK_SIZE) {
      CAutoFastLock slotLock(slot.slotLock);
      struct stat st;
      const uint32_t size = fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
      if (offset > size) break;
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(QPK_CHUNK_SIZE, size - offset));
      MD5Context_t md5;
      MD5_Init(&md5);
      for (uint32_t done = 0; done < length;) {
        const uint32_t n = PackedStorePread(fd, piece.data(), std::min(kHashPieceSize, length - done), offset + done);
        if (n == 0) break;
        MD5_ProcessBuffer(&md5, piece.data(), n);
        done += n;
      }
      PackedStoreChunkHash_t record{archive, static_cast<uint32_t>(offset), length, {}};
      MD5_Final(record.md5, &md5);
      auto at = std::lower_bound(m_chunkHashes.begin(), m_chunkHashes.end(), 0, [&](const PackedStoreChunkHash_t& r, int) {
        return ChunkKeyLess(r, record.archiveIndex, record.offset);
      });
      m_chunkHashes.insert(at, record);
    }
  }
}

CPackedStoreRefCount* OpenPackedStore(const char* absolutePath, IBaseFileSystem* fs) {
  auto* store = new CPackedStoreRefCount(absolutePath, fs);
  if (store->IsEmpty()) {
    store->Release();
    return nullptr;
  }
  return store;
}

int ReadPackedStoreFile(PackedStoreFileHandle_t& handle, void* dest, int count) {
  return handle.store ? handle.store->ReadEntry(handle, dest, count) : 0;
}
