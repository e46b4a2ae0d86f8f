// Verifying a packed store from its files: the signature of the directory file,
// the tree and chunk-table hashes, and a recomputation of every archive's
// one-MiB chunk hashes against the stored table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct QpkVerifyOptions {
  // DER or PEM public key the store must be signed with; empty: any signature.
  std::string expectedKey;
  // Archives are hashed on this many threads (0: up to 4, as the machine has cores).
  unsigned threads = 0;
  // Called on the calling thread while hashing (bytes done, bytes in all).
  std::function<void(uint64_t, uint64_t)> progress;
};

struct QpkChunkProblem {
  int archiveIndex;
  uint32_t offset;
  std::string what;  // "hash differs", "length differs", "no stored hash", "missing from the archive"
};

struct QpkVerifyReport {
  std::string directoryFile;
  int signature = 0;  // a PackedStoreSignatureResult
  bool treeHashMatches = false;
  bool chunkTableHashMatches = false;
  size_t storedChunks = 0;
  size_t computedChunks = 0;
  uint64_t bytesHashed = 0;
  std::vector<std::string> unreadableArchives;
  std::vector<QpkChunkProblem> problems;  // by archive, then offset

  // A signature that is present must be valid (and any signature at all when a
  // key was expected); both hashes must match; every chunk must match.
  bool Passed(bool keyExpected) const;
};

// False with the reason when the directory file cannot be read or parsed (a
// damaged store is otherwise reported in the report, not as an error).
bool QpkVerifyStore(const std::string& path, const QpkVerifyOptions& options, QpkVerifyReport* report,
                    std::string* error);
// "valid", "not present", "key mismatch", "data unreadable", "invalid".
const char* QpkSignatureResultText(int result);
