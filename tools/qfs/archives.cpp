/*
 * Reads zip directories and map headers straight from disk, checking each offset and length
 * against the bytes present before using it. FindMapPack yields the offset and size of a map's
 * embedded pack, values that ReadZipDirectory takes to list that pack in place. FindMapPack does
 * not compare them with the file's length; ReadZipDirectory does.
 */
#include "archives.h"

#include <cstdio>
#include <cstring>

namespace {

// The top byte is widened to unsigned first, since shifting it as an int could reach the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

class CFile {
 public:
  explicit CFile(const std::string& path) : m_file(fopen(path.c_str(), "rb")) {}
  ~CFile() {
    if (m_file) fclose(m_file);
  }
  bool Ok() const { return m_file != nullptr; }
  // Needs Ok(). It leaves the position at the end of the file, which does not matter to ReadAt
  // because that seeks before each read. A failed seek gives 0.
  uint64_t Size() {
    if (fseeko(m_file, 0, SEEK_END) != 0) return 0;
    const off_t end = ftello(m_file);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  bool ReadAt(uint64_t offset, void* dest, size_t count) {
    return fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) == 0 && fread(dest, 1, count, m_file) == count;
  }

 private:
  FILE* m_file;
};

}  // namespace

ZipDirectoryReport ReadZipDirectory(const std::string& path, uint64_t offset, uint64_t size) {
  ZipDirectoryReport report;
  CFile file(path);
  if (!file.Ok()) return report;
  const uint64_t fileSize = file.Size();
  if (size == 0) size = fileSize > offset ? fileSize - offset : 0;
  // Testing the offset first keeps the subtraction from wrapping. This refusal leaves readable
  // false although the file was opened.
  if (offset > fileSize || size > fileSize - offset) {
    report.problem = "the pack runs past the end of the file";
    return report;
  }
  report.readable = true;
  if (size < 22) {
    report.problem = "too short to be a zip file";
    return report;
  }
  // The end record: the last 22 + up to 65535 comment bytes.
  const uint64_t tail = size < 22 + 65535 ? size : 22 + 65535;
  std::vector<uint8_t> end(static_cast<size_t>(tail));
  if (!file.ReadAt(offset + size - tail, end.data(), end.size())) {
    report.readable = false;
    return report;
  }
  // The search runs backwards so that the record nearest the end wins. The loop decrements before
  // testing, so the first position is size - 22 and the fields read below always fit; a 22-byte
  // zip is tested at 0 only.
  size_t at = end.size() - 22 + 1;
  bool found = false;
  while (at-- > 0)
    if (Le32(&end[at]) == 0x06054B50) {
      found = true;
      break;
    }
  if (!found) {
    report.problem = "no end-of-central-directory record (not a zip file)";
    return report;
  }
  const uint32_t count = Le16(&end[at + 10]);
  const uint32_t dirSize = Le32(&end[at + 12]);
  const uint32_t dirOffset = Le32(&end[at + 16]);
  if (dirOffset > size || dirSize > size - dirOffset) {
    report.problem = "the central directory lies outside the zip";
    return report;
  }
  std::vector<uint8_t> dir(dirSize);
  // The directory offset counts from the start of the zip, so the position of an embedded zip is
  // added.
  if (!file.ReadAt(offset + dirOffset, dir.data(), dir.size())) {
    report.problem = "the central directory cannot be read";
    return report;
  }
  size_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // p never passes dir.size(), because skip is checked before it is added, so this subtraction
    // cannot wrap. The length test must come before the signature is read.
    if (dir.size() - p < 46 || Le32(&dir[p]) != 0x02014B50) {
      report.problem = "central-directory record " + std::to_string(i) + " is damaged";
      return report;
    }
    const uint16_t method = Le16(&dir[p + 10]);
    const size_t nameLength = Le16(&dir[p + 28]);
    // A record is 46 fixed bytes plus name, extra field and comment: a 7-byte name with neither of
    // the others makes 53.
    const size_t skip = 46 + nameLength + Le16(&dir[p + 30]) + Le16(&dir[p + 32]);
    if (dir.size() - p < skip) {
      report.problem = "central-directory record " + std::to_string(i) + " runs past the directory";
      return report;
    }
    std::string name(reinterpret_cast<const char*>(&dir[p + 46]), nameLength);
    for (char& c : name)
      if (c == '\\') c = '/';
    if (method != 0) {
      report.problem = "its first compressed entry is " + name + " (method " + std::to_string(method) +
                       "); only stored entries can be served";
      return report;
    }
    report.names.push_back(name);
    p += skip;
  }
  return report;
}

bool FindMapPack(const std::string& path, uint64_t* offset, uint64_t* size, std::string* why) {
  CFile file(path);
  uint8_t header[1036] = {};
  if (!file.Ok()) {
    *why = "cannot be opened";
    return false;
  }
  const uint64_t fileSize = file.Size();
  // Bytes the file does not supply stay zero, so a 300-byte file with a valid magic and version
  // reads a pack size of 0 and is refused below.
  file.ReadAt(0, header, fileSize < sizeof(header) ? static_cast<size_t>(fileSize) : sizeof(header));
  const uint32_t version = Le32(header + 4);
  if (memcmp(header, "QBSP", 4) != 0 || (version != 19 && version != 20)) {
    *why = "not a map file (it needs the magic QBSP and version 19 or 20)";
    return false;
  }
  // Record 40 of the 16-byte records that follow the first 8 bytes, at byte 648. Both outputs are
  // set from it even when the size is then refused.
  const uint8_t* lump = header + 8 + 40 * 16;
  *offset = Le32(lump);
  *size = Le32(lump + 4);
  if (*size <= 16) {
    *why = "the map has no embedded pack";
    return false;
  }
  return true;
}
