/*
 * Finds the embedded zip's place in a map header and reports it only when it lies inside the file.
 */
#include "packs/mapheader.h"

#include <cstring>

namespace {

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

MapHeaderVerdict ParseMapHeader(const uint8_t* header, uint64_t fileSize, MapPackLump_t* lump) {
  const uint32_t version = ReadU32(header + 4);
  // Lump 40's record starts at byte 8 + 40 * 16 = 648, so its offset is read at 648 and its length
  // at 652.
  const uint8_t* record = header + 8 + MAP_PACK_LUMP * 16;
  const uint64_t offset = ReadU32(record);
  const uint64_t length = ReadU32(record + 4);
  if (memcmp(header, "QBSP", 4) != 0 || (version != 19 && version != 20) || length <= 16)
    return MapHeaderVerdict::NotAMap;
  // Checked before anything scans or allocates by the lump's length.
  if (offset > fileSize || length > fileSize - offset) return MapHeaderVerdict::LumpOutsideFile;
  lump->offset = offset;
  lump->length = length;
  return MapHeaderVerdict::HasPack;
}
