/*
 * Keeps a directory of entries whose bytes lie in memory, in a temporary file or in an opened
 * archive, and saves them as a zip of stored, uncompressed entries. The add calls and both parsers
 * fill the directory through PutEntry, and the parsers empty it with Reset first. LoadBytes
 * fetches an entry's bytes for Save and for the read calls alike. m_swap and m_compatibleFormat
 * steer parsing as well as saving, so the byte order has to be set before an archive is loaded.
 * PredictSavedSize follows the same layout rules as Save, so the two must change together.
 */
#include "ziparchive/ziparchive.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/checksum_crc.h"
#include "rung1/growablebuffer.h"
#include "ziparchive/writestream.h"

namespace {

constexpr int kCommentBytes = 32;
constexpr int kMaxCommentRead = 127;
constexpr size_t kTailPiece = 64 * 1024;

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8. The sign test keeps
// out zero, which has no bit to clear, and negative values.
bool IsPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// Folds only A to Z, so keys do not depend on the locale; a null name gives an empty string.
std::string Lowered(const char* name) {
  std::string s(name ? name : "");
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Positional I/O of the whole range: pread or pwrite, again after a short count or EINTR.
template <class Byte, class Op>
bool WholeRange(Op op, int fd, Byte* p, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t n = op(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A zero count from pread means the file ends inside the range. A partly moved range counts as
    // failure, so callers need not look at how much arrived.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

bool PreadAll(int fd, void* dest, size_t size, uint64_t at) {
  return WholeRange(&pread, fd, static_cast<unsigned char*>(dest), size, at);
}

bool PwriteAll(int fd, const void* src, size_t size, uint64_t at) {
  return WholeRange(&pwrite, fd, static_cast<const unsigned char*>(src), size, at);
}

// Reads a record from bytes in file order into host order.
template <class Record>
Record ReadRecord(const unsigned char* bytes, const CZipByteSwap& swap) {
  Record r;
  // Copied rather than cast, because a record can start at any byte offset and need not be aligned
  // for its fields.
  memcpy(&r, bytes, sizeof(r));
  swap.Apply(&r);
  return r;
}

// The record is taken by value, so the swap changes a copy and the caller's fields stay in host
// order.
template <class Record>
void PutRecord(IWriteStream& stream, Record r, const CZipByteSwap& swap) {
  swap.Apply(&r);
  stream.Put(&r, sizeof(r));
}

void PutZeros(IWriteStream& stream, size_t count) {
  static const unsigned char zeros[4096] = {};
  while (count > 0) {
    const size_t n = std::min(count, sizeof(zeros));
    stream.Put(zeros, static_cast<int>(n));
    count -= n;
  }
}

// Gives the signature as its four bytes lie in the file, so the backward scan can compare raw
// bytes instead of swapping at every offset.
uint32_t EndSignatureFor(const CZipByteSwap& swap) {
  ZIP_EndOfCentralDirRecord r{};
  r.signature = ZIP_EndOfCentralDirRecord::kSignature;
  swap.Apply(&r);
  uint32_t bytes;
  memcpy(&bytes, &r.signature, 4);
  return bytes;
}

// The last offset at or below `from` where the end record's signature starts, or -1.
int64_t ScanBackForSignature(const unsigned char* data, int64_t from, uint32_t signatureBytes) {
  // The caller must make sure that four bytes can be read at `from`; a negative `from` simply
  // finds nothing.
  for (int64_t at = from; at >= 0; --at) {
    uint32_t v;
    memcpy(&v, data + at, 4);
    if (v == signatureBytes) return at;
  }
  return -1;
}

// The mutex and the list are function statics, built on first use, so an archive can be created
// while other globals are still being initialized.
std::mutex& LiveZipsMutex() {
  static std::mutex m;
  return m;
}
std::vector<IZip*>& LiveZips() {
  static std::vector<IZip*> list;
  return list;
}

}  // namespace

IZip* IZip::CreateZip(const char* tempDirectory, bool sortByName) {
  // Built before the lock is taken, so making the temporary file does not hold up other threads.
  auto* zip = new CZip(tempDirectory, sortByName);
  std::lock_guard<std::mutex> lock(LiveZipsMutex());
  LiveZips().push_back(zip);
  return zip;
}

void IZip::ReleaseZip(IZip* zip) {
  if (!zip) return;
  {
    std::lock_guard<std::mutex> lock(LiveZipsMutex());
    auto& list = LiveZips();
    // The pointer leaves the list before the object is deleted, and the delete, which closes and
    // unlinks the temporary file, runs outside the lock.
    list.erase(std::remove(list.begin(), list.end(), zip), list.end());
  }
  delete zip;
}

int IZip::LiveZipCount() {
  std::lock_guard<std::mutex> lock(LiveZipsMutex());
  return static_cast<int>(LiveZips().size());
}

// Entry bytes are allocated from g_pMemAlloc and must go back to it, not to delete.
void CZip::FreeWithHost::operator()(unsigned char* p) const { g_pMemAlloc->Free(p); }

bool CZip::KeyOrder::operator()(const EntryKey& a, const EntryKey& b) const {
  // Symbols are handed out in the order names are first seen, so comparing them gives that order
  // without touching the text.
  if (!byName) return a.symbol < b.symbol;
  return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
}

CZip::CZip(const char* tempDirectory, bool sortByName) : m_directory(KeyOrder{sortByName}) {
  if (tempDirectory) {
    m_useTempFile = true;
    m_tempDirectory = tempDirectory;
  }
  m_walkAt = m_directory.end();
  CreateTempFile();
}

CZip::~CZip() { CloseTempFile(); }

// --- directory ---------------------------------------------------------------

CZip::EntryKey CZip::KeyFor(const char* name) {
  EntryKey key{0, Lowered(name)};
  // The new number is the table's size before the insertion: the first name gets 0, the next 1. A
  // known name keeps its number, and Reset leaves m_symbols alone, so an entry that is deleted and
  // added again returns to its old place.
  auto [it, added] = m_symbols.try_emplace(key.name, static_cast<uint32_t>(m_symbols.size()));
  key.symbol = it->second;
  return key;
}

// Looks the symbol up without creating one, so asking for an unknown name does not affect the
// order of later entries. The key needs both symbol and name, since either may be what the
// directory sorts by.
CZip::Directory::iterator CZip::Find(const char* name) {
  const std::string lowered = Lowered(name);
  auto symbol = m_symbols.find(lowered);
  if (symbol == m_symbols.end()) return m_directory.end();
  return m_directory.find(EntryKey{symbol->second, lowered});
}

CZip::ZipEntry_t& CZip::PutEntry(const char* name) {
  // An insertion can shift positions, so the saved walk position is dropped.
  m_walkId = -1;
  ZipEntry_t& entry = m_directory[KeyFor(name)];
  // Replacing an entry frees its memory copy at once. Bytes it had in the temporary file stay
  // there unused until that file is made anew.
  entry = ZipEntry_t{};
  return entry;
}

void CZip::Reset() {
  // The entries go before the temporary file does, since their offsets mean nothing in a new one.
  // Alignment, format and byte order are kept.
  m_directory.clear();
  m_walkId = -1;
  m_archiveSize = 0;
  CreateTempFile();
}

void CZip::ClearArchive() { Reset(); }

bool CZip::ContainsEntry(const char* name) { return Find(name) != m_directory.end(); }

void CZip::DeleteEntry(const char* name) {
  auto it = Find(name);
  if (it == m_directory.end()) return;
  m_directory.erase(it);
  m_walkId = -1;
}

int CZip::NextEntryName(int previousId, char* name, int nameSize, int* size) {
  int id;
  Directory::iterator it;
  // Ids are positions in the directory. Asking for the entry after the last one returned steps on
  // from the saved iterator; otherwise the walk counts from the start, so previousId 4 moves five
  // steps to id 5. m_walkId is tested before m_walkAt because the iterator may be stale once the
  // id is -1.
  if (previousId >= 0 && previousId == m_walkId && m_walkAt != m_directory.end()) {
    id = previousId + 1;
    it = std::next(m_walkAt);
  } else {
    id = previousId < 0 ? 0 : previousId + 1;
    it = m_directory.begin();
    for (int i = 0; i < id && it != m_directory.end(); ++i) ++it;
  }
  if (it == m_directory.end()) {
    m_walkId = -1;
    return -1;
  }
  m_walkId = id;
  m_walkAt = it;
  if (name && nameSize > 0) {
    // One byte is kept for the terminator: nameSize 8 copies at most seven characters.
    const size_t n = std::min(it->first.name.size(), static_cast<size_t>(nameSize - 1));
    memcpy(name, it->first.name.data(), n);
    name[n] = '\0';
  }
  if (size) *size = static_cast<int>(it->second.size);
  return id;
}

void CZip::ListEntries() {
  for (const auto& [key, entry] : m_directory) Msg("%s\n", key.name.c_str());
}

// --- the temporary spill file -----------------------------------------------

void CZip::CloseTempFile() {
  if (m_tempFile >= 0) {
    close(m_tempFile);
    // The file lives only as long as its entries need it, and m_tempEnd returns to 0 so that the
    // next file fills from its start.
    unlink(m_tempFileName.c_str());
  }
  m_tempFile = -1;
  m_tempEnd = 0;
  m_tempFileName.clear();
}

void CZip::CreateTempFile() {
  CloseTempFile();
  // When no file is wanted or none can be made, m_tempFile stays -1 and the add calls keep their
  // bytes in memory.
  if (!m_useTempFile) return;
  if (m_tempDirectory.empty()) {
    // No directory named: a fresh name in the system's temporary directory.
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/_XXXXXX.tmp";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkstemps replaces the six X characters in place, hence the writable copy; 4 is the length of
    // the ".tmp" suffix it must leave alone.
    const int fd = mkstemps(buf.data(), 4);
    if (fd < 0) return;
    m_tempFile = fd;
    m_tempFileName = buf.data();
    return;
  }
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  std::string directory = m_tempDirectory;
  if (directory.back() != '/' && directory.back() != '\\') directory += '/';
  for (auto& c : directory)
    if (c == '\\') c = '/';
  // The name is made of the time down to the millisecond; objects made within the same
  // millisecond (or by other processes) take the next free "-N" variant.
  char name[96];
  snprintf(name, sizeof(name), "%d_%d_%d_%d_%d", local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(tv.tv_usec / 1000));
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = directory + name;
    if (attempt > 0) path += "-" + std::to_string(attempt);
    path += ".tmp";
    // O_EXCL makes the open fail on an existing name, so two processes cannot end up with the same
    // file. On day 5 at 14:30:07.250 the first try is "5_14_30_7_250.tmp" and the second
    // "5_14_30_7_250-1.tmp".
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      m_tempFile = fd;
      m_tempFileName = path;
      return;
    }
    // Only a taken name is worth another try; a missing directory or denied access would fail for
    // each variant.
    if (errno != EEXIST) break;
  }
  DevWarning("zip: cannot create a temporary file in %s\n", m_tempDirectory.c_str());
}

// --- adding entries ----------------------------------------------------------

void CZip::AddBufferEntry(const char* name, const void* data, int length, bool text) {
  if (!name) return;
  // A negative length or missing data still makes an entry, an empty one. It can be found and
  // listed, but Save leaves it out.
  if (length < 0 || (length > 0 && !data)) length = 0;
  const auto* src = static_cast<const unsigned char*>(data);
  size_t lineFeeds = 0;
  if (text)
    for (int i = 0; i < length; ++i) lineFeeds += src[i] == '\n';
  const uint64_t stored = static_cast<uint64_t>(length) + lineFeeds;
  // Zip headers hold sizes in 32 bits, and it is the size after line feeds are expanded that must
  // fit.
  if (stored > UINT32_MAX) return;

  // At least one byte is asked for, so a null result means failure even for an empty entry.
  Bytes bytes(static_cast<unsigned char*>(g_pMemAlloc->Alloc(stored ? stored : 1)));
  if (!bytes) return;
  // Each line feed gains a carriage return, also one that already follows a carriage return:
  // "a\nb\n" grows from 4 to 6 bytes, and "\r\n" becomes "\r\r\n". Reading in text mode takes
  // exactly one away again, so the text comes back as it was given.
  if (text) {
    unsigned char* out = bytes.get();
    for (int i = 0; i < length; ++i) {
      if (src[i] == '\n') *out++ = '\r';
      *out++ = src[i];
    }
  } else if (length > 0) {
    memcpy(bytes.get(), src, static_cast<size_t>(length));
  }

  // The directory is touched only once the bytes are ready, so a failed allocation leaves an older
  // entry of the same name intact.
  ZipEntry_t& entry = PutEntry(name);
  entry.size = static_cast<uint32_t>(stored);
  if (m_tempFile >= 0 && stored > 0) {
    // If the write fails, m_tempEnd does not move, so the next entry overwrites the partial bytes,
    // and this one stays in memory.
    if (PwriteAll(m_tempFile, bytes.get(), stored, m_tempEnd)) {
      entry.storage = Storage::TempFile;
      entry.tempOffset = m_tempEnd;
      m_tempEnd += stored;
      return;
    }
  }
  entry.storage = Storage::Memory;
  entry.data = std::move(bytes);
}

void CZip::AddDiskFile(const char* relativeName, const char* fullPath) {
  if (!relativeName || !fullPath) return;
  FILE* file = fopen(fullPath, "rb");
  if (!file) return;
  struct stat st;
  // Only regular files have a size that can be relied on for the allocation below; pipes and
  // directories are turned away.
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    fclose(file);
    return;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  Bytes bytes(static_cast<unsigned char*>(g_pMemAlloc->Alloc(size ? size : 1)));
  const size_t got = bytes ? fread(bytes.get(), 1, size, file) : 0;
  fclose(file);
  // A short read, as when the file shrinks meanwhile, adds nothing and keeps any older entry.
  if (!bytes || got != size) return;
  ZipEntry_t& entry = PutEntry(relativeName);
  entry.size = static_cast<uint32_t>(size);
  if (m_tempFile >= 0 && size > 0 && PwriteAll(m_tempFile, bytes.get(), size, m_tempEnd)) {
    entry.storage = Storage::TempFile;
    entry.tempOffset = m_tempEnd;
    m_tempEnd += size;
    return;
  }
  entry.storage = Storage::Memory;
  entry.data = std::move(bytes);
}

// --- reading entries ---------------------------------------------------------

bool CZip::LoadBytes(const ZipEntry_t& entry, ZipFile_t archive, unsigned char* dest) {
  switch (entry.storage) {
    case Storage::Memory:
      if (entry.size) memcpy(dest, entry.data.get(), entry.size);
      return true;
    case Storage::TempFile:
      return m_tempFile >= 0 && PreadAll(m_tempFile, dest, entry.size, entry.tempOffset);
    case Storage::ArchiveFile:
      // Offset 0 means the data has not been located yet; ReadEntryFromHandle does that first.
      // Real data cannot start at 0, since its local header comes before it.
      return archive >= 0 && entry.archiveDataAt != 0 && PreadAll(archive, dest, entry.size, entry.archiveDataAt);
    case Storage::None:
      break;
  }
  return false;
}

bool CZip::CopyOut(const ZipEntry_t& entry, ZipFile_t archive, bool text, CGrowableBuffer* dest) {
  // The extra byte is for the terminator of text mode, and the size limit keeps size + 1 within an
  // int.
  if (!dest || entry.size >= INT32_MAX || !dest->EnsureCapacity(static_cast<int>(entry.size) + 1)) return false;
  unsigned char* out = dest->PutPointer();
  // The put position has not moved yet, so a failed load adds nothing to the buffer's contents.
  if (!LoadBytes(entry, archive, out)) return false;
  size_t n = entry.size;
  if (text) {
    size_t w = 0;
    // Compacts in place: w does not pass r, so unread bytes are not overwritten. "a\r\nb" shrinks
    // from 4 bytes to 3, while a carriage return without a line feed after it is kept.
    for (size_t r = 0; r < n; ++r) {
      if (out[r] == '\r' && r + 1 < n && out[r + 1] == '\n') continue;
      out[w++] = out[r];
    }
    n = w;
    out[n] = '\0';
    dest->SetFlags(static_cast<uint8_t>(dest->GetFlags() | CGrowableBuffer::TEXT_BUFFER));
  }
  // Advances by the text's length without the terminator, so data appended later overwrites the
  // NUL.
  dest->SeekPut(dest->TellPut() + static_cast<int>(n));
  return true;
}

bool CZip::ReadEntryFromMemory(const char* name, bool text, CGrowableBuffer* dest) {
  auto it = Find(name);
  // Entries spilled to the temporary file are served here too; the ones that need the caller's
  // archive handle are refused.
  if (it == m_directory.end() || it->second.storage == Storage::ArchiveFile || it->second.storage == Storage::None)
    return false;
  return CopyOut(it->second, kInvalidZipFile, text, dest);
}

bool CZip::ReadEntryFromHandle(ZipFile_t file, const char* name, bool text, CGrowableBuffer* dest) {
  auto it = Find(name);
  if (it == m_directory.end() || file < 0) return false;
  ZipEntry_t& entry = it->second;
  if (entry.storage != Storage::ArchiveFile) return false;
  // The handle must be the archive these entries were parsed from, as the offsets refer to it. The
  // data position is worked out on the first read and kept for later ones.
  if (entry.archiveDataAt == 0) {
    // The data follows the entry's local header, whose name and extra lengths may differ
    // from the central record's.
    unsigned char bytes[sizeof(ZIP_LocalFileHeader)];
    if (!PreadAll(file, bytes, sizeof(bytes), entry.archiveHeaderAt)) return false;
    CZipByteSwap swap;
    swap.SetSwap(m_swap);
    const auto local = ReadRecord<ZIP_LocalFileHeader>(bytes, swap);
    if (local.signature != ZIP_LocalFileHeader::kSignature) return false;
    const uint64_t at =
        uint64_t{entry.archiveHeaderAt} + sizeof(ZIP_LocalFileHeader) + local.fileNameLength + local.extraFieldLength;
    // The range is checked before the offset is stored, so an entry that runs past the end of the
    // archive is not remembered as located.
    if (at + entry.size > m_archiveSize) return false;
    entry.archiveDataAt = at;
  }
  return CopyOut(entry, file, text, dest);
}

// --- saving --------------------------------------------------------------------

uint16_t CZip::PaddingAt(uint64_t localHeaderOffset, size_t nameLength) const {
  if (!m_alignment) return 0;
  const uint64_t end = nameLength + localHeaderOffset + sizeof(ZIP_LocalFileHeader);
  // The result runs from 1 to m_alignment, so an end already on a boundary gets a whole extra
  // block. With alignment 512, offset 0, a 10-byte name and the 30-byte local header, the end is
  // 40 and the padding 472, which puts the data at 512.
  return static_cast<uint16_t>(m_alignment - static_cast<int>(end % static_cast<uint64_t>(m_alignment)));
}

// Writes each entry's local header, name, padding and data, then the central directory, then the
// end record. The directory comes second because it repeats offsets, checksums and paddings that
// are settled only while the entries are written. Empty entries are skipped.
void CZip::Save(IWriteStream& stream) {
  CZipByteSwap swap;
  swap.SetSwap(m_swap);
  std::vector<ZipEntry_t*> written;
  std::vector<const std::string*> names;
  std::vector<unsigned char> scratch;
  for (auto& [key, entry] : m_directory) {
    if (entry.size == 0 || entry.storage == Storage::None) continue;
    const unsigned char* bytes = entry.data.get();
    if (entry.storage != Storage::Memory) {
      scratch.resize(entry.size);
      // Loading comes before the header is written, so an entry whose bytes cannot be fetched
      // leaves nothing in the output and gets no directory record.
      if (!LoadBytes(entry, kInvalidZipFile, scratch.data())) continue;
      bytes = scratch.data();
    }
    // Taken before the header goes out, since the directory must point at the header's first byte.
    entry.localHeaderOffset = stream.Tell();
    entry.crc32 = CRC32_ProcessSingleBuffer(bytes, entry.size);
    entry.padding = PaddingAt(entry.localHeaderOffset, key.name.size());
    ZIP_LocalFileHeader local{};
    local.signature = ZIP_LocalFileHeader::kSignature;
    local.versionNeededToExtract = 10;
    local.crc32 = entry.crc32;
    local.compressedSize = local.uncompressedSize = entry.size;
    local.fileNameLength = static_cast<uint16_t>(key.name.size());
    local.extraFieldLength = entry.padding;
    PutRecord(stream, local, swap);
    stream.Put(key.name.data(), static_cast<int>(key.name.size()));
    // The zeros are declared as the local header's extra field, so ordinary zip readers step over
    // them to the aligned data.
    PutZeros(stream, entry.padding);
    stream.Put(bytes, static_cast<int>(entry.size));
    written.push_back(&entry);
    names.push_back(&key.name);
  }
  const auto padToAlignment = [&] {
    // Unlike PaddingAt, the outer remainder turns a full block into nothing: with alignment 16,
    // offset 40 gets 8 zeros and offset 48 gets none.
    if (m_alignment) PutZeros(stream, (m_alignment - stream.Tell() % static_cast<unsigned>(m_alignment)) % m_alignment);
  };
  padToAlignment();
  const unsigned directoryStart = stream.Tell();
  // The directory is padded to the alignment too. In the compatible format those zeros are
  // the last record's comment, so that readers walking the directory's declared size meet
  // only whole records.
  uint64_t directoryEnd = directoryStart;
  // The directory's end is computed ahead because the last record's header, which carries the
  // comment length, is written before its comment. With alignment 16, an end at 100 gives a
  // trailing pad of 12.
  for (size_t i = 0; i < written.size(); ++i)
    directoryEnd += sizeof(ZIP_FileHeader) + names[i]->size() + (m_compatibleFormat ? written[i]->padding : 0);
  const uint16_t trailingPad =
      m_alignment ? static_cast<uint16_t>((m_alignment - directoryEnd % static_cast<uint64_t>(m_alignment)) % m_alignment)
                  : 0;
  for (size_t i = 0; i < written.size(); ++i) {
    const ZipEntry_t& entry = *written[i];
    const bool last = i + 1 == written.size();
    ZIP_FileHeader header{};
    header.signature = ZIP_FileHeader::kSignature;
    header.versionMadeBy = 20;
    header.versionNeededToExtract = 10;
    header.crc32 = entry.crc32;
    header.compressedSize = header.uncompressedSize = entry.size;
    header.fileNameLength = static_cast<uint16_t>(names[i]->size());
    header.extraFieldLength = entry.padding;
    header.relativeOffsetOfLocalHeader = entry.localHeaderOffset;
    if (last && m_compatibleFormat) header.fileCommentLength = trailingPad;
    PutRecord(stream, header, swap);
    stream.Put(names[i]->data(), static_cast<int>(names[i]->size()));
    // Without the compatible format the padding length stands in the record but its zeros are left
    // out, which keeps the directory short. Both parsers skip extra and comment bytes only when
    // m_compatibleFormat is set, so they must agree with this line.
    if (m_compatibleFormat) PutZeros(stream, entry.padding + (last ? trailingPad : 0u));
  }
  // In the compatible format the last comment has already reached the boundary and this adds
  // nothing; in the other format it writes the zeros. Either way the directory size below counts
  // them.
  padToAlignment();
  ZIP_EndOfCentralDirRecord end{};
  end.signature = ZIP_EndOfCentralDirRecord::kSignature;
  end.nCentralDirectoryEntries_ThisDisk = end.nCentralDirectoryEntries_Total = static_cast<uint16_t>(written.size());
  end.centralDirectorySize = stream.Tell() - directoryStart;
  end.startOfCentralDirOffset = directoryStart;
  end.commentLength = kCommentBytes;
  PutRecord(stream, end, swap);
  char comment[kCommentBytes] = {};
  // Records format and alignment for ApplyComment to read back, for example "XZP1 512". The rest
  // of the 32 bytes stays zero, so the end of the archive has a fixed size.
  snprintf(comment, sizeof(comment), "XZP%c %d", m_compatibleFormat ? '1' : '2', m_alignment);
  stream.Put(comment, sizeof(comment));
}

// Offsets in the archive count from the start of the buffer: if it already holds 100 bytes and no
// alignment is set, the first local header is recorded at 100.
void CZip::WriteToBuffer(CGrowableBuffer* buffer) {
  if (!buffer) return;
  CBufferStream stream(buffer);
  Save(stream);
}

void CZip::WriteToStdioFile(FILE* file) {
  if (!file) return;
  // The stream's destructor flushes the file when this returns; closing it is left to the caller.
  CFileStream stream(file);
  Save(stream);
}

void CZip::WriteToNativeFile(ZipFile_t file) {
  if (file < 0) return;
  CFileStream stream(file);
  Save(stream);
  stream.Flush();
}

// Assumes that the save starts at offset 0. One 100-byte entry with a 10-byte name and no
// alignment takes 30 + 10 + 100 bytes, its directory record 46 + 10, and the end record with
// comment 22 + 32, which makes 250.
unsigned CZip::PredictSavedSize() {
  uint64_t at = 0;
  uint64_t directory = 0;
  for (const auto& [key, entry] : m_directory) {
    if (entry.size == 0 || entry.storage == Storage::None) continue;
    const uint16_t padding = PaddingAt(at, key.name.size());
    at += sizeof(ZIP_LocalFileHeader) + key.name.size() + padding + entry.size;
    directory += sizeof(ZIP_FileHeader) + key.name.size() + (m_compatibleFormat ? padding : 0);
  }
  const auto align = [this](uint64_t v) {
    // Rounds up to a boundary: with alignment 16, 40 becomes 55 / 16 * 16 = 48, and 48 stays 48.
    return m_alignment ? (v + static_cast<uint64_t>(m_alignment) - 1) / m_alignment * m_alignment : v;
  };
  // The two roundings stand for Save's two padding steps, before and after the central directory.
  at = align(align(at) + directory);
  return static_cast<unsigned>(at + sizeof(ZIP_EndOfCentralDirRecord) + kCommentBytes);
}

// --- parsing -------------------------------------------------------------------

void CZip::ApplyComment(const char* comment, int length) {
  // An archive without this mark leaves format and alignment as they were.
  if (length < 3 || strncasecmp(comment, "XZP", 3) != 0) return;
  m_compatibleFormat = !(length > 3 && comment[3] == '2');
  // An alignment set by the caller outranks the archive's own, but the format above is still taken
  // from the archive.
  if (m_alignmentForced) return;
  int alignment = 0;
  if (length > 4) {
    char text[kMaxCommentRead + 1];
    memcpy(text, comment + 4, static_cast<size_t>(length - 4));
    // The comment is not terminated in the file, so atoi gets a terminated copy; for "XZP2 512" it
    // sees " 512" and skips the space. Callers pass at most kMaxCommentRead bytes, which fits the
    // array.
    text[length - 4] = '\0';
    alignment = atoi(text);
  }
  m_alignment = IsPowerOfTwo(alignment) && alignment <= kMaxAlignment ? alignment : 0;
}

void CZip::LoadFromBuffer(const void* data, int length) {
  // Runs before the checks, so data that cannot be parsed leaves an empty archive rather than the
  // previous one.
  Reset();
  if (!data || length < static_cast<int>(sizeof(ZIP_EndOfCentralDirRecord))) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const int64_t size = length;
  CZipByteSwap swap;
  swap.SetSwap(m_swap);
  const int64_t endAt =
      ScanBackForSignature(bytes, size - static_cast<int64_t>(sizeof(ZIP_EndOfCentralDirRecord)), EndSignatureFor(swap));
  if (endAt < 0) return;
  const auto end = ReadRecord<ZIP_EndOfCentralDirRecord>(bytes + endAt, swap);
  const int64_t commentAt = endAt + static_cast<int64_t>(sizeof(end));
  // Must come before the directory walk, because the format it sets decides how far each record
  // reaches. The length is cut to what the buffer really holds.
  ApplyComment(reinterpret_cast<const char*>(bytes + commentAt),
               static_cast<int>(std::min<int64_t>({end.commentLength, kMaxCommentRead, size - commentAt})));

  // Offsets are summed in 64 bits, so 32-bit header values cannot wrap around and slip past the
  // bounds checks.
  int64_t at = end.startOfCentralDirOffset;
  for (int i = 0; i < end.nCentralDirectoryEntries_Total; ++i) {
    if (at + static_cast<int64_t>(sizeof(ZIP_FileHeader)) > size) break;
    const auto header = ReadRecord<ZIP_FileHeader>(bytes + at, swap);
    // A broken directory record ends the walk but keeps the entries read so far, since there is no
    // telling where the next record starts.
    if (header.signature != ZIP_FileHeader::kSignature) break;
    const int64_t nameAt = at + static_cast<int64_t>(sizeof(header));
    if (nameAt + header.fileNameLength > size) break;
    std::string name(reinterpret_cast<const char*>(bytes + nameAt), header.fileNameLength);
    at = nameAt + header.fileNameLength;
    // `at` reaches the next record before the local header is examined, so the skips below lose
    // only this one entry.
    if (m_compatibleFormat) at += header.extraFieldLength + header.fileCommentLength;

    // The data follows the local header, whose lengths may differ from the central record's.
    const int64_t localAt = header.relativeOffsetOfLocalHeader;
    if (localAt + static_cast<int64_t>(sizeof(ZIP_LocalFileHeader)) > size) continue;
    const auto local = ReadRecord<ZIP_LocalFileHeader>(bytes + localAt, swap);
    if (local.signature != ZIP_LocalFileHeader::kSignature) continue;
    const int64_t dataAt =
        localAt + static_cast<int64_t>(sizeof(local)) + local.fileNameLength + local.extraFieldLength;
    const uint32_t entrySize = header.compressedSize;
    if (dataAt + static_cast<int64_t>(entrySize) > size) continue;
    // The bytes are copied, so the caller may free its buffer after loading.
    Bytes copy(static_cast<unsigned char*>(g_pMemAlloc->Alloc(entrySize ? entrySize : 1)));
    if (!copy) continue;
    if (entrySize) memcpy(copy.get(), bytes + dataAt, entrySize);
    ZipEntry_t& entry = PutEntry(name.c_str());
    entry.size = entrySize;
    entry.storage = Storage::Memory;
    entry.data = std::move(copy);
  }
}

// The returned descriptor belongs to the caller, who passes it to ReadEntryFromHandle and closes
// it; failing paths close it here. Only the directory is read now, and entry data stays in the
// file.
ZipFile_t CZip::OpenArchiveFile(const char* path) {
  Reset();
  if (!path) return kInvalidZipFile;
  // Read and write, as the archive may be changed in place; a read-only file still parses.
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kInvalidZipFile;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kInvalidZipFile;
  }
  const int64_t size = st.st_size;
  // Kept for ReadEntryFromHandle, which checks each entry's data range against it.
  m_archiveSize = static_cast<uint64_t>(size);
  CZipByteSwap swap;
  swap.SetSwap(m_swap);
  const int64_t recordSize = sizeof(ZIP_EndOfCentralDirRecord);
  if (size < recordSize) return fd;  // no end record: an empty archive

  // Find the end record from the back, a large piece at a time; pieces overlap by a record
  // so a signature across a boundary is seen, and the first hit is the one a scan byte by
  // byte from the end would find.
  const uint32_t signature = EndSignatureFor(swap);
  std::vector<unsigned char> piece;
  int64_t endAt = -1;
  unsigned char endBytes[sizeof(ZIP_EndOfCentralDirRecord) + kMaxCommentRead];
  int endBytesValid = 0;
  for (int64_t pieceEnd = size; pieceEnd >= 4 && endAt < 0;) {
    const int64_t pieceStart = std::max<int64_t>(0, pieceEnd - static_cast<int64_t>(kTailPiece));
    piece.resize(static_cast<size_t>(pieceEnd - pieceStart));
    if (!PreadAll(fd, piece.data(), piece.size(), static_cast<uint64_t>(pieceStart))) break;
    // Candidates: offsets whose whole record lies inside the file.
    const int64_t last = std::min<int64_t>(pieceEnd, size - recordSize + 4) - 4 - pieceStart;
    const int64_t hit = last >= 0 ? ScanBackForSignature(piece.data(), last, signature) : -1;
    if (hit >= 0) {
      endAt = pieceStart + hit;
      endBytesValid = static_cast<int>(std::min<int64_t>(sizeof(endBytes), size - endAt));
      // -2 stands for a record that was found but could not be read, which fails the open; -1
      // means none was found, which counts as an empty archive.
      if (!PreadAll(fd, endBytes, static_cast<size_t>(endBytesValid), static_cast<uint64_t>(endAt))) endAt = -2;
      break;
    }
    if (pieceStart == 0) break;
    // If this piece began at 1000, the next ends at 1003 and its last candidate is 999, so no
    // offset is tried twice or left out.
    pieceEnd = pieceStart + 3;  // the next piece overlaps by three bytes of a signature
  }
  if (endAt == -2) {
    close(fd);
    return kInvalidZipFile;
  }
  if (endAt < 0) return fd;
  const auto end = ReadRecord<ZIP_EndOfCentralDirRecord>(endBytes, swap);
  ApplyComment(reinterpret_cast<const char*>(endBytes + recordSize),
               std::min<int>({end.commentLength, kMaxCommentRead, endBytesValid - static_cast<int>(recordSize)}));
  if (end.nCentralDirectoryEntries_Total == 0) return fd;

  // The central directory lies between its start and the end record.
  const int64_t directoryAt = end.startOfCentralDirOffset;
  // Also keeps the size computed below from going negative.
  if (directoryAt > endAt) {
    close(fd);
    return kInvalidZipFile;
  }
  std::vector<unsigned char> directory(static_cast<size_t>(endAt - directoryAt));
  if (!directory.empty() && !PreadAll(fd, directory.data(), directory.size(), static_cast<uint64_t>(directoryAt))) {
    close(fd);
    return kInvalidZipFile;
  }
  const int64_t length = static_cast<int64_t>(directory.size());
  int64_t at = 0;
  for (int i = 0; i < end.nCentralDirectoryEntries_Total; ++i) {
    bool bad = at + static_cast<int64_t>(sizeof(ZIP_FileHeader)) > length;
    ZIP_FileHeader header{};
    if (!bad) {
      header = ReadRecord<ZIP_FileHeader>(directory.data() + at, swap);
      // Method 0 means stored. Entries are later copied out as they lie in the file, so a
      // compressed one cannot be served.
      bad = header.signature != ZIP_FileHeader::kSignature || header.compressionMethod != 0 ||
            at + static_cast<int64_t>(sizeof(header)) + header.fileNameLength > length ||
            header.compressedSize != header.uncompressedSize ||
            uint64_t{header.relativeOffsetOfLocalHeader} + sizeof(ZIP_LocalFileHeader) > m_archiveSize;
    }
    if (bad) {
      // Unlike LoadFromBuffer, one bad record rejects the whole archive, and the entries already
      // added are dropped with it.
      Reset();
      close(fd);
      return kInvalidZipFile;
    }
    const int64_t nameAt = at + static_cast<int64_t>(sizeof(header));
    std::string name(reinterpret_cast<const char*>(directory.data() + nameAt), header.fileNameLength);
    at = nameAt + header.fileNameLength;
    if (m_compatibleFormat) at += header.extraFieldLength + header.fileCommentLength;
    ZipEntry_t& entry = PutEntry(name.c_str());
    entry.size = header.uncompressedSize;
    entry.storage = Storage::ArchiveFile;
    // Only the header's position is known so far; the data's position is found on the first read,
    // which saves a read per entry here.
    entry.archiveHeaderAt = header.relativeOffsetOfLocalHeader;
  }
  return fd;
}

// --- settings ------------------------------------------------------------------

void CZip::SetAlignment(bool aligned, bool compatibleFormat, int alignment) {
  // With aligned set, the choice holds even when the value is refused: alignment is then 0 and
  // later archives cannot change it. Without it, the next loaded archive's comment may set the
  // alignment.
  m_alignmentForced = aligned;
  m_compatibleFormat = compatibleFormat;
  m_alignment = aligned && IsPowerOfTwo(alignment) && alignment <= kMaxAlignment ? alignment : 0;
}

int CZip::QueryAlignment() { return m_alignment; }

// Sets the same flag as EnableByteSwap, so the later call wins. Changing it between opening an
// archive and reading from it makes local header signatures fail to match.
void CZip::SetTargetBigEndian(bool bigEndian) { m_swap = bigEndian; }

void CZip::EnableByteSwap(bool swap) { m_swap = swap; }
