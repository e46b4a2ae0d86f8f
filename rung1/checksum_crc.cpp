/*
 * Computes a running 32-bit CRC, eight bytes per step through tables built at compile time, then
 * byte by byte for the rest. The state lives in the caller's variable, so data may be fed in
 * several calls between CRC32_Init and CRC32_Final.
 */
#include "rung1/checksum_crc.h"

#include <array>
#include <cstring>

namespace {

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][b] = c;
  }
  // Each row extends the row before it by one zero byte, using row 0 for the step, so row 0 must
  // be complete first.
  for (uint32_t b = 0; b < 256; ++b)
    for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

void CRC32_ProcessBuffer(CRC32_t* crc, const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t c = *crc;
  while (length >= 8) {
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + 4, 4);
    lo ^= c;  // little-endian load
    // The first byte of the block has seven more after it, hence table 7; the last has none, hence
    // table 0. A 20-byte buffer takes two such steps and four single ones.
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  *crc = c;
}

CRC32_t CRC32_ProcessSingleBuffer(const void* data, size_t length) {
  CRC32_t crc;
  CRC32_Init(&crc);
  CRC32_ProcessBuffer(&crc, data, length);
  CRC32_Final(&crc);
  return crc;
}
