/*
 * Checks a packed store in three stages: the directory file's signature, the two hashes over its
 * tree and chunk table, and the archives' chunks. The chunks are listed first, then hashed by
 * several threads, and compared with the stored table on the calling thread once all have
 * finished. Findings go into the report and do not stop the run, so QpkVerifyStore returns true
 * for a damaged store too; Passed gives the verdict.
 */
#include "qpkverify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "crypto/crypto.h"
#include "packs/packedstoreformat.h"
#include "qpkwriter.h"
#include "descriptorsource.h"
#include "rung1/md5.h"

namespace {


// One piece of work. The worker that takes it fills in md5 and readFailed; the descriptor is
// shared by all chunks of the same archive.
struct Chunk {
  int archive;
  int fd;
  uint32_t offset;
  uint32_t length;
  uint8_t md5[16];
  bool readFailed = false;
};

// Highest archive index the tree's files use (-1: none).
int HighestArchive(const PackedStoreDirectory_t& d) {
  struct Visitor {
    int highest = -1;
    bool Extension(const char*) { return true; }
    bool Directory(const char*) { return true; }
    bool File(const char*, const char*, const PackedStoreTreeEntry_t& e) {
      // A file can have several parts in different archives, so each part is looked at. Parts kept
      // in the directory file itself do not count.
      for (uint32_t i = 0; i < e.partCount; ++i)
        if (e.PartArchive(i) != QPK_DIRECTORY_ARCHIVE) highest = std::max<int>(highest, e.PartArchive(i));
      return true;
    }
  } visitor;
  QpkWalkTree(d.tree.data(), d.tree.size(), visitor);
  return visitor.highest;
}

}  // namespace

const char* QpkSignatureResultText(int result) {
  switch (result) {
    case SignatureNotPresent: return "not present";
    case SignatureKeyMismatch: return "key mismatch";
    case SignatureDataUnreadable: return "data unreadable";
    case SignatureInvalid: return "invalid";
    case SignatureValid: return "valid";
  }
  return "unknown";
}

bool QpkVerifyReport::Passed(bool keyExpected) const {
  const bool signatureOk = signature == SignatureValid || (signature == SignatureNotPresent && !keyExpected);
  // storedChunks > 0 matters because both hash flags are set to true when the chunk table is
  // empty; without it, a store with nothing to compare could pass.
  return signatureOk && treeHashMatches && chunkTableHashMatches && storedChunks > 0 && problems.empty() &&
         unreadableArchives.empty();
}

bool QpkVerifyStore(const std::string& path, const QpkVerifyOptions& options, QpkVerifyReport* report,
                    std::string* error) {
  *report = QpkVerifyReport();
  std::vector<uint8_t> expectedKey;
  if (!options.expectedKey.empty() && !CCrypto::LoadRSAPublicKey(options.expectedKey, &expectedKey, error))
    return false;

  const std::string base = QpkStoreBase(path);
  const int fd = OpenStoreDirectoryFile(base, &report->directoryFile, error);
  if (fd < 0) return false;
  CDescriptorSource source(fd);
  PackedStoreDirectory_t d;
  char message[600];
  if (!QpkParseDirectory(source, path.c_str(), &d, message, sizeof(message))) {
    close(fd);
    *error = message;
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return false;
  }

  // The signature, as the file system checks it at mount time.
  if (d.signature.empty()) {
    report->signature = SignatureNotPresent;
  } else if (!expectedKey.empty() && expectedKey != d.publicKey) {
    report->signature = SignatureKeyMismatch;
  } else {
    // Reached only when no key was expected or the expected one equals the stored one, so the
    // signature can be checked with the key from the file itself.
    std::vector<uint8_t> signedBytes(d.signedSize);
    if (source.ReadAt(0, signedBytes.data(), signedBytes.size()) != signedBytes.size())
      report->signature = SignatureDataUnreadable;
    else
      report->signature = CCrypto::RSAVerifySignature(signedBytes.data(), signedBytes.size(), d.signature.data(),
                                                      d.signature.size(), d.publicKey.data(), d.publicKey.size())
                              ? SignatureValid
                              : SignatureInvalid;
  }
  close(fd);

  uint8_t md5[16];
  MD5_ProcessSingleBuffer(d.tree.data(), d.treeSize, md5);
  report->treeHashMatches = d.chunkHashes.empty() || memcmp(md5, d.treeMd5, 16) == 0;
  MD5_ProcessSingleBuffer(d.chunkHashes.data(), d.chunkHashes.size() * sizeof(PackedStoreChunkHash_t), md5);
  report->chunkTableHashMatches = d.chunkHashes.empty() || memcmp(md5, d.chunkHashesMd5, 16) == 0;
  report->storedChunks = d.chunkHashes.size();

  // The chunks of every archive: offsets 0, 1 MiB, ... up to and including its size.
  int highest = HighestArchive(d);
  // The table may name an archive that no file in the tree uses, so both sources set the upper
  // bound.
  for (const PackedStoreChunkHash_t& r : d.chunkHashes)
    if (r.archiveIndex != QPK_DIRECTORY_ARCHIVE) highest = std::max(highest, r.archiveIndex);
  std::vector<int> archiveFiles;
  std::vector<Chunk> chunks;
  uint64_t total = 0;
  for (int a = 0; a <= highest; ++a) {
    const std::string name = QpkArchiveName(base, a);
    const int archive = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (archive < 0 || fstat(archive, &st) != 0) {
      if (archive >= 0) close(archive);
      // No chunks are made for this archive, so its stored hashes stay unmatched and are also
      // reported as missing further down.
      report->unreadableArchives.push_back(name);
      continue;
    }
    archiveFiles.push_back(archive);
    const uint64_t size = static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu;  // offsets are 32-bit
    // The bound is inclusive, so an archive of exactly 2 MiB gives chunks at 0, 1 and 2 MiB, the
    // last with length 0, while 2.5 MiB gives three chunks with the last half full. An empty
    // archive still gives one chunk of length 0.
    for (uint64_t offset = 0; offset <= size; offset += QPK_CHUNK_SIZE) {
      Chunk c{a, archive, static_cast<uint32_t>(offset),
              static_cast<uint32_t>(std::min<uint64_t>(QPK_CHUNK_SIZE, size - offset)), {}};
      chunks.push_back(c);
      total += c.length;
    }
  }

  // Hash them on a few threads, taking chunks in order.
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> done{0};
  // hardware_concurrency may return 0, so it is raised to at least 1. The count is then capped by
  // the number of chunks: 3 chunks on 8 cores use 3 threads.
  unsigned threads = options.threads ? options.threads : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(chunks.size(), 1)));
  auto work = [&] {
    std::vector<uint8_t> buffer(QPK_CHUNK_SIZE);
    // fetch_add hands each index to exactly one thread, so workers write to different chunks and
    // need no lock. The vector must not grow while they run.
    for (size_t i; (i = next.fetch_add(1)) < chunks.size();) {
      Chunk& c = chunks[i];
      CDescriptorSource archive(c.fd);
      // The read is positional, so threads can share one descriptor without disturbing each
      // other's offset.
      c.readFailed = archive.ReadAt(c.offset, buffer.data(), c.length) != c.length;
      MD5_ProcessSingleBuffer(buffer.data(), c.length, c.md5);
      done.fetch_add(c.length, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is one of the workers.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  if (options.progress) {
    // The caller's thread reports progress while the pool hashes, then helps.
    while (next.load() < chunks.size() && !pool.empty()) {
      options.progress(done.load(), total);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  work();
  // Only after the joins are all results written and the descriptors free to be closed.
  for (std::thread& t : pool) t.join();
  if (options.progress) options.progress(total, total);
  for (int f : archiveFiles) close(f);
  report->computedChunks = chunks.size();
  report->bytesHashed = total;

  std::map<std::pair<int, uint32_t>, const PackedStoreChunkHash_t*> stored;
  // Keyed by archive and offset; if the table repeats a pair, the later record replaces the
  // earlier one.
  for (const PackedStoreChunkHash_t& r : d.chunkHashes) stored[{r.archiveIndex, r.offset}] = &r;
  for (const Chunk& c : chunks) {
    auto it = stored.find({c.archive, c.offset});
    if (c.readFailed) {
      report->problems.push_back({c.archive, c.offset, "cannot be read"});
    } else if (it == stored.end()) {
      // With no table at all, a missing hash is not listed for each chunk; storedChunks being 0
      // already keeps the report from passing.
      if (!d.chunkHashes.empty()) report->problems.push_back({c.archive, c.offset, "no stored hash"});
      continue;
    } else if (it->second->length != c.length) {
      report->problems.push_back({c.archive, c.offset, "length differs"});
    } else if (memcmp(it->second->md5, c.md5, 16) != 0) {
      report->problems.push_back({c.archive, c.offset, "hash differs"});
    }
    // Matched records are removed even when they showed a problem, so what remains afterwards has
    // no chunk in the archives.
    if (it != stored.end()) stored.erase(it);
  }
  // Records for the directory file are passed over, as no chunks were made for it above.
  for (const auto& [key, record] : stored)
    if (record->archiveIndex != QPK_DIRECTORY_ARCHIVE)
      report->problems.push_back({key.first, key.second, "missing from the archive"});
  // Missing chunks were appended last, so sorting is needed to bring them in among the others.
  std::sort(report->problems.begin(), report->problems.end(), [](const QpkChunkProblem& a, const QpkChunkProblem& b) {
    return a.archiveIndex != b.archiveIndex ? a.archiveIndex < b.archiveIndex : a.offset < b.offset;
  });
  return true;
}
