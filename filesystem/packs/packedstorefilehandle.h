// PackedStoreFileHandle_t: the state of one open packed-store file. The core copies
// it into its file handle, which holds a reference to the store until it is
// closed; the pointers stay valid while the store lives.
#pragma once

#include <cstdint>

class CPackedStore;

struct PackedStoreFileHandle_t {
  int archiveIndex = -1;   // archive of the first part (0x7FFF: the directory file); -1 not found
  uint32_t offset = 0;     // offset of the first part in its archive
  uint32_t size = 0;       // preload size + length of the first part
  uint32_t position = 0;   // read position
  const uint8_t* preload = nullptr;
  uint16_t preloadSize = 0;
  CPackedStore* store = nullptr;
  const uint8_t* entry = nullptr;  // the entry (its CRC field) in the tree
  const char* name = nullptr;      // the file name in the tree
};

// Reads count bytes of an open packed-store file at handle.position (preload
// bytes first, then archive bytes) and advances the position; the core's file
// handle reads through this. Returns the bytes delivered.
int ReadPackedStoreFile(PackedStoreFileHandle_t& handle, void* dest, int count);
