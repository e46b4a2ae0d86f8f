// Writing and inspecting packed stores.
//
// CQpkWriter builds a store from files: the directory file B_dir.qpk with numbered
// archives B_000.qpk, B_001.qpk... of a chosen maximum size, or one B.qpk that
// holds everything (archive index 0x7FFF). Each file may keep its first bytes
// inline in the tree (preload bytes). The directory file is version 2 and carries
// the file CRCs, the chunk-hash section (an MD5 per MiB of every archive, with a
// record at each archive's end) and the whole-file hash section (MD5 of the tree,
// MD5 of the chunk-hash section, and 16 zero bytes), and is signed when a signing
// key is given (qpksign.h).
//
// Archive bytes are laid out in the order of the files' store names, so reading a
// directory's files in listing order reads the archives front to back.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct QpkWriterOptions {
  // Upper bound of a numbered archive; a file larger than this gets an archive of
  // its own. Offsets are 32-bit, so no archive grows past 4 GiB - 1.
  uint64_t maxArchiveSize = 256ull * 1024 * 1024;
  bool singleFile = false;   // write B.qpk with every byte in it
  uint16_t preloadBytes = 0;  // leading bytes of each file kept in the tree
  // With archives: files with at most this many bytes after their preload bytes
  // stay in the directory file. Files that are all preload bytes always do.
  uint32_t embedMaxBytes = 0;
  // RSA private key (DER or PEM bytes) that signs the directory file; empty: unsigned.
  std::string signingKey;
  // Called as file bytes are written (done, total).
  std::function<void(uint64_t, uint64_t)> progress;
};

struct QpkWriteResult {
  std::string directoryFile;          // the directory file written
  std::vector<std::string> archives;  // numbered archives written, in order
  uint64_t fileCount = 0;
  uint64_t dataBytes = 0;
};

class CQpkWriter {
 public:
  // Adds a file under its store name ('/' or '\\' separators; stored in lower case).
  // False with the reason for a name the store cannot hold or already holds.
  bool AddFile(const std::string& storeName, const std::string& sourcePath, std::string* error);
  bool AddData(const std::string& storeName, std::string data, std::string* error);
  // Adds every regular file below directory under its relative name. Files whose
  // names the store cannot hold are left out and described in skipped.
  bool AddDirectory(const std::string& directory, std::vector<std::string>* skipped, std::string* error);

  // Writes the store at outBase (a trailing ".qpk" and then "_dir" are ignored).
  // Replaces an earlier store of that name: its other directory-file form and
  // numbered archives past the last one written are removed, since they would
  // otherwise shadow or join the new store.
  bool Write(const std::string& outBase, const QpkWriterOptions& options, QpkWriteResult* result,
             std::string* error);

  size_t FileCount() const { return m_inputs.size(); }

 private:
  struct Input {
    std::string storeName;  // lower case, '/' separators
    std::string directory;  // tree strings: " " for the root, " " for no extension
    std::string name;
    std::string extension;
    std::string sourcePath;  // empty: data holds the bytes
    std::string data;
    uint64_t size = 0;
  };
  bool Add(const std::string& storeName, Input input, std::string* error);

  std::vector<Input> m_inputs;
  std::set<std::string> m_names;
};

// Splits a store name into the tree's directory, name and extension strings, lower
// case. False with the reason when the tree cannot hold the name.
bool QpkSplitStoreName(const std::string& storeName, std::string* directory, std::string* name,
                       std::string* extension, std::string* why);

// The base name of a store named B, B.qpk or B_dir.qpk, and its archive n (B_nnn.qpk).
std::string QpkStoreBase(const std::string& path);
std::string QpkArchiveName(const std::string& base, int index);

// Archive index of the bytes a directory file holds itself.
constexpr int QPK_LISTED_DIRECTORY_ARCHIVE = 0x7FFF;

// One file of an existing store, as its directory file describes it.
struct QpkListedFile {
  std::string path;  // relative name with '/' separators
  uint32_t crc = 0;
  uint16_t preloadSize = 0;
  int archiveIndex = -1;  // of the first part
  uint32_t offset = 0;
  uint32_t length = 0;  // bytes of the first part
  uint32_t partCount = 0;
};

struct QpkListing {
  std::string directoryFile;
  uint32_t version = 0;
  uint32_t treeSize = 0;
  uint32_t embeddedSize = 0;
  size_t chunkHashCount = 0;
  bool hasWholeFileHashes = false;
  bool treeHashMatches = false;  // of the whole-file hash section
  bool chunkTableHashMatches = false;
  bool signedStore = false;
  long malformedAt = -1;  // tree offset where the tree stops being well formed
  std::vector<QpkListedFile> files;  // in tree order
};

// Reads the directory file of the store named by path (B, B.qpk or B_dir.qpk).
bool QpkListStore(const std::string& path, QpkListing* listing, std::string* error);
