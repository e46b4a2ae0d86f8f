// CPackedStore: a read-only packed store, one directory file (B_dir.qpk, or B.qpk
// for a single-file store) holding the name tree, plus numbered archives B_nnn.qpk
// holding file bytes. CPackedStoreRefCount is what a search path holds.
//
// The store is read completely when it is constructed and is immutable afterwards,
// except for the archive slots (opened on first use, kept until destruction), the
// read cache, the directory index of the listings (built once) and the chunk-hash
// table (replaced by HashAllArchives).
//
// Lock order (outer first): storeLock (slot table, chunk-hash table, directory
// index) -> an archive slot's slotLock (archive hashing) -> the read cache's lock.
// A read takes storeLock in AcquireArchive only until its archive is open, then
// reads with pread and the cache's lock only. Lookups use the immutable tree and name index and take
// no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/ibasefilesystem.h"
#include "packs/packedstoreformat.h"
#include "packs/packedstorefilehandle.h"
#include "packs/packedstorereadcache.h"
#include "rung0/threadtools.h"
#include "rung1/refcount.h"

constexpr int QPK_MAX_PATH = 260;

// An open archive file. Archive n lives in slot n & 0x1FF, so the directory file
// (0x7FFF) shares slot 511 with archive 511.
// The descriptor is set once, under storeLock, and read with pread at explicit
// offsets, so reads need no lock of their own; slotLock serialises the archive
// hashing of HashAllArchives.
struct PackedStoreArchiveSlot_t {
  std::atomic<int> archiveIndex{-1};  // -1 while free (never opened, or the open failed)
  int file = -1;                      // native descriptor
  std::atomic<uint32_t> position{0};  // end of the last direct read
  CThreadFastMutex slotLock;
};

// Heap strings (g_pMemAlloc; the receiver frees them) appended by the listings.
using PackedStoreNameList = std::vector<char*>;

class CPackedStore {
 public:
  // Opens the store at basePath (absolute; "x/pak01_dir.qpk", "x/pak01.qpk" and
  // "x/pak01" name the same store), reading the directory file through fs. A
  // missing directory file leaves the store empty; so does a damaged one (one
  // whose sections run past its end, of an unknown version, or whose archives
  // share a slot), with a warning that names the file and the reason.
  CPackedStore(const char* basePath, IBaseFileSystem* fs);
  // A store not backed by files; ReadDirectory fills it (tests, fuzzing).
  CPackedStore();
  ~CPackedStore();
  CPackedStore(const CPackedStore&) = delete;
  CPackedStore& operator=(const CPackedStore&) = delete;

  // Reads a directory file image and builds the name index. False, with the
  // reason the constructor's warning gives, for a damaged image (the store is
  // then left as it was).
  bool ReadDirectory(IPackedStoreDirectorySource& source, const char* nameForMessages, char* error, int errorSize);

  bool IsEmpty() const { return m_tree.size() < 2; }

  // The entry of a relative name ('/' or '\\', any case); archiveIndex -1 and no
  // store when the name is not in the store. Allocates nothing.
  PackedStoreFileHandle_t LookupEntry(const char* name) const;
  // Reads from the handle's position: preload bytes, then archive bytes through the
  // read cache. Returns the bytes delivered; position advances by as many.
  int ReadEntry(PackedStoreFileHandle_t& handle, void* dest, int count);

  // Files and subdirectories matching a wildcard one level deep (every file and
  // directory group of the store for a null wildcard), appended to the lists.
  // Returns the directory list's size.
  int ListMatching(const char* wildcard, PackedStoreNameList& directories, PackedStoreNameList& files, bool sort);
  int ListEverything(PackedStoreNameList& directories, PackedStoreNameList& files, bool sort) {
    return ListMatching(nullptr, directories, files, sort);
  }

  // The file name of an archive, cut to destSize.
  void ComposeArchiveName(int archiveIndex, char* dest, int destSize) const;
  // The archive's slot, its file opened when possible; *file receives the
  // descriptor (-1 when the archive cannot be opened). Fatal when the slot holds
  // another archive (opening refuses such stores, so only a caller's index can).
  PackedStoreArchiveSlot_t& AcquireArchive(int archiveIndex, int* file);

  // Integrity data of the directory file. The table checks compare the stored
  // hashes with MD5s of the tree and of the chunk-hash records; both pass when the
  // store has no chunk hashes.
  bool TreeHashMatches() const;
  // Checks the signature section against the directory file's signed bytes, read
  // back through the owning file system. expectedKey (length > 0) must equal the
  // stored key.
  PackedStoreSignatureResult VerifySignature(const uint8_t* expectedKey, int expectedKeyLength);
  bool ChunkHashTableMatches();
  // The record for (archive, offset), or false.
  bool FindChunkHash(int archiveIndex, uint32_t offset, PackedStoreChunkHash_t* out);
  // Replaces the chunk-hash table with MD5s of every archive 0..highest, one record
  // per MiB up to and including the file size.
  void HashAllArchives();
  std::vector<PackedStoreChunkHash_t> ChunkHashes();
  // Moves the table out, leaving the store without chunk hashes.
  std::vector<PackedStoreChunkHash_t> TakeChunkHashes();

  const char* FullPath() const { return m_fullPath; }
  const char* BaseName() const { return m_baseName; }
  int PackId() const { return m_packId; }
  void SetPackId(int packId) { m_packId = packId; }
  bool HasDirectoryFile() const { return m_hasDirectoryFile; }
  uint32_t TreeSize() const { return m_treeSize; }
  const std::vector<uint8_t>& Tree() const { return m_tree; }
  int HighestArchiveIndex() const { return m_highestArchiveIndex; }
  const std::vector<uint8_t>& PublicKey() const { return m_publicKey; }
  const std::vector<uint8_t>& Signature() const { return m_signature; }
  uint32_t SignedSize() const { return m_signedSize; }
  const uint8_t* TreeMd5() const { return m_treeMd5; }
  const uint8_t* ChunkHashesMd5() const { return m_chunkHashesMd5; }
  const uint8_t* ThirdMd5() const { return m_thirdMd5; }
  // Offset in the directory file of the data of archive index 0x7FFF.
  uint64_t EmbeddedDataOffset() const { return m_embeddedDataOffset; }
  CPackedStoreReadCache& ReadCache() { return m_readCache; }

 private:
  // LookupEntry's general split of a name into directory, file and extension
  // (buffers of QPK_MAX_PATH bytes), and the search for the split name.
  static void SplitName(const char* name, char* dir, char* file, char* ext);
  PackedStoreFileHandle_t FindSplitName(std::string_view dir, std::string_view file, std::string_view ext) const;
  static constexpr int EXTENSION_BUCKETS = 15;
  static constexpr int DIRECTORY_BUCKETS = 43;
  // Name index nodes; links are indexes into the node arrays (-1 ends a chain).
  struct DirectoryNode {
    int next;
    const char* directory;  // in the tree; its file list follows it
    uint16_t hash;          // NameHash(directory): most chain entries are told apart without strcmp
  };
  struct ExtensionNode {
    int next;
    const char* extension;
    int directoryBuckets[DIRECTORY_BUCKETS];
  };

  // Returns the tree offset where the tree is malformed, or -1.
  long BuildNameIndex();
  // False (with the reason) when two archive indexes of the tree share a slot.
  static bool CheckArchiveSlots(const std::vector<uint8_t>& tree, char* error, int errorSize);
  void BuildDirectoryIndex();
  // Archive bytes of a read: cache first, then directly.
  uint32_t ReadArchive(const PackedStoreFileHandle_t& handle, uint8_t* dest, uint32_t count);

  int m_packId = 0;
  IBaseFileSystem* m_fileSystem = nullptr;  // the owner that opened the directory file
  char m_directoryFileName[QPK_MAX_PATH] = {};  // as opened ("%s_dir.qpk" or "%s.qpk")
  char m_baseName[QPK_MAX_PATH] = {};
  char m_fullPath[QPK_MAX_PATH] = {};
  uint32_t m_treeSize = 0;
  bool m_hasDirectoryFile = false;
  mutable CThreadFastMutex m_storeLock;
  CPackedStoreReadCache m_readCache;
  int m_extensionBuckets[EXTENSION_BUCKETS];
  std::vector<ExtensionNode> m_extensionNodes;
  std::vector<DirectoryNode> m_directoryNodes;
  // File names by directory node, so that a lookup does not walk the node's file
  // list: an open-addressing table (power-of-two size, at most half full) of
  // {directory node, offset of the file's name in the tree}; node -1 marks a free
  // slot. A name that repeats within a node keeps its first entry, as a walk would.
  struct FileSlot {
    int32_t directoryNode = -1;
    uint32_t nameOffset = 0;
  };
  std::vector<FileSlot> m_fileSlots;
  std::vector<std::pair<int, const char*>> m_fileNames;  // only while the index is built
  static size_t FileSlotHash(int directoryNode, std::string_view name);
  void IndexFile(int directoryNode, const char* name);
  const char* FindFile(int directoryNode, std::string_view name) const;
  std::vector<uint8_t> m_tree;
  std::vector<PackedStoreChunkHash_t> m_chunkHashes;  // guarded by m_storeLock
  uint8_t m_treeMd5[16] = {};
  uint8_t m_chunkHashesMd5[16] = {};
  uint8_t m_thirdMd5[16] = {};
  int m_highestArchiveIndex = -1;
  std::vector<uint8_t> m_publicKey;
  std::vector<uint8_t> m_signature;
  uint32_t m_signedSize = 0;
  uint64_t m_embeddedDataOffset = QPK_HEADER_SIZE_V2;
  PackedStoreArchiveSlot_t m_archiveSlots[QPK_ARCHIVE_SLOTS];
  std::atomic<bool> m_directoryIndexBuilt{false};
  std::vector<std::string> m_directoryNames;               // built once under m_storeLock
  std::vector<std::vector<std::string>> m_directoryFiles;  // one list per directory name
};

// What a search path holds: the store with its reference count and the outcome of
// the signature check made when it was mounted.
class CPackedStoreRefCount : public CRefCounted<CRefCountServiceBase<1, CRefMT>>, public CPackedStore {
 public:
  CPackedStoreRefCount(const char* basePath, IBaseFileSystem* fs) : CPackedStore(basePath, fs) {}

  bool m_signatureVerified = false;

 protected:
  ~CPackedStoreRefCount() override = default;
};

// Opens the packed store at an absolute path through fs; a store with one
// reference, or null when nothing could be loaded.
CPackedStoreRefCount* OpenPackedStore(const char* absolutePath, IBaseFileSystem* fs);
