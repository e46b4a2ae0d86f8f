// The header of a map file and the embedded zip it points at (lump 40): 4-byte
// magic "QBSP", u32 version (19 or 20), 64 lump records of {u32 file offset, u32
// length, u32 version, four-character code}, then a u32 map revision; all
// little-endian, 1,036 bytes.
#pragma once

#include <cstdint>

constexpr int MAP_HEADER_SIZE = 1036;
constexpr int MAP_PACK_LUMP = 40;

enum class MapHeaderVerdict {
  NotAMap,          // wrong magic or version, or no pack lump (more than 16 bytes)
  LumpOutsideFile,  // the pack lump claims bytes past the end of the file
  HasPack,
};

struct MapPackLump_t {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Reads a header of MAP_HEADER_SIZE bytes (a short file reads as zeros) of a
// file of fileSize bytes; *lump is set for HasPack.
MapHeaderVerdict ParseMapHeader(const uint8_t* header, uint64_t fileSize, MapPackLump_t* lump);
