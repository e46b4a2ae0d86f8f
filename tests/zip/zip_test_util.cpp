/*
 * Builds test archives byte by byte and provides the surroundings the zip tests need. BuildZip
 * turns a ZipLayout into a complete archive, whose fields can be made wrong on purpose, and its
 * result can be placed in a map file by BuildMap. LzmaBlock produces compressed blocks, and
 * WithPreload adds a preload section as the first entry of a layout. TempDir owns a directory on
 * disk for as long as it lives, while SpewCapture redirects spew output into a list that is shared
 * by all captures and guarded by a mutex.
 */
#include "zip_test_util.h"

#include <lzma.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/test_files.h"
#include "rung1/checksum_crc.h"

namespace zip_test {

namespace {

// Appends the low 16 bits, low byte first, whatever the host's byte order. Higher bits are
// dropped.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Overwrites four bytes in place, so out must already reach at + 4. Put32 appends instead.
void Set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

ZipEntryLayout Entry(const std::string& name, const std::string& data) {
  ZipEntryLayout e;
  e.name = name;
  e.data = data;
  return e;
}

// Writes local headers with their data, then the central directory, then the end record. The order
// matters because the directory needs the local offsets and the end record needs the directory's
// offset and size.
std::string BuildZip(const ZipLayout& layout) {
  std::string out;
  std::vector<uint32_t> localOffsets;
  for (const ZipEntryLayout& e : layout.entries) {
    localOffsets.push_back(static_cast<uint32_t>(out.size()));
    const uint32_t crc = CRC32_ProcessSingleBuffer(e.data.data(), e.data.size());
    // The bad signature differs in its lowest byte, which is the first one in the file.
    Put32(out, e.badLocalSignature ? 0x04034B51 : 0x04034B50);
    Put16(out, 10);  // version needed
    Put16(out, 0);   // flags
    Put16(out, e.method);
    Put16(out, 0);  // time
    Put16(out, 0);  // date
    Put32(out, crc);
    // Both sizes are the length of data, which is stored as given. The method is only a label
    // here, so a caller that wants compressed data must pass it in already compressed.
    Put32(out, static_cast<uint32_t>(e.data.size()));
    Put32(out, static_cast<uint32_t>(e.data.size()));
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, static_cast<uint32_t>(e.localExtra.size()));
    out += e.name;
    out += e.localExtra;
    out += e.data;
  }
  const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const ZipEntryLayout& e = layout.entries[i];
    const uint32_t crc = CRC32_ProcessSingleBuffer(e.data.data(), e.data.size());
    // A centralSize of 0 or more replaces the size in the directory only, so the two headers of
    // one entry can disagree.
    const uint32_t size = e.centralSize >= 0 ? static_cast<uint32_t>(e.centralSize) : static_cast<uint32_t>(e.data.size());
    Put32(out, e.badCentralSignature ? 0x02014B51 : 0x02014B50);
    Put16(out, 20);  // made by
    Put16(out, 10);  // needed
    Put16(out, 0);
    Put16(out, e.method);
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, crc);
    Put32(out, size);
    Put32(out, size);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, static_cast<uint32_t>(e.centralExtra.size()));
    Put16(out, static_cast<uint32_t>(e.comment.size()));
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, localOffsets[i]);
    out += e.name;
    out += e.centralExtra;
    out += e.comment;
  }
  const uint32_t directorySize = static_cast<uint32_t>(out.size() - directoryOffset);
  const uint32_t total =
      layout.totalOverride >= 0 ? static_cast<uint32_t>(layout.totalOverride) : static_cast<uint32_t>(layout.entries.size());
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, total);
  Put16(out, total);
  // The delta falsifies the stated size alone. The directory offset and the bytes written stay
  // correct.
  Put32(out, static_cast<uint32_t>(directorySize + layout.directorySizeDelta));
  Put32(out, directoryOffset);
  Put16(out, static_cast<uint32_t>(layout.archiveComment.size()));
  out += layout.archiveComment;
  return out;
}

std::string BuildPreloadSection(uint32_t directoryEntries, const std::vector<PreloadItem>& items) {
  std::string out;
  Put32(out, 1);  // version
  Put32(out, directoryEntries);
  Put32(out, static_cast<uint32_t>(items.size()));
  Put32(out, 0);  // alignment
  std::string data;
  for (const PreloadItem& item : items) {
    Put32(out, static_cast<uint32_t>(item.bytes.size()));
    // Offsets count from the start of the joined item data, not of the section. Items of 5 and 3
    // bytes get offsets 0 and 5.
    Put32(out, static_cast<uint32_t>(data.size()));
    data += item.bytes;
  }
  // Maps each directory record to its item, with 0xFFFF for records that have none. If two items
  // name the same record the later one wins, and a record out of range is left out of the map.
  std::vector<uint16_t> map(directoryEntries, 0xFFFF);
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].record < directoryEntries) map[items[i].record] = static_cast<uint16_t>(i);
  for (uint16_t v : map) Put16(out, v);
  return out + data;
}

ZipLayout WithPreload(ZipLayout layout, const std::vector<PreloadItem>& items) {
  ZipEntryLayout preload;
  preload.name = "__preload_section.pre";
  // The section is a directory record too, hence the + 1. As it goes in front, it becomes record 0
  // and the layout's first entry becomes record 1, which the items' record numbers must allow for.
  preload.data = BuildPreloadSection(static_cast<uint32_t>(layout.entries.size() + 1), items);
  layout.entries.insert(layout.entries.begin(), preload);
  return layout;
}

std::string LzmaBlock(const std::string& data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset");
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t props[5];
  if (lzma_properties_encode(&filters[0], props) != LZMA_OK) throw std::runtime_error("lzma properties");
  lzma_stream stream = LZMA_STREAM_INIT;
  // The raw encoder writes no header of its own, so the properties encoded above have to be stored
  // in the block or it could not be decoded.
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
  std::string compressed(data.size() + data.size() / 2 + 1024, '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<uint8_t*>(compressed.data());
  stream.avail_out = compressed.size();
  lzma_ret ret;
  do ret = lzma_code(&stream, LZMA_FINISH);
  while (ret == LZMA_OK);
  // Anything but a finished stream throws, including running out of room in the output buffer.
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma encode");
  compressed.resize(stream.total_out);
  lzma_end(&stream);

  std::string out;
  // Little-endian order puts the bytes 4C 5A 4D 41 in the block, the text "LZMA".
  Put32(out, 0x414D5A4C);
  Put32(out, static_cast<uint32_t>(data.size()));
  Put32(out, static_cast<uint32_t>(compressed.size()));
  out.append(reinterpret_cast<const char*>(props), 5);
  return out + compressed;
}

std::string BuildMap(const MapLayout& layout) {
  // 8 bytes of magic and version, 64 lump entries of 16 bytes and 4 more bytes make 1036. The
  // entry of lump 40 starts at 8 + 40 * 16 = 648.
  std::string out(1036, '\0');
  out.replace(0, 4, layout.magic, 4);
  Set32(out, 4, layout.version);
  // A few other lumps so that lump 40 is not alone.
  Set32(out, 8 + 0 * 16, 1036);
  Set32(out, 8 + 0 * 16 + 4, 100);
  // The zip is appended after 1036 + 100 bytes, so kMapZipOffset has to be 1136 for this entry to
  // point at it.
  Set32(out, 8 + 40 * 16, kMapZipOffset);
  Set32(out, 8 + 40 * 16 + 4, static_cast<uint32_t>(layout.lumpLength >= 0 ? layout.lumpLength : layout.zip.size()));
  Set32(out, 8 + 41 * 16, static_cast<uint32_t>(kMapZipOffset + layout.zip.size()));
  Set32(out, 8 + 41 * 16 + 4, 200);
  out += PatternBytes(100, 77);
  out += layout.zip;
  out += PatternBytes(200, 78);
  return out;
}

std::string PatternBytes(size_t size, unsigned seed) { return test_files::PatternBytes(size, seed); }

TempDir::TempDir() {
  const std::string base = test_files::TempBase();
  // Lower case on purpose: the file system lower-cases the directories it mounts.
  std::random_device rd;
  std::mt19937 rng(rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base + "/qfszip.";
    for (int i = 0; i < 10; ++i) name += static_cast<char>('a' + rng() % 26);
    // mkdir fails if the name is taken, so success means the directory is new and belongs to this
    // object. Otherwise another random name is tried.
    if (mkdir(name.c_str(), 0700) == 0) {
      m_path = name;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::filesystem::remove_all(m_path, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const { test_files::WriteFile(File(name), bytes); }

std::string ReadFile(const std::string& path) { return test_files::ReadFile(path); }

int RunShell(const std::string& command) {
  const int status = system(command.c_str());
  // A command that did not exit normally, for example one ended by a signal, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
std::mutex g_spewMutex;
std::vector<std::pair<SpewKind, std::string>> g_spew;
}  // namespace

// Installs Output and keeps the previous handler for the destructor to restore. Nested captures
// must end in reverse order, and since they share g_spew, starting an inner one also empties the
// outer one's text.
SpewCapture::SpewCapture() : m_previous(SpewSetOutput(&Output)) { Clear(); }

SpewCapture::~SpewCapture() { SpewSetOutput(m_previous); }

// May be called from several threads, so the list is changed only under the lock.
void SpewCapture::Output(SpewKind kind, const char*, int, const char* text) {
  std::lock_guard<std::mutex> lock(g_spewMutex);
  g_spew.emplace_back(kind, text);
}

std::string SpewCapture::Text(SpewKind kind) const {
  std::lock_guard<std::mutex> lock(g_spewMutex);
  std::string all;
  // Joins the matching pieces in the order they arrived, with nothing put between them.
  for (const auto& [k, text] : g_spew)
    if (k == kind) all += text;
  return all;
}

std::string SpewCapture::All() const {
  std::lock_guard<std::mutex> lock(g_spewMutex);
  std::string all;
  for (const auto& entry : g_spew) all += entry.second;
  return all;
}

void SpewCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_spewMutex);
  g_spew.clear();
}

}  // namespace zip_test
