#include "rung1/lzmadecoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool LzmaHasIdentifier(const void* data, size_t size) {
  return data && size >= 4 && ReadU32(static_cast<const uint8_t*>(data)) == LZMA_ID;
}

bool LzmaReadHeader(const void* data, size_t size, LzmaHeader_t* header) {
  if (size < LZMA_HEADER_SIZE || !LzmaHasIdentifier(data, size)) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  header->uncompressedSize = ReadU32(p + 4);
  header->compressedSize = ReadU32(p + 8);
  memcpy(header->properties, p + 12, LZMA_PROPS_SIZE);
  return true;
}

bool LzmaDecode(const void* data, size_t size, void* out, size_t outSize) {
  LzmaHeader_t header;
  if (!LzmaReadHeader(data, size, &header)) return false;
  if (outSize > header.uncompressedSize) return false;
  if (outSize == 0) return true;

  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, header.properties, LZMA_PROPS_SIZE) != LZMA_OK) return false;
  // The dictionary never needs to exceed the output, and a hostile header must not
  // make the decoder reserve gigabytes.
  auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
  const uint64_t dictLimit = std::max<uint64_t>(outSize, LZMA_DICT_SIZE_MIN);
  if (options->dict_size > dictLimit) options->dict_size = static_cast<uint32_t>(dictLimit);

  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret init = lzma_raw_decoder(&stream, filters);
  free(filters[0].options);  // lzma_properties_decode allocates with malloc
  if (init != LZMA_OK) return false;

  const auto* p = static_cast<const uint8_t*>(data);
  stream.next_in = p + LZMA_HEADER_SIZE;
  stream.avail_in = std::min<size_t>(size - LZMA_HEADER_SIZE, header.compressedSize);
  stream.next_out = static_cast<uint8_t*>(out);
  stream.avail_out = outSize;
  // A raw LZMA1 stream carries no length; decoding stops once the output is full.
  // With all input given, LZMA_FINISH makes a truncated stream an error rather
  // than a request for more input.
  lzma_ret ret = LZMA_OK;
  while (stream.avail_out > 0 && ret == LZMA_OK) ret = lzma_code(&stream, LZMA_FINISH);
  const bool ok = stream.avail_out == 0 && (ret == LZMA_OK || ret == LZMA_STREAM_END);
  lzma_end(&stream);
  return ok;
}
