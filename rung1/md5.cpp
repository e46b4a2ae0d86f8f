// MD5 as published in RFC 1321: 64-byte blocks, four rounds of sixteen steps,
// little-endian words, padding with 0x80, zeros and the bit length.
#include "rung1/md5.h"

#include <cstring>

namespace {

// Needs n from 1 to 31, since n = 0 would shift a 32-bit value by 32, which is undefined; the
// steps below pass 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Builds the word byte by byte, so p needs no alignment and the host's byte order does not matter:
// bytes 01 02 03 04 give 0x04030201.
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The 64 steps written out, with the RFC's round functions, message-word order,
// rotations and constants floor(abs(sin(i + 1)) * 2^32). Spelled out rather than
// looped so that every index and shift is a constant: the loop form ran at half
// the speed.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// G as two independent terms: (x & z) + (y & ~z) equals the RFC's
// (x & z) | (y & ~z) (the terms share no bit) and schedules better.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements without braces, so it can't be the body of an unbraced if or loop.
// Only the first register is written; the other three are read.
#define MD5_STEP(f, a, b, c, d, word, constant, shift) \
  (a) += f((b), (c), (d)) + (word) + (constant);       \
  (a) = RotateLeft((a), (shift)) + (b)

// Mixes exactly 64 bytes into state; callers must have that many readable at block.
void ProcessBlock(uint32_t state[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = LoadLE32(block + i * 4);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Each step names the registers one place further round instead of moving their values. After
  // four steps every register has been updated once and the order is a, b, c, d again.
  MD5_STEP(MD5_F, a, b, c, d, m[0], 0xd76aa478, 7);
  MD5_STEP(MD5_F, d, a, b, c, m[1], 0xe8c7b756, 12);
  MD5_STEP(MD5_F, c, d, a, b, m[2], 0x242070db, 17);
  MD5_STEP(MD5_F, b, c, d, a, m[3], 0xc1bdceee, 22);
  MD5_STEP(MD5_F, a, b, c, d, m[4], 0xf57c0faf, 7);
  MD5_STEP(MD5_F, d, a, b, c, m[5], 0x4787c62a, 12);
  MD5_STEP(MD5_F, c, d, a, b, m[6], 0xa8304613, 17);
  MD5_STEP(MD5_F, b, c, d, a, m[7], 0xfd469501, 22);
  MD5_STEP(MD5_F, a, b, c, d, m[8], 0x698098d8, 7);
  MD5_STEP(MD5_F, d, a, b, c, m[9], 0x8b44f7af, 12);
  MD5_STEP(MD5_F, c, d, a, b, m[10], 0xffff5bb1, 17);
  MD5_STEP(MD5_F, b, c, d, a, m[11], 0x895cd7be, 22);
  MD5_STEP(MD5_F, a, b, c, d, m[12], 0x6b901122, 7);
  MD5_STEP(MD5_F, d, a, b, c, m[13], 0xfd987193, 12);
  MD5_STEP(MD5_F, c, d, a, b, m[14], 0xa679438e, 17);
  MD5_STEP(MD5_F, b, c, d, a, m[15], 0x49b40821, 22);

  // From here the words are no longer taken in order: step i of this round, from 0, uses word (5i
  // + 1) mod 16, so 1, 6, 11, 0.
  MD5_STEP(MD5_G, a, b, c, d, m[1], 0xf61e2562, 5);
  MD5_STEP(MD5_G, d, a, b, c, m[6], 0xc040b340, 9);
  MD5_STEP(MD5_G, c, d, a, b, m[11], 0x265e5a51, 14);
  MD5_STEP(MD5_G, b, c, d, a, m[0], 0xe9b6c7aa, 20);
  MD5_STEP(MD5_G, a, b, c, d, m[5], 0xd62f105d, 5);
  MD5_STEP(MD5_G, d, a, b, c, m[10], 0x02441453, 9);
  MD5_STEP(MD5_G, c, d, a, b, m[15], 0xd8a1e681, 14);
  MD5_STEP(MD5_G, b, c, d, a, m[4], 0xe7d3fbc8, 20);
  MD5_STEP(MD5_G, a, b, c, d, m[9], 0x21e1cde6, 5);
  MD5_STEP(MD5_G, d, a, b, c, m[14], 0xc33707d6, 9);
  MD5_STEP(MD5_G, c, d, a, b, m[3], 0xf4d50d87, 14);
  MD5_STEP(MD5_G, b, c, d, a, m[8], 0x455a14ed, 20);
  MD5_STEP(MD5_G, a, b, c, d, m[13], 0xa9e3e905, 5);
  MD5_STEP(MD5_G, d, a, b, c, m[2], 0xfcefa3f8, 9);
  MD5_STEP(MD5_G, c, d, a, b, m[7], 0x676f02d9, 14);
  MD5_STEP(MD5_G, b, c, d, a, m[12], 0x8d2a4c8a, 20);

  // Word (3i + 5) mod 16: 5, 8, 11, 14, 1.
  MD5_STEP(MD5_H, a, b, c, d, m[5], 0xfffa3942, 4);
  MD5_STEP(MD5_H, d, a, b, c, m[8], 0x8771f681, 11);
  MD5_STEP(MD5_H, c, d, a, b, m[11], 0x6d9d6122, 16);
  MD5_STEP(MD5_H, b, c, d, a, m[14], 0xfde5380c, 23);
  MD5_STEP(MD5_H, a, b, c, d, m[1], 0xa4beea44, 4);
  MD5_STEP(MD5_H, d, a, b, c, m[4], 0x4bdecfa9, 11);
  MD5_STEP(MD5_H, c, d, a, b, m[7], 0xf6bb4b60, 16);
  MD5_STEP(MD5_H, b, c, d, a, m[10], 0xbebfbc70, 23);
  MD5_STEP(MD5_H, a, b, c, d, m[13], 0x289b7ec6, 4);
  MD5_STEP(MD5_H, d, a, b, c, m[0], 0xeaa127fa, 11);
  MD5_STEP(MD5_H, c, d, a, b, m[3], 0xd4ef3085, 16);
  MD5_STEP(MD5_H, b, c, d, a, m[6], 0x04881d05, 23);
  MD5_STEP(MD5_H, a, b, c, d, m[9], 0xd9d4d039, 4);
  MD5_STEP(MD5_H, d, a, b, c, m[12], 0xe6db99e5, 11);
  MD5_STEP(MD5_H, c, d, a, b, m[15], 0x1fa27cf8, 16);
  MD5_STEP(MD5_H, b, c, d, a, m[2], 0xc4ac5665, 23);

  // Word 7i mod 16: 0, 7, 14, 5.
  MD5_STEP(MD5_I, a, b, c, d, m[0], 0xf4292244, 6);
  MD5_STEP(MD5_I, d, a, b, c, m[7], 0x432aff97, 10);
  MD5_STEP(MD5_I, c, d, a, b, m[14], 0xab9423a7, 15);
  MD5_STEP(MD5_I, b, c, d, a, m[5], 0xfc93a039, 21);
  MD5_STEP(MD5_I, a, b, c, d, m[12], 0x655b59c3, 6);
  MD5_STEP(MD5_I, d, a, b, c, m[3], 0x8f0ccc92, 10);
  MD5_STEP(MD5_I, c, d, a, b, m[10], 0xffeff47d, 15);
  MD5_STEP(MD5_I, b, c, d, a, m[1], 0x85845dd1, 21);
  MD5_STEP(MD5_I, a, b, c, d, m[8], 0x6fa87e4f, 6);
  MD5_STEP(MD5_I, d, a, b, c, m[15], 0xfe2ce6e0, 10);
  MD5_STEP(MD5_I, c, d, a, b, m[6], 0xa3014314, 15);
  MD5_STEP(MD5_I, b, c, d, a, m[13], 0x4e0811a1, 21);
  MD5_STEP(MD5_I, a, b, c, d, m[4], 0xf7537e82, 6);
  MD5_STEP(MD5_I, d, a, b, c, m[11], 0xbd3af235, 10);
  MD5_STEP(MD5_I, c, d, a, b, m[2], 0x2ad7d2bb, 15);
  MD5_STEP(MD5_I, b, c, d, a, m[9], 0xeb86d391, 21);

  // The block's result is added to the state it started from, modulo 2^32, so blocks chain and
  // their order matters.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

// The pending bytes need no clearing, because a byteCount of 0 marks them as empty.
void MD5_Init(MD5Context_t* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->byteCount = 0;
}

// Can be called repeatedly with pieces of any size; the digest depends only on the joined bytes.
// Between calls, pending holds the byteCount mod 64 bytes not yet hashed.
void MD5_ProcessBuffer(MD5Context_t* context, const void* data, size_t length) {
  if (length == 0) return;  // data may be null then
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Must be read before byteCount grows, as it is the fill level left by earlier calls.
  size_t used = static_cast<size_t>(context->byteCount & 63);
  context->byteCount += length;
  if (used) {
    // Tops up the partial block first. With 60 bytes pending and 10 arriving, 4 complete the block
    // and the other 6 end up at the start of pending.
    const size_t take = length < 64 - used ? length : 64 - used;
    memcpy(context->pending + used, in, take);
    in += take;
    length -= take;
    used += take;
    // The input ran out before the block was full, so it must wait for more.
    if (used < 64) return;
    ProcessBlock(context->state, context->pending);
  }
  // Whole blocks are hashed straight from the caller's memory, without a copy through pending.
  for (; length >= 64; in += 64, length -= 64) ProcessBlock(context->state, in);
  if (length) memcpy(context->pending, in, length);
}

void MD5_Final(uint8_t digest[MD5_DIGEST_LENGTH], MD5Context_t* context) {
  // Taken before padding, because the calls below advance byteCount too.
  const uint64_t bitCount = context->byteCount * 8;
  uint8_t padding[72] = {0x80};
  const size_t used = static_cast<size_t>(context->byteCount & 63);
  // Pads to 56 mod 64, leaving 8 bytes for the length, and always adds at least one byte. 3 used
  // bytes get 53; 60 get 60, running into another block; 56 get the maximum, 64.
  const size_t padLength = used < 56 ? 56 - used : 120 - used;
  MD5_ProcessBuffer(context, padding, padLength);
  uint8_t lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bitCount >> (8 * i));
  // These 8 bytes complete the last block, so pending is empty and state is final when the digest
  // is read.
  MD5_ProcessBuffer(context, lengthBytes, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(context->state[i] >> (8 * j));
  // The context needs MD5_Init before it can take another message, as zeros are not the starting
  // state.
  memset(context, 0, sizeof(*context));
}

// A length of 0 is valid, even with null data, and gives the digest of the empty message.
void MD5_ProcessSingleBuffer(const void* data, size_t length, uint8_t digest[MD5_DIGEST_LENGTH]) {
  MD5Context_t context;
  MD5_Init(&context);
  MD5_ProcessBuffer(&context, data, length);
  MD5_Final(digest, &context);
}
