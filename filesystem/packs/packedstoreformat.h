// The packed-store directory file: layout constants, a bounds-checked walker over
// the name tree, and the parser of the whole file. Header-only and free of the
// runtime, so that the store writer tool (tools/qpk) reads stores with the very
// code the file system uses.
//
// Directory file (little-endian):
//   version 2: u32 magic 0x55AA1234, u32 version 2, u32 tree size, u32 embedded-data
//              size, u32 chunk-hash section size, u32 whole-file hash section size,
//              u32 signature section size (28 bytes);
//   version 1: magic, version 1, tree size (12 bytes); everything after the tree is
//              embedded data;
//   headerless: fewer than 28 bytes, or no magic: the whole file is the tree.
// Then: tree, embedded data (file bytes of archive index 0x7FFF), chunk-hash records
// (28 bytes each), whole-file hashes (3 x 16 bytes), signature (u32 key length, key,
// u32 signature length, signature).
//
// Tree: extensions, each followed by its directories, each followed by its files;
// every list is a run of NUL-terminated strings ended by an empty string. A file
// name is followed by its entry: u32 CRC, u16 preload size P, parts of 10 bytes
// (u16 archive index, u32 offset, u32 length), u16 0xFFFF, then P preload bytes.
// Extension " " stands for none, directory " " for the store's root.
//
// The file is hostile input: every string and entry is checked against the tree's
// end, and a section is read only after its size has been checked against what
// the file holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

constexpr uint32_t QPK_MAGIC = 0x55AA1234;
constexpr uint32_t QPK_HEADER_SIZE_V1 = 12;
constexpr uint32_t QPK_HEADER_SIZE_V2 = 28;
constexpr int QPK_DIRECTORY_ARCHIVE = 0x7FFF;  // archive index naming the directory file
constexpr uint16_t QPK_PART_LIST_END = 0xFFFF;
constexpr uint32_t QPK_ENTRY_HEAD_SIZE = 6;  // CRC + preload size
constexpr uint32_t QPK_PART_SIZE = 10;
constexpr uint32_t QPK_CHUNK_SIZE = 0x100000;  // chunk-hash and read-cache block size
constexpr uint32_t QPK_CHUNK_HASH_RECORD_SIZE = 28;
constexpr uint32_t QPK_WHOLE_FILE_HASH_SIZE = 48;
constexpr int QPK_ARCHIVE_SLOTS = 512;  // archive n lives in slot n & 0x1FF

inline uint16_t QpkLoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t QpkLoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void QpkStoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void QpkStoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One record of the chunk-hash section, byte for byte as stored.
// Outcome of a signature check of the directory file.
enum PackedStoreSignatureResult {
  SignatureNotPresent = 0,      // the directory file carries no signature
  SignatureKeyMismatch = 1,     // the stored key is not the expected one
  SignatureDataUnreadable = 2,  // the signed bytes could not be read back
  SignatureInvalid = 3,
  SignatureValid = 4,
};

struct PackedStoreChunkHash_t {
  int32_t archiveIndex;
  uint32_t offset;
  uint32_t length;
  uint8_t md5[16];
};
static_assert(sizeof(PackedStoreChunkHash_t) == QPK_CHUNK_HASH_RECORD_SIZE, "stored layout");

// A file entry of the tree, validated to lie inside it.
struct PackedStoreTreeEntry_t {
  const char* name = nullptr;
  const uint8_t* entry = nullptr;  // the CRC field
  uint32_t crc = 0;
  uint16_t preloadSize = 0;
  uint32_t partCount = 0;
  const uint8_t* parts = nullptr;    // partCount records of QPK_PART_SIZE bytes
  const uint8_t* preload = nullptr;  // preloadSize bytes

  uint16_t PartArchive(uint32_t i) const { return QpkLoadU16(parts + i * QPK_PART_SIZE); }
  uint32_t PartOffset(uint32_t i) const { return QpkLoadU32(parts + i * QPK_PART_SIZE + 2); }
  uint32_t PartLength(uint32_t i) const { return QpkLoadU32(parts + i * QPK_PART_SIZE + 6); }
};

// Reads strings and entries from a position in the tree, never past its end. Once
// something does not fit, the cursor stays failed.
class CPackedStoreTreeCursor {
 public:
  CPackedStoreTreeCursor(const uint8_t* tree, size_t size, const uint8_t* at)
      : m_at(at), m_end(tree + size) {}

  // The next NUL-terminated string, or null when no NUL stands before the end.
  const char* NextString() {
    if (m_failed) return nullptr;
    const void* nul = memchr(m_at, 0, static_cast<size_t>(m_end - m_at));
    if (!nul) return Fail<const char*>();
    const char* s = reinterpret_cast<const char*>(m_at);
    m_at = static_cast<const uint8_t*>(nul) + 1;
    return s;
  }

  // The entry that follows a file name; false when it does not fit.
  bool NextEntry(PackedStoreTreeEntry_t* e) {
    if (m_failed || Remaining() < QPK_ENTRY_HEAD_SIZE) return Fail<bool>();
    e->entry = m_at;
    e->crc = QpkLoadU32(m_at);
    e->preloadSize = QpkLoadU16(m_at + 4);
    const uint8_t* p = m_at + QPK_ENTRY_HEAD_SIZE;
    e->parts = p;
    e->partCount = 0;
    for (;;) {
      if (static_cast<size_t>(m_end - p) < 2) return Fail<bool>();
      if (QpkLoadU16(p) == QPK_PART_LIST_END) break;
      if (static_cast<size_t>(m_end - p) < QPK_PART_SIZE) return Fail<bool>();
      p += QPK_PART_SIZE;
      ++e->partCount;
    }
    p += 2;
    if (static_cast<size_t>(m_end - p) < e->preloadSize) return Fail<bool>();
    e->preload = p;
    m_at = p + e->preloadSize;
    return true;
  }

  const uint8_t* Position() const { return m_at; }
  bool Failed() const { return m_failed; }

 private:
  size_t Remaining() const { return static_cast<size_t>(m_end - m_at); }
  template <class T>
  T Fail() {
    m_failed = true;
    return T();
  }

  const uint8_t* m_at;
  const uint8_t* m_end;
  bool m_failed = false;
};

// For tree-walk visitors that list files: composes "directory/name.extension"
// from the walk's callbacks (" " stands for no directory or no extension).
struct QpkPathComposer {
  std::string prefix, suffix;
  bool Extension(const char* ext) {
    suffix = strcmp(ext, " ") == 0 ? std::string() : std::string(".") + ext;
    return true;
  }
  bool Directory(const char* dir) {
    prefix = strcmp(dir, " ") == 0 ? std::string() : std::string(dir) + "/";
    return true;
  }
  std::string Path(const char* name) const { return prefix + name + suffix; }
};

// Walks the whole tree in stored order. The visitor provides
//   bool Extension(const char* ext), bool Directory(const char* dir),
//   bool File(const char* ext, const char* dir, const PackedStoreTreeEntry_t& e);
// returning false stops the walk. Returns the tree offset where the tree stopped
// being well formed, or -1 when it is well formed to its final terminator (bytes
// after that are ignored).
template <class VISITOR>
long QpkWalkTree(const uint8_t* tree, size_t size, VISITOR& visitor) {
  CPackedStoreTreeCursor cursor(tree, size, tree);
  auto failedAt = [&] { return static_cast<long>(cursor.Position() - tree); };
  for (;;) {
    const char* ext = cursor.NextString();
    if (!ext) return failedAt();
    if (!*ext) return -1;
    if (!visitor.Extension(ext)) return -1;
    for (;;) {
      const char* dir = cursor.NextString();
      if (!dir) return failedAt();
      if (!*dir) break;
      if (!visitor.Directory(dir)) return -1;
      for (;;) {
        const uint8_t* before = cursor.Position();
        PackedStoreTreeEntry_t entry;
        entry.name = cursor.NextString();
        if (!entry.name) return failedAt();
        if (!*entry.name) break;
        if (!cursor.NextEntry(&entry)) return static_cast<long>(before - tree);
        if (!visitor.File(ext, dir, entry)) return -1;
      }
    }
  }
}

// Where the directory file's bytes come from: the file system, a native file, or
// an in-memory image.
class IPackedStoreDirectorySource {
 public:
  virtual uint64_t Size() = 0;
  // Bytes copied into dest (fewer at the end of the file or on an error).
  virtual uint64_t ReadAt(uint64_t offset, void* dest, uint64_t count) = 0;

 protected:
  ~IPackedStoreDirectorySource() = default;
};

class CPackedStoreMemorySource final : public IPackedStoreDirectorySource {
 public:
  CPackedStoreMemorySource(const void* data, size_t size) : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}
  uint64_t Size() override { return m_size; }
  uint64_t ReadAt(uint64_t offset, void* dest, uint64_t count) override {
    if (offset >= m_size) return 0;
    const uint64_t n = count < m_size - offset ? count : m_size - offset;
    memcpy(dest, m_data + offset, static_cast<size_t>(n));
    return n;
  }

 private:
  const uint8_t* m_data;
  uint64_t m_size;
};

// Everything the directory file holds apart from the embedded data.
struct PackedStoreDirectory_t {
  uint32_t version = 0;     // 0 headerless
  uint32_t headerSize = 0;  // 28, 12 or 0: where the tree starts
  uint32_t treeSize = 0;
  uint32_t embeddedSize = 0;
  uint32_t chunkHashSize = 0;
  uint32_t wholeFileHashSize = 0;
  uint32_t signatureSize = 0;
  std::vector<uint8_t> tree;
  std::vector<PackedStoreChunkHash_t> chunkHashes;
  uint8_t treeMd5[16] = {};
  uint8_t chunkHashesMd5[16] = {};
  uint8_t thirdMd5[16] = {};
  std::vector<uint8_t> publicKey;
  std::vector<uint8_t> signature;
  uint32_t signedSize = 0;  // offset of the signature section; 0 unsigned
};

// Reads a directory file. False on the conditions for which a store is refused, with the
// message in error ("Unknown version %d for qpk %s", "failed to read %d bytes\n",
// "Size mismatch determining size of signed data block (%d vs %d)"); name is the
// path the messages give. A section that claims more bytes than the file holds is
// a short read, reported before anything is allocated for it.
inline bool QpkParseDirectory(IPackedStoreDirectorySource& source, const char* name, PackedStoreDirectory_t* out,
                              char* error, size_t errorSize) {
  const uint64_t fileSize = source.Size();
  uint64_t position = 0;
  auto shortRead = [&](uint64_t count) {
    snprintf(error, errorSize, "failed to read %d bytes\n", static_cast<int>(count));
    return false;
  };
  // Reads exactly count bytes at the current position, or reports a short read.
  auto readExactly = [&](void* dest, uint64_t count) {
    if (count == 0) return true;
    if (count > fileSize || position > fileSize - count) return false;
    if (source.ReadAt(position, dest, count) != count) return false;
    position += count;
    return true;
  };
  auto readBytes = [&](std::vector<uint8_t>* dest, uint64_t count) {
    if (count && (count > fileSize || position > fileSize - count)) return false;
    dest->resize(static_cast<size_t>(count));
    return readExactly(dest->data(), count);
  };

  uint8_t header[QPK_HEADER_SIZE_V2];
  const uint64_t got = source.ReadAt(0, header, sizeof(header));
  if (got == sizeof(header) && QpkLoadU32(header) == QPK_MAGIC) {
    out->version = QpkLoadU32(header + 4);
    out->treeSize = QpkLoadU32(header + 8);
    if (out->version == 1) {
      out->embeddedSize = static_cast<uint32_t>(fileSize - out->treeSize - QPK_HEADER_SIZE_V1);
      position = QPK_HEADER_SIZE_V1;
    } else if (out->version == 2) {
      out->embeddedSize = QpkLoadU32(header + 12);
      out->chunkHashSize = QpkLoadU32(header + 16);
      out->wholeFileHashSize = QpkLoadU32(header + 20);
      out->signatureSize = QpkLoadU32(header + 24);
      position = QPK_HEADER_SIZE_V2;
    } else {
      snprintf(error, errorSize, "Unknown version %d for qpk %s", static_cast<int>(out->version), name);
      return false;
    }
  } else {
    out->version = 0;
    out->treeSize = static_cast<uint32_t>(fileSize);
  }
  out->headerSize = static_cast<uint32_t>(position);

  if (!readBytes(&out->tree, out->treeSize)) return shortRead(out->treeSize);
  if (out->tree.empty()) out->tree.assign(1, 0);  // a store that read nothing holds one 0 byte
  position += out->embeddedSize;

  const uint64_t records = out->chunkHashSize / QPK_CHUNK_HASH_RECORD_SIZE;
  const uint64_t recordBytes = records * QPK_CHUNK_HASH_RECORD_SIZE;
  if (recordBytes && (recordBytes > fileSize || position > fileSize - recordBytes)) return shortRead(recordBytes);
  out->chunkHashes.resize(static_cast<size_t>(records));
  if (!readExactly(out->chunkHashes.data(), recordBytes)) return shortRead(recordBytes);
  position += out->chunkHashSize - recordBytes;

  if (out->wholeFileHashSize == QPK_WHOLE_FILE_HASH_SIZE) {
    for (uint8_t* md5 : {out->treeMd5, out->chunkHashesMd5, out->thirdMd5})
      if (!readExactly(md5, 16)) return shortRead(16);
  } else {
    position += out->wholeFileHashSize;
  }

  if (out->signatureSize != 0) {
    // The sum wraps like the 32-bit header fields it adds up; the position does not.
    const uint32_t expected = out->headerSize + out->treeSize + out->embeddedSize + out->chunkHashSize +
                              out->wholeFileHashSize;
    if (position != expected) {
      const uint32_t shown = position > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(position);
      snprintf(error, errorSize, "Size mismatch determining size of signed data block (%d vs %d)",
               static_cast<int>(shown), static_cast<int>(expected));
      return false;
    }
    out->signedSize = static_cast<uint32_t>(position);
    uint8_t length[4];
    if (!readExactly(length, 4)) return shortRead(4);
    if (!readBytes(&out->publicKey, QpkLoadU32(length))) return shortRead(QpkLoadU32(length));
    if (!readExactly(length, 4)) return shortRead(4);
    if (!readBytes(&out->signature, QpkLoadU32(length))) return shortRead(QpkLoadU32(length));
  }
  return true;
}
