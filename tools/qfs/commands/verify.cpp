// qfs verify STORE [--key PUB]
//
// Checks a packed store from its files: the signature of its directory file (with
// --key: it must be signed with that public key, DER or PEM), the tree and
// chunk-table hashes, and every archive's chunk hashes recomputed against the
// stored ones. Exits 1 on any failure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host.h"
#include "qpkverify.h"

namespace {

// A progress bar on stderr once hashing has taken half a second, only on a terminal.
class CVerifyProgress {
 public:
  CVerifyProgress() : m_enabled(isatty(STDERR_FILENO) != 0), m_start(std::chrono::steady_clock::now()) {}
  ~CVerifyProgress() {
    if (m_drawn) fprintf(stderr, "\r%*s\r", 72, "");
  }
  void Update(uint64_t done, uint64_t total) {
    if (!m_enabled || std::chrono::steady_clock::now() - m_start < std::chrono::milliseconds(500)) return;
    m_drawn = true;
    const double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    std::string bar(static_cast<size_t>(fraction * 40), '#');
    bar.resize(40, ' ');
    fprintf(stderr, "\rverifying %3d%% [%s] %llu/%llu MiB", static_cast<int>(fraction * 100), bar.c_str(),
            static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20));
    fflush(stderr);
  }

 private:
  bool m_enabled;
  bool m_drawn = false;
  std::chrono::steady_clock::time_point m_start;
};

const char* Check(bool ok) { return ok ? "ok" : "MISMATCH"; }

}  // namespace

int RunVerify(QfsHost&, const std::vector<std::string>& args) {
  std::string store, keyFile;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size())
      keyFile = args[++i];
    else if (store.empty() && args[i].rfind("--", 0) != 0)
      store = args[i];
    else
      store.clear(), i = args.size();
  }
  if (store.empty()) {
    fprintf(stderr, "usage: qfs verify STORE_dir.qpk [--key PUB]\n");
    return 2;
  }
  QpkVerifyOptions options;
  if (!keyFile.empty()) {
    std::ifstream in(keyFile, std::ios::binary);
    if (!in) {
      fprintf(stderr, "qfs verify: cannot read key %s\n", keyFile.c_str());
      return 1;
    }
    std::stringstream key;
    key << in.rdbuf();
    options.expectedKey = key.str();
  }
  QpkVerifyReport report;
  std::string error;
  bool verified;
  {
    CVerifyProgress progress;
    options.progress = [&](uint64_t done, uint64_t total) { progress.Update(done, total); };
    verified = QpkVerifyStore(store, options, &report, &error);
  }
  if (!verified) {
    fprintf(stderr, "qfs verify: %s\n", error.c_str());
    return 1;
  }
  printf("directory file: %s\n", report.directoryFile.c_str());
  printf("signature: %s\n", QpkSignatureResultText(report.signature));
  printf("tree hash: %s\n", Check(report.treeHashMatches));
  printf("chunk-hash table hash: %s\n", Check(report.chunkTableHashMatches));
  printf("chunks: %zu stored, %zu recomputed (%llu bytes), %zu failures\n", report.storedChunks,
         report.computedChunks, static_cast<unsigned long long>(report.bytesHashed), report.problems.size());
  if (report.storedChunks == 0) printf("the store carries no chunk hashes to compare with\n");
  for (const std::string& archive : report.unreadableArchives) printf("cannot open archive %s\n", archive.c_str());
  for (const QpkChunkProblem& p : report.problems)
    printf("archive %d offset 0x%x: %s\n", p.archiveIndex, p.offset, p.what.c_str());
  const bool passed = report.Passed(!keyFile.empty());
  printf("%s\n", passed ? "verified" : "FAILED");
  return passed ? 0 : 1;
}
