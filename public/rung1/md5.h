// MD5 message digest (RFC 1321), computed here rather than by a library: the file
// tracker and the packed-store hash sections depend on the exact published digest.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD5_DIGEST_LENGTH = 16;

// Running state of one digest. Init, any number of ProcessBuffer calls, Final.
struct MD5Context_t {
  uint32_t state[4];
  uint64_t byteCount;  // message length so far (the padding records it in bits)
  uint8_t pending[64];  // bytes of the current, incomplete 64-byte block
};

// Starts a digest.
void MD5_Init(MD5Context_t* context);
// Adds bytes to a digest.
void MD5_ProcessBuffer(MD5Context_t* context, const void* data, size_t length);
// Writes the 16-byte digest; the context must be initialised again before reuse.
void MD5_Final(uint8_t digest[MD5_DIGEST_LENGTH], MD5Context_t* context);
// The digest of one buffer.
void MD5_ProcessSingleBuffer(const void* data, size_t length, uint8_t digest[MD5_DIGEST_LENGTH]);
