// qfs zip OUT.zip DIR [--align N] [--compact]
//
// Builds a stored zip of every file below DIR with the module's zip writer; entry
// names are the files' paths below DIR, lower-cased, with '/'. --align N starts
// every entry's data on a multiple of N (a power of two up to 32768); --compact
// writes the compact directory (readable by this file system only). Empty files
// are not stored: the format keeps no empty entries.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "progress.h"
#include "ziparchive/izip.h"
#include "ziparchive/ziparchive.h"

namespace {

// Entry data is held in memory up to this much; larger trees are spilled to a temporary
// file beside the output as they are added.
constexpr uint64_t kInMemoryBytes = 2ull << 30;

struct ZipProgress {
  CQfsProgress* bar;
  uint64_t done, total;
};

// Writes of the saved archive go through a stdio stream that counts them for the bar.
ssize_t CountingWrite(void* cookie, const char* data, size_t size) {
  auto* p = static_cast<std::pair<int, ZipProgress*>*>(cookie);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = write(p->first, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return size == left ? -1 : static_cast<ssize_t>(size - left);
    data += n;
    left -= static_cast<size_t>(n);
  }
  p->second->done += size;
  p->second->bar->Update(p->second->done, p->second->total);
  return static_cast<ssize_t>(size);
}

}  // namespace

int RunZip(QfsHost&, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  int alignment = 0;
  bool compact = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--align" && i + 1 < args.size()) {
      char* end = nullptr;
      const long v = strtol(args[++i].c_str(), &end, 10);
      if (*end || v <= 0 || v > CZip::kMaxAlignment || (v & (v - 1))) {
        fprintf(stderr, "qfs zip: --align takes a power of two from 1 to %d, got '%s'\n", CZip::kMaxAlignment,
                args[i].c_str());
        return 2;
      }
      alignment = static_cast<int>(v);
    } else if (args[i] == "--compact") {
      compact = true;
    } else if (args[i].compare(0, 2, "--") == 0) {
      fprintf(stderr, "qfs zip: unknown option '%s'\n", args[i].c_str());
      return 2;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) {
    fprintf(stderr, "usage: qfs zip OUT.zip DIR [--align N] [--compact]\n");
    return 2;
  }
  const std::string& out = positional[0];
  const std::filesystem::path root = positional[1];
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    fprintf(stderr, "qfs zip: %s: %s\n", root.c_str(), ec ? ec.message().c_str() : "not a directory");
    return 1;
  }
  if (std::filesystem::is_directory(out, ec)) {
    fprintf(stderr, "qfs zip: %s: is a directory\n", out.c_str());
    return 1;
  }

  struct File {
    std::string name, path;
    uint64_t size;
  };
  std::vector<File> files;
  uint64_t total = 0, empty = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const uint64_t size = it->file_size(ec);
    if (ec) break;
    std::string name = std::filesystem::relative(it->path(), root, ec).generic_string();
    if (size == 0) {
      ++empty;
      continue;
    }
    if (size > UINT32_MAX || name.size() > 65535) {
      fprintf(stderr, "qfs zip: %s: too large for a zip entry\n", it->path().c_str());
      return 1;
    }
    total += size;
    files.push_back({std::move(name), it->path().string(), size});
  }
  if (ec) {
    fprintf(stderr, "qfs zip: reading %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });

  const std::string outDir = std::filesystem::absolute(out).parent_path().string();
  IZip* zip = IZip::CreateZip(total > kInMemoryBytes ? outDir.c_str() : nullptr, true);
  zip->SetAlignment(alignment != 0, !compact, alignment);
  int rc = 0;
  {
    CQfsProgress bar;
    ZipProgress progress{&bar, 0, total * 2};
    for (const File& f : files) {
      zip->AddDiskFile(f.name.c_str(), f.path.c_str());
      if (!zip->ContainsEntry(f.name.c_str())) {
        fprintf(stderr, "qfs zip: %s: %s\n", f.path.c_str(), strerror(errno ? errno : EIO));
        rc = 1;
        break;
      }
      progress.done += f.size;
      bar.Update(progress.done, progress.total);
    }
    if (rc == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        fprintf(stderr, "qfs zip: %s: %s\n", out.c_str(), strerror(errno));
        rc = 1;
      } else {
        std::pair<int, ZipProgress*> cookie{fd, &progress};
        FILE* stream = fopencookie(&cookie, "w", cookie_io_functions_t{nullptr, &CountingWrite, nullptr, nullptr});
        setvbuf(stream, nullptr, _IOFBF, 1 << 20);
        zip->WriteToStdioFile(stream);
        const bool failed = fflush(stream) != 0 || ferror(stream);
        fclose(stream);
        if (close(fd) != 0 || failed) {
          fprintf(stderr, "qfs zip: writing %s: %s\n", out.c_str(), strerror(errno ? errno : EIO));
          rc = 1;
        }
      }
    }
  }
  IZip::ReleaseZip(zip);
  if (rc != 0) {
    unlink(out.c_str());
    return rc;
  }
  printf("%s: %zu files, %llu bytes%s", out.c_str(), files.size(), static_cast<unsigned long long>(total),
         alignment ? "" : "\n");
  if (alignment) printf(", data aligned to %d bytes\n", alignment);
  if (empty) printf("%llu empty files not stored\n", static_cast<unsigned long long>(empty));
  return 0;
}
