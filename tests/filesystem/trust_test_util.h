// Fixtures of the pure-server tests: a host whitelist, and signed packed stores
// written by the writer into the test's tree.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/test_keys.h"
#include "filesystem/ifilewhitelist.h"
#include "module_host.h"
#include "qpkwriter.h"

// The host's whitelist: names of class 1 (protected) and the trusted keys.
class TestWhitelist final : public IFileWhitelist {
 public:
  TestWhitelist(std::set<std::string> protectedNames, std::vector<std::string> keys)
      : m_protected(std::move(protectedNames)), m_keys(std::move(keys)) {}
  void AddReference() override { ++references; }
  void Release() override { --references; }
  int ClassifyFile(const char* fileName) override { return m_protected.count(fileName) ? 1 : 0; }
  int TrustedKeyCount() override { return static_cast<int>(m_keys.size()); }
  const uint8_t* GetTrustedKey(int index, int* length) override {
    *length = static_cast<int>(m_keys[static_cast<size_t>(index)].size());
    return reinterpret_cast<const uint8_t*>(m_keys[static_cast<size_t>(index)].data());
  }
  int references = 0;

 private:
  std::set<std::string> m_protected;
  std::vector<std::string> m_keys;
};

class TrustHost : public ModuleHost {
 protected:
  // A whitelist registered by a test belongs to it: unregister it before the test
  // object goes (the file system may outlive it).
  void TearDown() override {
    if (m_fs) m_fs->RegisterWhitelist(nullptr, nullptr);
    ModuleHost::TearDown();
  }
  // Writes a store at relative base (its directory file is base + "_dir.qpk"),
  // signed with signingKey unless it is empty; one archive per file of more than
  // maxArchive bytes. Returns the directory file's absolute path.
  std::string WriteStore(const std::string& base, const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& signingKey, uint64_t maxArchive = 256ull << 20) {
    CQpkWriter writer;
    std::string error;
    for (const auto& [name, data] : files) EXPECT_TRUE(writer.AddData(name, data, &error)) << error;
    QpkWriterOptions options;
    options.signingKey = signingKey;
    options.maxArchiveSize = maxArchive;
    QpkWriteResult result;
    MakeDir(base.substr(0, base.rfind('/')));
    EXPECT_TRUE(writer.Write(Path(base), options, &result, &error)) << error;
    return result.directoryFile;
  }
  std::string ReadName(const char* name, const char* pathId = "GAME") {
    FsFileHandle_t f = m_fs->Open(name, "rb", pathId);
    if (!f) return "<none>";
    std::string out;
    char buffer[4096];
    for (int n; (n = m_fs->Read(buffer, sizeof(buffer), f)) > 0;) out.append(buffer, static_cast<size_t>(n));
    m_fs->Close(f);
    return out;
  }
};
