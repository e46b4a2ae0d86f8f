// CRC-32 of the zip format (reflected polynomial 0xEDB88320, initial value all
// ones, final complement), computed here rather than by a library.
#pragma once

#include <cstddef>
#include <cstdint>

using CRC32_t = uint32_t;

// Starts a running CRC.
inline void CRC32_Init(CRC32_t* crc) { *crc = 0xFFFFFFFFu; }
// Adds bytes to a running CRC.
void CRC32_ProcessBuffer(CRC32_t* crc, const void* data, size_t length);
// Finishes a running CRC (the final complement).
inline void CRC32_Final(CRC32_t* crc) { *crc ^= 0xFFFFFFFFu; }
// The CRC-32 of one buffer.
CRC32_t CRC32_ProcessSingleBuffer(const void* data, size_t length);
