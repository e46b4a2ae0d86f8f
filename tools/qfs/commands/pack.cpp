// qfs pack SRC_DIR OUT_BASE [--max-archive BYTES] [--preload N] [--embed-max BYTES] [--single]
//
// Builds a packed store from every file below SRC_DIR: OUT_BASE_dir.qpk with
// numbered archives OUT_BASE_000.qpk... of at most --max-archive bytes, or one
// OUT_BASE.qpk with --single. BYTES may end in k, m or g (KiB, MiB, GiB).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host.h"
#include "progress.h"
#include "qpkwriter.h"

namespace {

// Turns the command line into writer options and two paths, then has CQpkWriter collect the source
// tree and write the store. Sizes pass through ParseBytes, and each is checked against the range
// of its option before it is narrowed. Argument errors return 2 before the writer is created; a
// failure to collect or write returns 1.
bool ParseBytes(const std::string& text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  // Clearing errno beforehand lets an out-of-range number show here. The minus test is needed
  // because strtoull accepts a sign and wraps the value instead of failing.
  if (end == text.c_str() || errno != 0 || text[0] == '-') return false;
  unsigned shift = 0;
  switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; ++end; break;
    case 'm': case 'M': shift = 20; ++end; break;
    case 'g': case 'G': shift = 30; ++end; break;
    default: return false;
  }
  // Text after the suffix is refused, as is a value whose top bits the shift would drop: 4k gives
  // 4 << 10 = 4096, but 4kb fails on the b.
  if (*end || (shift && v > (~0ull >> shift))) return false;
  *out = v << shift;
  return true;
}

}  // namespace

int RunPack(QfsHost&, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  QpkWriterOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    uint64_t value = 0;
    const bool hasValue = i + 1 < args.size();
    if (a == "--single") {
      options.singleFile = true;
    } else if ((a == "--max-archive" || a == "--preload" || a == "--embed-max") && hasValue) {
      // The limits match the casts below: --preload 64k is 65536, one more than uint16_t holds, so
      // it is refused.
      if (!ParseBytes(args[++i], &value) || (a == "--max-archive" && value == 0) ||
          (a == "--preload" && value > 65535) || (a == "--embed-max" && value > UINT32_MAX)) {
        fprintf(stderr, "qfs pack: bad value '%s' for %s\n", args[i].c_str(), a.c_str());
        return 2;
      }
      if (a == "--max-archive") options.maxArchiveSize = value;
      if (a == "--preload") options.preloadBytes = static_cast<uint16_t>(value);
      if (a == "--embed-max") options.embedMaxBytes = static_cast<uint32_t>(value);
    } else if (a.compare(0, 2, "--") == 0) {
      fprintf(stderr, "qfs pack: unknown option '%s'\n", a.c_str());
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    fprintf(stderr, "usage: qfs pack SRC_DIR OUT_BASE [--max-archive BYTES] [--preload N] [--embed-max BYTES] [--single]\n");
    return 2;
  }

  CQpkWriter writer;
  std::vector<std::string> skipped;
  std::string error;
  if (!writer.AddDirectory(positional[0], &skipped, &error)) {
    fprintf(stderr, "qfs pack: %s\n", error.c_str());
    return 1;
  }
  // Skipped entries are only reported; packing goes on without them.
  for (const std::string& s : skipped) fprintf(stderr, "qfs pack: skipped %s\n", s.c_str());

  QpkWriteResult result;
  bool ok;
  {
    CQfsProgress bar;
    // The callback holds a reference to bar, so Write must run inside this block.
    options.progress = [&bar](uint64_t done, uint64_t total) { bar.Update(done, total); };
    ok = writer.Write(positional[1], options, &result, &error);
  }
  if (!ok) {
    fprintf(stderr, "qfs pack: %s\n", error.c_str());
    return 1;
  }
  printf("%s: %llu files, %llu bytes, %zu archive%s\n", result.directoryFile.c_str(),
         static_cast<unsigned long long>(result.fileCount), static_cast<unsigned long long>(result.dataBytes),
         result.archives.size(), result.archives.size() == 1 ? "" : "s");
  return 0;
}
