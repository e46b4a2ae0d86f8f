// Decoder of the module's LZMA-compressed blocks: a 17-byte header followed by a
// raw LZMA1 stream.
//
// Header layout (little-endian):
//   0  u32  identifier 0x414D5A4C ("LZMA" in file order)
//   4  u32  uncompressed size
//   8  u32  compressed size (bytes of the raw stream after the header)
//   12 5    LZMA properties: lc + lp * 9 + pb * 45 (at most 224), then the u32
//           dictionary size
//   17      the raw stream
//
// Every input is untrusted: the functions read only within the sizes given.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t LZMA_ID = 0x414D5A4C;
constexpr size_t LZMA_HEADER_SIZE = 17;
constexpr size_t LZMA_PROPS_SIZE = 5;

struct LzmaHeader_t {
  uint32_t uncompressedSize;
  uint32_t compressedSize;
  uint8_t properties[LZMA_PROPS_SIZE];
};

// True when data (size bytes) starts with the "LZMA" identifier. Says nothing
// about whether the rest is usable.
bool LzmaHasIdentifier(const void* data, size_t size);

// Reads the header. False when size < LZMA_HEADER_SIZE or the identifier is not
// there.
bool LzmaReadHeader(const void* data, size_t size, LzmaHeader_t* header);

// Decodes the first outSize bytes of the block at data (size bytes, header
// included) into out. The stream read is cut to the compressed size of the header
// and to the bytes available. False when the header or the properties are invalid,
// when outSize exceeds the uncompressed size, or when the stream ends or is corrupt
// before outSize bytes came out; out may then hold part of the output.
// outSize equal to the uncompressed size decodes the whole block.
bool LzmaDecode(const void* data, size_t size, void* out, size_t outSize);
