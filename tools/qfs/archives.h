// What qfs reads of archives itself, to explain a refused mount and to suggest
// names: the central directory of a zip (also one embedded in a map) and the
// header of a map file. Bounds-checked: the bytes are outside input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ZipDirectoryReport {
  bool readable = false;            // the file could be opened and read
  std::string problem;              // why the module would refuse it; empty when it would not
  std::vector<std::string> names;   // entry names ('/' separators) up to the first problem
};
// The zip directory of the zip of `size` bytes at `offset` of the file (size 0:
// to the end of the file).
ZipDirectoryReport ReadZipDirectory(const std::string& path, uint64_t offset = 0, uint64_t size = 0);

// The embedded pack of a map file: false, with the reason, when the header does
// not carry one the module accepts.
bool FindMapPack(const std::string& path, uint64_t* offset, uint64_t* size, std::string* why);
