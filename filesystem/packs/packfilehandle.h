// PackFileHandle_t: the reader of one open zip-pack entry. The core's file handle
// owns one and calls Close before deleting it; until then it holds a reference to
// its pack and one of the pack's open-file counts. One thread uses a handle at a
// time.
#pragma once

#include <cstdint>

class CPackFile;

struct PackFileHandle_t {
  uint64_t dataOffset = 0;  // absolute offset of the entry's data in the containing file
  uint32_t position = 0;    // read position
  CPackFile* pack = nullptr;
  uint32_t size = 0;  // entry size
  int index = -1;     // entry index

  // Reads min(count, size - position) bytes, and no more than destSize when it is
  // not negative (-1: the destination holds count bytes); advances the position.
  int Read(void* dest, int destSize, int count);
  // origin 0 start, 1 current, 2 end; clamps to 0..size; returns the new position.
  int Seek(int64_t offset, int origin);
  uint32_t Tell() const { return position; }
  uint32_t Size() const { return size; }
  // Gives back the pack's open-file count and releases the reference (once).
  void Close();
};
