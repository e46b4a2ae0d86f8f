// qfs sign and qfs verify: exit codes, what they print, and a tampered archive
// found at its chunk.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/test_files.h"
#include "common/test_keys.h"
#include "qpkwriter.h"

namespace {

// Runs the qfs tool as a child process and judges sign and verify by exit code and printed text.
// Each test starts from a fresh temporary directory with an unsigned store and key files, so
// signing or damaging the store does not carry over to another test. The tests expect 0 for
// success, 1 for a command that ran and failed, and 2 for incomplete arguments.
struct QfsRun {
  int code;
  std::string out;
};

// Merges stderr into the captured text, so error messages can be checked too. Only the tool path
// is quoted; the shell splits args, so paths passed in must not contain spaces. The code stays -1
// if popen fails or the child does not exit normally.
QfsRun Qfs(const std::string& args) {
  QfsRun run{-1, ""};
  FILE* p = popen((std::string("'") + QFS_TOOL_PATH + "' " + args + " 2>&1").c_str(), "r");
  if (!p) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) run.out.append(buffer, n);
  const int status = pclose(p);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class StoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = test_files::MakeTempDir("qfsTool");
    CQpkWriter writer;
    std::string error;
    ASSERT_TRUE(writer.AddData("materials/a.qmt", "alpha", &error));
    // 0x180000 bytes is one and a half MiB, so the archive spans two 1 MiB chunks, the count the
    // verify test expects.
    ASSERT_TRUE(writer.AddData("big.bin", test_files::PatternBytes(0x180000, 2), &error));
    QpkWriteResult result;
    ASSERT_TRUE(writer.Write(m_dir + "/pak", QpkWriterOptions(), &result, &error)) << error;
    m_store = result.directoryFile;
    m_archive = result.archives.at(0);
    test_files::WriteFile(m_dir + "/key.der", test_keys::SharedKeyPair(0).privateDer);
    test_files::WriteFile(m_dir + "/pub.pem", test_keys::Pem(test_keys::SharedKeyPair(0).publicDer, "PUBLIC KEY"));
    test_files::WriteFile(m_dir + "/other.der", test_keys::SharedKeyPair(1).publicDer);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string m_dir, m_store, m_archive;
};

TEST_F(StoreCommands, AnUnsignedStoreVerifiesUnlessAKeyIsRequired) {
  QfsRun run = Qfs("verify " + m_store);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("signature: not present\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("chunks: 2 stored, 2 recomputed"), std::string::npos) << run.out;
  run = Qfs("verify " + m_store + " --key " + m_dir + "/pub.pem");
  EXPECT_EQ(run.code, 1) << run.out;
}

TEST_F(StoreCommands, SignThenVerifyWithTheKeyAndAgainstAnother) {
  QfsRun run = Qfs("sign " + m_store + " " + m_dir + "/key.der");
  ASSERT_EQ(run.code, 0) << run.out;
  run = Qfs("verify " + m_store + " --key " + m_dir + "/pub.pem");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("signature: valid\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nverified\n"), std::string::npos);
  run = Qfs("verify " + m_store + " --key " + m_dir + "/other.der");
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("signature: key mismatch\n"), std::string::npos) << run.out;
}

TEST_F(StoreCommands, ATamperedArchiveFailsAtItsChunk) {
  std::string bytes = test_files::ReadFile(m_archive);
  // Byte 0x100003 lies in the second chunk, so the report must name offset 0x100000, the chunk's
  // start. XOR with 1 changes the byte whatever its value.
  bytes[0x100000 + 3] ^= 1;
  test_files::WriteFile(m_archive, bytes);
  const QfsRun run = Qfs("verify " + m_store);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("archive 0 offset 0x100000: hash differs\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("FAILED\n"), std::string::npos);
}

TEST_F(StoreCommands, UsageAndUnreadableInputsHaveTheirExitCodes) {
  EXPECT_EQ(Qfs("verify").code, 2);
  EXPECT_EQ(Qfs("sign " + m_store).code, 2);
  const QfsRun badKey = Qfs("sign " + m_store + " " + m_dir + "/pub.pem");  // a public key cannot sign
  EXPECT_EQ(badKey.code, 1);
  EXPECT_NE(badKey.out.find("qfs sign: "), std::string::npos);
  EXPECT_EQ(Qfs("verify " + m_dir + "/nothing_dir.qpk").code, 1);
  EXPECT_EQ(Qfs("sign " + m_store + " " + m_dir + "/missing.pem").code, 1);
}

}  // namespace
