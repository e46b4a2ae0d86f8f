/*
 * Builds packed stores on disk and lists existing ones. The Add methods only register names and
 * sizes; source files are first opened in Write, so they must keep their size until then. Write
 * decides where the bytes go, works out the tree's size, streams file bytes to their offsets, and
 * only then writes tree and header, because the tree holds CRCs and preload bytes that are known
 * after reading. Removing leftovers and signing come last, once the directory file is closed.
 * QpkListStore goes the other way: it parses a directory file and recomputes its hashes from what
 * the parser returned.
 */
#include "qpkwriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "crypto/crypto.h"
#include "packs/packedstoreformat.h"
#include "qpksign.h"
#include "descriptorsource.h"
#include "rung1/checksum_crc.h"
#include "rung1/md5.h"

namespace {

constexpr size_t kMaxStoreName = 259;  // lookups cut names to 260-byte buffers
constexpr int kMaxArchives = 511;      // 0..510: archive 511 would share the directory file's slot
// Source files pass through one buffer of this size, so memory use does not grow with file size.
constexpr size_t kIoPiece = 1 << 20;

// Reads errno, so call it directly after the failed system call, before anything else can change
// it.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

std::string StripStoreSuffixes(std::string base) {
  // Ignores case by lowering the base's characters only, so the suffix passed in must already be
  // lower case.
  auto endsWith = [&](const char* suffix) {
    const size_t n = strlen(suffix);
    if (base.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (tolower(static_cast<unsigned char>(base[base.size() - n + i])) != suffix[i]) return false;
    return true;
  };
  // The order matters because ".qpk" is the outer suffix: "Pak_DIR.QPK" becomes "Pak_DIR", then
  // "Pak". A numbered archive's name such as "pak_003.qpk" keeps its "_003".
  if (endsWith(".qpk")) base.resize(base.size() - 4);
  if (endsWith("_dir")) base.resize(base.size() - 4);
  return base;
}

std::string ArchiveName(const std::string& base, int index) {
  char suffix[16];
  // Pads to at least three digits: index 7 gives "_007.qpk" and 510 gives "_510.qpk", both well
  // within the 16 bytes.
  snprintf(suffix, sizeof(suffix), "_%03d.qpk", index);
  return base + suffix;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A file written at explicit offsets.
class COutputFile {
 public:
  // An error at this close is lost, so Write's successful path calls Close with an error string
  // first. This one serves the early returns.
  ~COutputFile() { Close(); }
  bool Create(const std::string& path, std::string* error) {
    m_path = path;
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) *error = ErrnoText("cannot create", path);
    return m_fd >= 0;
  }
  // Does not use or move a file position, so ranges may be written in any order. Write relies on
  // this to put embedded data in place before the header and tree in front of it exist.
  bool WriteAt(uint64_t offset, const void* data, size_t size, std::string* error) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      // pwrite may accept fewer bytes than asked; the loop then goes on with the remainder at the
      // advanced offset.
      const ssize_t n = pwrite(m_fd, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = ErrnoText("cannot write", m_path);
        return false;
      }
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Can be called again: the descriptor is dropped even when close fails, so the destructor does
  // not close it twice. The result matters because some file systems report a failed write only at
  // close.
  bool Close(std::string* error = nullptr) {
    if (m_fd < 0) return true;
    const bool ok = close(m_fd) == 0;
    m_fd = -1;
    if (!ok && error) *error = ErrnoText("cannot close", m_path);
    return ok;
  }

 private:
  std::string m_path;
  int m_fd = -1;
};

// MD5 of each MiB of an archive as it is written: records at 0, 1 MiB, ... and one
// at the end, of length 0 when the size is a multiple of a MiB.
class CChunkHasher {
 public:
  // Keeps the pointer to out, so that vector must stay at the same address until Finish has run.
  CChunkHasher(int archive, std::vector<PackedStoreChunkHash_t>* out) : m_archive(archive), m_out(out) {
    MD5_Init(&m_md5);
  }
  // Bytes must arrive in archive order without gaps, since record offsets come from counting and
  // not from the caller. A call may cover several chunks or part of one.
  void Add(const uint8_t* data, size_t size) {
    while (size > 0) {
      // Never takes more than the current chunk still needs. With 0.75 MiB already in it, a 1 MiB
      // piece is split into 0.25 MiB, which completes the record, and 0.75 MiB, which starts the
      // next.
      const size_t take = std::min<size_t>(size, QPK_CHUNK_SIZE - m_inChunk);
      MD5_ProcessBuffer(&m_md5, data, take);
      data += take;
      size -= take;
      m_inChunk += static_cast<uint32_t>(take);
      if (m_inChunk == QPK_CHUNK_SIZE) Emit();
    }
  }
  // Call once per archive after its last byte. It emits even when the current chunk is empty,
  // which gives the closing record of length 0.
  void Finish() { Emit(); }

 private:
  // Records the current chunk, then moves the start forward and restarts the MD5, so each record's
  // hash stands alone.
  void Emit() {
    PackedStoreChunkHash_t r{m_archive, static_cast<uint32_t>(m_chunkStart), m_inChunk, {}};
    MD5_Final(r.md5, &m_md5);
    m_out->push_back(r);
    m_chunkStart += m_inChunk;
    m_inChunk = 0;
    MD5_Init(&m_md5);
  }

  int m_archive;
  std::vector<PackedStoreChunkHash_t>* m_out;
  MD5Context_t m_md5;
  uint64_t m_chunkStart = 0;
  uint32_t m_inChunk = 0;
};

// Reads a whole source file, a piece at a time.
class CSourceReader {
 public:
  ~CSourceReader() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Open(const std::string& path, std::string* error) {
    m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) *error = ErrnoText("cannot open", path);
    return m_fd >= 0;
  }
  // Bytes read into buffer (0 at the end); -1 on an error.
  ssize_t Read(uint8_t* buffer, size_t size) {
    // Repeats a read that a signal interrupted. Fewer bytes than asked is a normal result, and the
    // caller reads on until it gets 0.
    for (;;) {
      const ssize_t n = read(m_fd, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

 private:
  int m_fd = -1;
};

}  // namespace

// Normalizes first, then checks, so limits and comparisons apply to the stored form.
// "Cfg\Auto.Exec.TXT" gives directory "cfg", name "auto.exec" and extension "txt". On failure the
// output strings may be partly set and must not be used.
bool QpkSplitStoreName(const std::string& storeName, std::string* directory, std::string* name,
                       std::string* extension, std::string* why) {
  std::string s = storeName;
  for (char& c : s) {
    if (c == '\\') c = '/';
    // Folds ASCII letters only; other bytes, such as those of UTF-8 sequences, stay as they are
    // and do not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.empty() || s.size() > kMaxStoreName) {
    *why = s.empty() ? "empty name" : "name longer than 259 bytes";
    return false;
  }
  std::vector<std::string> parts;
  // Keeps empty pieces, so a leading, trailing or doubled slash yields an empty component that the
  // next loop rejects.
  for (size_t start = 0;;) {
    const size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const std::string& p : parts) {
    // A lone space is refused because the tree uses " " to mean the root directory or no
    // extension, and a real component of that name could not be told apart from it.
    if (p.empty() || p == "." || p == ".." || p == " ") {
      *why = "name with an empty, \".\", \"..\" or \" \" component";
      return false;
    }
  }
  const std::string file = parts.back();
  parts.pop_back();
  // The last dot splits the name. ".profile" would leave an empty name and "readme." an empty
  // extension, so both are refused below, while "readme" is accepted with " " as its extension.
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) {
    *name = file;
    *extension = " ";
  } else {
    *name = file.substr(0, dot);
    *extension = file.substr(dot + 1);
  }
  if (name->empty() || extension->empty() || (dot != std::string::npos && *extension == " ")) {
    *why = "file name without a name before its extension, or with an empty or \" \" extension";
    return false;
  }
  directory->clear();
  for (const std::string& p : parts) *directory += (directory->empty() ? "" : "/") + p;
  if (directory->empty()) *directory = " ";
  return true;
}

std::string QpkStoreBase(const std::string& path) { return StripStoreSuffixes(path); }
std::string QpkArchiveName(const std::string& base, int index) { return ArchiveName(base, index); }

bool CQpkWriter::Add(const std::string& storeName, Input input, std::string* error) {
  std::string why;
  if (!QpkSplitStoreName(storeName, &input.directory, &input.name, &input.extension, &why)) {
    *error = storeName + ": " + why;
    return false;
  }
  // Rebuilds the name from the split parts, so every spelling of one file compares equal:
  // "A\B.txt" and "a/b.txt" both become "a/b.txt", and the second is refused as a duplicate.
  input.storeName = (input.directory == " " ? "" : input.directory + "/") + input.name +
                    (input.extension == " " ? "" : "." + input.extension);
  // The set changes only for a new name, and the input is appended right after, so m_names and
  // m_inputs stay in step.
  if (!m_names.insert(input.storeName).second) {
    *error = storeName + ": the store already holds " + input.storeName;
    return false;
  }
  m_inputs.push_back(std::move(input));
  return true;
}

// Records the size without opening the file. Write lays out offsets from this size and fails if
// the file then turns out longer or shorter.
bool CQpkWriter::AddFile(const std::string& storeName, const std::string& sourcePath, std::string* error) {
  struct stat st;
  if (stat(sourcePath.c_str(), &st) != 0) {
    *error = ErrnoText("cannot stat", sourcePath);
    return false;
  }
  Input input;
  input.sourcePath = sourcePath;
  input.size = static_cast<uint64_t>(st.st_size);
  return Add(storeName, std::move(input), error);
}

bool CQpkWriter::AddData(const std::string& storeName, std::string data, std::string* error) {
  Input input;
  input.size = data.size();
  input.data = std::move(data);
  return Add(storeName, std::move(input), error);
}

// Fails only when a directory cannot be opened, and files added before that stay registered.
// Trouble with a single entry goes to skipped and the walk continues. Entries that are neither
// regular files nor directories are passed over without a note.
bool CQpkWriter::AddDirectory(const std::string& directory, std::vector<std::string>* skipped,
                              std::string* error) {
  // Depth first with sorted entries, so that runs are reproducible.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const std::string path = relative.empty() ? directory : directory + "/" + relative;
    DIR* d = opendir(path.c_str());
    if (!d) {
      *error = ErrnoText("cannot read directory", path);
      return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    // Sorting also settles which of two names differing only in case is kept: "A.txt" sorts before
    // "a.txt", so the first is added and the second is reported in skipped as a duplicate.
    std::sort(names.begin(), names.end());
    std::vector<std::string> subdirectories;
    for (const std::string& n : names) {
      const std::string childRelative = relative.empty() ? n : relative + "/" + n;
      const std::string child = directory + "/" + childRelative;
      struct stat st;
      // stat follows symbolic links, so a link to a file is packed as that file and a dangling
      // link is listed in skipped.
      if (stat(child.c_str(), &st) != 0) {
        skipped->push_back(childRelative + ": " + strerror(errno));
      } else if (S_ISDIR(st.st_mode)) {
        subdirectories.push_back(childRelative);
      } else if (S_ISREG(st.st_mode)) {
        std::string why;
        // A backslash is legal in a file name here, but AddFile would read it as a separator and
        // store the file under a different path.
        if (n.find('\\') != std::string::npos) {
          skipped->push_back(childRelative + ": name with '\\'");
        } else if (!AddFile(childRelative, child, &why)) {
          skipped->push_back(why);
        }
      }
    }
    // Pushed in reverse because the last element is popped first; subdirectories "a" and "b" are
    // thus visited as "a", then "b".
    pending.insert(pending.end(), subdirectories.rbegin(), subdirectories.rend());
  }
  return true;
}

bool CQpkWriter::Write(const std::string& outBaseArg, const QpkWriterOptions& options, QpkWriteResult* result,
                       std::string* error) {
  const std::string base = StripStoreSuffixes(outBaseArg);
  *result = QpkWriteResult();
  if (!options.signingKey.empty()) {  // a key that cannot sign fails before anything is written
    std::vector<uint8_t> privateKey, publicKey;
    if (!CCrypto::LoadRSAPrivateKey(options.signingKey, &privateKey, &publicKey, error)) return false;
  }

  // Placement, in store-name order.
  struct Placement {
    uint16_t preload = 0;
    int archive = QPK_DIRECTORY_ARCHIVE;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t crc = 0;
    std::string preloadBytes;
  };
  // Sorts indexes and leaves m_inputs alone, so placed[i] describes m_inputs[i] throughout. The
  // copy loop must use this same order, or the archive hashers would see bytes out of sequence.
  std::vector<size_t> order(m_inputs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return m_inputs[a].storeName < m_inputs[b].storeName; });
  std::vector<Placement> placed(m_inputs.size());
  std::vector<uint64_t> archiveSizes;
  uint64_t embedded = 0, total = 0;
  for (size_t i : order) {
    const Input& in = m_inputs[i];
    Placement& p = placed[i];
    // The cast cannot lose bits, as preloadBytes is itself 16 bits wide. With 1000 preload bytes,
    // a 300-byte file has preload 300 and length 0, and a 5000-byte file has preload 1000 and
    // length 4000.
    p.preload = static_cast<uint16_t>(std::min<uint64_t>(options.preloadBytes, in.size));
    const uint64_t length = in.size - p.preload;
    if (length > UINT32_MAX) {
      *error = in.storeName + ": too large for a packed store (parts are at most 4 GiB - 1 bytes)";
      return false;
    }
    p.length = static_cast<uint32_t>(length);
    total += in.size;
    if (options.singleFile || length == 0 || length <= options.embedMaxBytes) {
      // Embedded offsets and their total are stored in 32-bit fields.
      if (embedded + length > UINT32_MAX) {
        *error = "the directory file's embedded data would pass 4 GiB; use archives";
        return false;
      }
      p.archive = QPK_DIRECTORY_ARCHIVE;
      p.offset = static_cast<uint32_t>(embedded);
      embedded += length;
      continue;
    }
    // Starts a new archive when the file would not fit in the last one. With a 256 MiB limit,
    // files of 200 and 100 MiB go to archives 0 and 1. An empty archive takes a file of any
    // permitted length, so a 300 MiB file sits alone in its own. Files with no bytes left after
    // preload never get here, so no archive ends up empty.
    if (archiveSizes.empty() ||
        (archiveSizes.back() > 0 &&
         (archiveSizes.back() + length > options.maxArchiveSize || archiveSizes.back() + length > UINT32_MAX)))
      archiveSizes.push_back(0);
    if (archiveSizes.size() > static_cast<size_t>(kMaxArchives)) {
      *error = "more than 511 archives would be needed; raise the maximum archive size";
      return false;
    }
    p.archive = static_cast<int>(archiveSizes.size() - 1);
    p.offset = static_cast<uint32_t>(archiveSizes.back());
    archiveSizes.back() += length;
  }

  // Tree shape: extension -> directory -> names, each sorted.
  std::map<std::string, std::map<std::string, std::map<std::string, size_t>>> shape;
  for (size_t i = 0; i < m_inputs.size(); ++i)
    shape[m_inputs[i].extension][m_inputs[i].directory][m_inputs[i].name] = i;
  // Must match byte for byte what the tree building below appends, because embedded data is placed
  // after the tree before the tree exists. The 1 is the final terminator; each extension and
  // directory adds its text, a NUL and the terminator of its list.
  uint64_t treeSize = 1;
  for (const auto& [ext, dirs] : shape) {
    treeSize += ext.size() + 2;
    for (const auto& [dir, names] : dirs) {
      treeSize += dir.size() + 2;
      // For example, "cfg/a.txt" alone without preload takes 1 + 5 for "txt" + 5 for "cfg" + 2 for
      // "a" + an 18-byte entry, 31 bytes in all.
      for (const auto& [name, i] : names)
        treeSize += name.size() + 1 + QPK_ENTRY_HEAD_SIZE + QPK_PART_SIZE + 2 + placed[i].preload;
    }
  }
  if (treeSize > UINT32_MAX) {
    *error = "the tree would pass 4 GiB; use fewer preload bytes";
    return false;
  }

  result->directoryFile = base + (options.singleFile ? ".qpk" : "_dir.qpk");
  COutputFile directory;
  // From here on output files are created and truncated, which is why the size limits are checked
  // above.
  if (!directory.Create(result->directoryFile, error)) return false;
  std::vector<COutputFile> archives(archiveSizes.size());
  std::vector<CChunkHasher> hashers;
  std::vector<PackedStoreChunkHash_t> chunkHashes;
  // Sized up front because the hashers keep pointers to its elements; growing it later would leave
  // them dangling.
  std::vector<std::vector<PackedStoreChunkHash_t>> perArchive(archiveSizes.size());
  for (size_t a = 0; a < archiveSizes.size(); ++a) {
    result->archives.push_back(ArchiveName(base, static_cast<int>(a)));
    if (!archives[a].Create(result->archives.back(), error)) return false;
    hashers.emplace_back(static_cast<int>(a), &perArchive[a]);
  }

  // File bytes, in placement order (archives and embedded data grow front to back).
  const uint64_t embeddedStart = QPK_HEADER_SIZE_V2 + treeSize;
  std::vector<uint8_t> buffer(kIoPiece);
  uint64_t done = 0;
  for (size_t i : order) {
    const Input& in = m_inputs[i];
    Placement& p = placed[i];
    CRC32_t crc;
    CRC32_Init(&crc);
    uint64_t at = 0;  // bytes of the file handled so far
    // Handles the next piece of the current file. The CRC covers the whole file, preload included,
    // while archive hashes cover only bytes that go into the archive.
    auto consume = [&](const uint8_t* data, size_t size) {
      CRC32_ProcessBuffer(&crc, data, size);
      const size_t toPreload = at < p.preload ? std::min<size_t>(size, p.preload - at) : 0;
      p.preloadBytes.append(reinterpret_cast<const char*>(data), toPreload);
      data += toPreload;
      const size_t rest = size - toPreload;
      // Offset within the part that follows the preload. With 100 preload bytes and 1 MiB pieces,
      // the first piece gives 0 and the second 1048576 - 100 = 1048476. For a piece that is all
      // preload the value is not used.
      const uint64_t partAt = at + toPreload - p.preload;
      at += size;
      done += size;
      if (rest == 0) return true;
      if (p.archive == QPK_DIRECTORY_ARCHIVE)
        return directory.WriteAt(embeddedStart + p.offset + partAt, data, rest, error);
      hashers[static_cast<size_t>(p.archive)].Add(data, rest);
      return archives[static_cast<size_t>(p.archive)].WriteAt(uint64_t(p.offset) + partAt, data, rest, error);
    };
    if (in.sourcePath.empty()) {
      if (!consume(reinterpret_cast<const uint8_t*>(in.data.data()), in.data.size())) return false;
    } else {
      CSourceReader reader;
      if (!reader.Open(in.sourcePath, error)) return false;
      for (;;) {
        const ssize_t n = reader.Read(buffer.data(), buffer.size());
        if (n < 0) {
          *error = ErrnoText("cannot read", in.sourcePath);
          return false;
        }
        if (n == 0) break;
        // Checked before consume, so surplus bytes never reach the range reserved for the next
        // file.
        if (at + static_cast<uint64_t>(n) > in.size) {
          *error = in.sourcePath + " grew while it was packed";
          return false;
        }
        if (!consume(buffer.data(), static_cast<size_t>(n))) return false;
        if (options.progress) options.progress(done, total);
      }
    }
    // A shorter file would leave a hole in its range and a length in the tree that its data does
    // not fill.
    if (at != in.size) {
      *error = in.sourcePath + " shrank while it was packed";
      return false;
    }
    CRC32_Final(&crc);
    p.crc = crc;
  }
  // Archives are finished by ascending index, so the combined table is sorted by archive and then
  // by offset.
  for (size_t a = 0; a < archives.size(); ++a) {
    hashers[a].Finish();
    chunkHashes.insert(chunkHashes.end(), perArchive[a].begin(), perArchive[a].end());
    if (!archives[a].Close(error)) return false;
  }

  std::vector<uint8_t> tree;
  tree.reserve(static_cast<size_t>(treeSize));
  // Copies the terminating NUL along with the text, hence the size + 1.
  auto putString = [&](const std::string& s) { tree.insert(tree.end(), s.c_str(), s.c_str() + s.size() + 1); };
  for (const auto& [ext, dirs] : shape) {
    putString(ext);
    for (const auto& [dir, names] : dirs) {
      putString(dir);
      for (const auto& [name, i] : names) {
        const Placement& p = placed[i];
        putString(name);
        // Each file is written as exactly one part: CRC, preload size, then archive, offset and
        // length, then the end mark of the part list. Its preload bytes follow directly.
        uint8_t entry[QPK_ENTRY_HEAD_SIZE + QPK_PART_SIZE + 2];
        QpkStoreU32(entry, p.crc);
        QpkStoreU16(entry + 4, p.preload);
        QpkStoreU16(entry + 6, static_cast<uint16_t>(p.archive));
        QpkStoreU32(entry + 8, p.offset);
        QpkStoreU32(entry + 12, p.length);
        QpkStoreU16(entry + 16, QPK_PART_LIST_END);
        tree.insert(tree.end(), entry, entry + sizeof(entry));
        tree.insert(tree.end(), p.preloadBytes.begin(), p.preloadBytes.end());
      }
      // An empty string in place of a name ends the directory's list. The next two pushes end the
      // extension's directories and the whole tree in the same way.
      tree.push_back(0);
    }
    tree.push_back(0);
  }
  tree.push_back(0);

  // The records are written as they lie in memory, so the layout of PackedStoreChunkHash_t is part
  // of the file format.
  const uint32_t chunkBytes = static_cast<uint32_t>(chunkHashes.size() * sizeof(PackedStoreChunkHash_t));
  uint8_t header[QPK_HEADER_SIZE_V2];
  QpkStoreU32(header, QPK_MAGIC);
  QpkStoreU32(header + 4, 2);
  QpkStoreU32(header + 8, static_cast<uint32_t>(tree.size()));
  QpkStoreU32(header + 12, static_cast<uint32_t>(embedded));
  QpkStoreU32(header + 16, chunkBytes);
  QpkStoreU32(header + 20, QPK_WHOLE_FILE_HASH_SIZE);
  QpkStoreU32(header + 24, 0);
  // The two MD5s fill the first 32 bytes, and the rest stays zero from this initializer.
  uint8_t wholeFile[QPK_WHOLE_FILE_HASH_SIZE] = {};
  MD5_ProcessSingleBuffer(tree.data(), tree.size(), wholeFile);
  MD5_ProcessSingleBuffer(chunkHashes.data(), chunkBytes, wholeFile + 16);
  // The sections follow each other without padding: header, tree, embedded data, chunk hashes,
  // whole-file hashes. The size comparison below guards this, since a tree of another length would
  // overlap the embedded data or leave a gap.
  const uint64_t sectionsAt = embeddedStart + embedded;
  if (tree.size() != treeSize || !directory.WriteAt(0, header, sizeof(header), error) ||
      !directory.WriteAt(QPK_HEADER_SIZE_V2, tree.data(), tree.size(), error) ||
      !directory.WriteAt(sectionsAt, chunkHashes.data(), chunkBytes, error) ||
      !directory.WriteAt(sectionsAt + chunkBytes, wholeFile, sizeof(wholeFile), error) || !directory.Close(error)) {
    if (error->empty()) *error = "internal error: tree size mismatch";
    return false;
  }

  // Leftovers of an earlier store of this name.
  unlink((base + (options.singleFile ? "_dir.qpk" : ".qpk")).c_str());
  // Stops at the first missing number. After writing archives 0 to 2, it removes old ones from
  // _003 upward until one does not exist; a single-file store starts at 0.
  for (int a = static_cast<int>(archiveSizes.size()); Exists(ArchiveName(base, a)); ++a)
    unlink(ArchiveName(base, a).c_str());

  // Works on the path of the finished file, so it has to follow the close above. A failure here
  // makes Write return false although the unsigned files are already on disk.
  if (!options.signingKey.empty() && !QpkSignDirectoryFile(result->directoryFile, options.signingKey, error))
    return false;
  result->fileCount = m_inputs.size();
  result->dataBytes = total;
  return true;
}

// Returns false when the directory file cannot be opened or parsed. Hash mismatches and a
// malformed tree still return true and are reported in the listing, so callers must look at those
// fields.
bool QpkListStore(const std::string& path, QpkListing* listing, std::string* error) {
  *listing = QpkListing();
  const std::string base = StripStoreSuffixes(path);
  const int fd = OpenStoreDirectoryFile(base, &listing->directoryFile, error);
  if (fd < 0) return false;
  CDescriptorSource source(fd);
  PackedStoreDirectory_t d;
  char message[600];
  const bool parsed = QpkParseDirectory(source, path.c_str(), &d, message, sizeof(message));
  // Closed on both outcomes before the result is examined; everything below works from d alone.
  close(fd);
  if (!parsed) {
    *error = message;
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return false;
  }
  listing->version = d.version;
  listing->treeSize = d.treeSize;
  listing->embeddedSize = d.embeddedSize;
  listing->chunkHashCount = d.chunkHashes.size();
  listing->hasWholeFileHashes = d.wholeFileHashSize == QPK_WHOLE_FILE_HASH_SIZE;
  listing->signedStore = d.signatureSize != 0;
  uint8_t md5[16];
  // Both comparisons run whether or not the store has the hash section, so read the two match
  // flags together with hasWholeFileHashes.
  MD5_ProcessSingleBuffer(d.tree.data(), d.treeSize, md5);
  listing->treeHashMatches = memcmp(md5, d.treeMd5, 16) == 0;
  MD5_ProcessSingleBuffer(d.chunkHashes.data(), d.chunkHashes.size() * sizeof(PackedStoreChunkHash_t), md5);
  listing->chunkTableHashMatches = memcmp(md5, d.chunkHashesMd5, 16) == 0;

  // Receives the tree's entries from QpkWalkTree and appends them to the listing in the order they
  // come.
  struct Collector : QpkPathComposer {
    QpkListing* listing = nullptr;
    bool File(const char*, const char*, const PackedStoreTreeEntry_t& e) {
      QpkListedFile f;
      f.path = Path(e.name);
      f.crc = e.crc;
      f.preloadSize = e.preloadSize;
      f.partCount = e.partCount;
      // Only the first part is described, so for a file with several parts, length is not the full
      // size. An entry without parts keeps archiveIndex at -1.
      if (e.partCount) {
        f.archiveIndex = e.PartArchive(0);
        f.offset = e.PartOffset(0);
        f.length = e.PartLength(0);
      }
      listing->files.push_back(std::move(f));
      return true;
    }
  } collector;
  collector.listing = listing;
  listing->malformedAt = QpkWalkTree(d.tree.data(), d.tree.size(), collector);
  return true;
}
