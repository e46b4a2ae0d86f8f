// The LZMA wrapper: whole and partial decodes, and refusals of damaged blocks.
#include "rung1/lzmadecoder.h"

#include <gtest/gtest.h>

#include <string>

#include "zip_test_util.h"

using namespace zip_test;

namespace {

// 10000 bytes, built once: a run of 'q', 5000 pattern bytes and a run of 'r'. The first boundary
// is at 3000, which is why the prefixes below include 2999 and 3001.
const std::string& Sample() {
  static const std::string data = std::string(3000, 'q') + PatternBytes(5000, 51) + std::string(2000, 'r');
  return data;
}

TEST(LzmaDecoder, DecodesWholeBlocksAndTheirPrefixes) {
  const std::string block = LzmaBlock(Sample());
  LzmaHeader_t header;
  ASSERT_TRUE(LzmaReadHeader(block.data(), block.size(), &header));
  EXPECT_EQ(header.uncompressedSize, Sample().size());
  // The size in the header counts the compressed stream only, not the header in front of it.
  EXPECT_EQ(header.compressedSize, block.size() - LZMA_HEADER_SIZE);
  for (size_t length : {Sample().size(), size_t{1}, size_t{2999}, size_t{3001}, size_t{0}}) {
    std::string out(length, '\0');
    EXPECT_TRUE(LzmaDecode(block.data(), block.size(), out.data(), length)) << length;
    EXPECT_EQ(out, Sample().substr(0, length)) << length;
  }
}

TEST(LzmaDecoder, RefusesDamagedBlocks) {
  const std::string good = LzmaBlock(Sample());
  struct Case {
    const char* what;
    std::string block;
    size_t outSize;
  };
  std::string badId = good;
  badId[0] = 'X';
  std::string badProperties = good;
  badProperties[12] = static_cast<char>(225);  // lc + lp * 9 + pb * 45 is at most 224
  std::string cutStream = good.substr(0, good.size() / 2);
  std::string smallCompressedSize = good;  // the stream is cut to the size the header gives
  // Bytes 8 to 11 are the compressed size in little-endian order, so this makes it 10 while the
  // full stream still follows.
  smallCompressedSize[8] = 10, smallCompressedSize[9] = smallCompressedSize[10] = smallCompressedSize[11] = 0;
  std::string garbage = good.substr(0, LZMA_HEADER_SIZE) + PatternBytes(good.size() - LZMA_HEADER_SIZE, 52);
  // The header is 17 bytes, three 32-bit fields and five property bytes. A block cut to 16 is
  // therefore refused even when no output is wanted.
  Case cases[] = {
      {"not LZMA", badId, 10},
      {"bad properties", badProperties, 10},
      {"header only", good.substr(0, 16), 0},
      {"more than the uncompressed size", good, Sample().size() + 1},
      {"stream cut short", cutStream, Sample().size()},
      {"compressed size too small", smallCompressedSize, Sample().size()},
      {"garbage stream", garbage, Sample().size()},
  };
  for (const Case& c : cases) {
    std::string out(c.outSize, '\0');
    EXPECT_FALSE(LzmaDecode(c.block.data(), c.block.size(), out.data(), c.outSize)) << c.what;
  }
  // The first three letters match, but the identifier needs four bytes.
  EXPECT_FALSE(LzmaHasIdentifier("LZM", 3));
  EXPECT_TRUE(LzmaHasIdentifier("LZMA", 4));
}

TEST(LzmaDecoder, AHugeDictionaryInTheHeaderDoesNotMatter) {
  std::string block = LzmaBlock(Sample());
  // The dictionary size is in the last four header bytes, after the property byte at 12.
  block[13] = block[14] = block[15] = block[16] = '\xFF';  // 4 GiB dictionary
  std::string out(Sample().size(), '\0');
  EXPECT_TRUE(LzmaDecode(block.data(), block.size(), out.data(), out.size()));
  EXPECT_EQ(out, Sample());
}

}  // namespace
