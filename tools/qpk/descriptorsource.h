// A packed-store file read through an open descriptor, for the directory-file
// parser (positional reads, again after EINTR or a short count).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "packs/packedstoreformat.h"

class CDescriptorSource final : public IPackedStoreDirectorySource {
 public:
  explicit CDescriptorSource(int fd) : m_fd(fd) {}
  uint64_t Size() override {
    struct stat st;
    return fstat(m_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  uint64_t ReadAt(uint64_t offset, void* dest, uint64_t count) override {
    uint64_t done = 0;
    while (done < count) {
      const ssize_t n = pread(m_fd, static_cast<uint8_t*>(dest) + done, static_cast<size_t>(count - done),
                              static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint64_t>(n);
    }
    return done;
  }

 private:
  int m_fd;
};

// Opens BASE_dir.qpk, else BASE.qpk, for reading; *directoryFile is the name tried last.
// -1 with *error set when neither opens.
inline int OpenStoreDirectoryFile(const std::string& base, std::string* directoryFile, std::string* error) {
  for (const char* suffix : {"_dir.qpk", ".qpk"}) {
    *directoryFile = base + suffix;
    const int fd = open(directoryFile->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  *error = "no directory file " + base + "_dir.qpk or " + base + ".qpk";
  return -1;
}
