// Integrity of packed stores written by the writer: signatures (signed, unsigned,
// damaged, unusable key, another key), re-signing, chunk hashing of archives and
// verification of a store from its files.
#include <gtest/gtest.h>

#include <mutex>

#include "common/test_keys.h"
#include "crypto/crypto.h"
#include "qpk_test_util.h"
#include "qpksign.h"
#include "qpkverify.h"
#include "qpkwriter.h"
#include "rung1/md5.h"

using namespace qpk_test;

namespace {

// Writes real stores to a temporary directory, damages or re-signs their files, and checks what
// signature verification, chunk hashing and whole-store verification report. The fixture's helpers
// share the fixed name "pak", so WriteStore replaces the store of an earlier call and Verify opens
// whatever is on disk at that moment. Log output is captured for the length of each test, so that
// messages can be checked as well as results.
const uint32_t kMiB = 0x100000;

// Guards g_spew. The output callback appends under it, and the fixture clears and copies the text
// under it.
std::mutex g_spewMutex;
std::string g_spew;
// Puts channel and level before DMsg text, for example "[crypto:2]", so a test can check where a
// message was sent. Other kinds are appended as they come.
void CaptureSpew(SpewKind kind, const char* channel, int level, const char* text) {
  std::lock_guard<std::mutex> lock(g_spewMutex);
  if (kind == SpewKind::DMsg) g_spew += std::string("[") + channel + ":" + std::to_string(level) + "]";
  g_spew += text;
}

class PackedStoreIntegrity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous output function is kept so that TearDown can put it back; otherwise later tests
    // would go on writing into g_spew.
    m_oldSpew = SpewSetOutput(&CaptureSpew);
    std::lock_guard<std::mutex> lock(g_spewMutex);
    g_spew.clear();
  }
  void TearDown() override { SpewSetOutput(m_oldSpew); }
  // Returns a copy made under the lock, so the caller can search it without holding the mutex.
  static std::string Spew() {
    std::lock_guard<std::mutex> lock(g_spewMutex);
    return g_spew;
  }

  // A store "pak" in the temporary directory; signed with key when given.
  std::string WriteStore(const std::string& key, const std::map<std::string, std::string>& files = {}) {
    // An empty key gives an unsigned store. The default contents include a file of 1 MiB + 5
    // bytes, which reaches past one chunk. Failures use EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    CQpkWriter writer;
    std::string error;
    const std::map<std::string, std::string> contents =
        files.empty() ? std::map<std::string, std::string>{{"materials/a.qmt", "alpha"}, {"big.bin", PatternBytes(kMiB + 5)}}
                      : files;
    for (const auto& [name, data] : contents) EXPECT_TRUE(writer.AddData(name, data, &error)) << error;
    QpkWriterOptions options;
    options.signingKey = key;
    QpkWriteResult result;
    EXPECT_TRUE(writer.Write(m_dir / "pak", options, &result, &error)) << error;
    return result.directoryFile;
  }
  // Opens the store anew on each call, so changes made to the files since the last call are seen.
  // With an empty expectedKey no particular signer is demanded. If opening fails, the returned
  // value is only a placeholder, as the EXPECT has already failed the test.
  PackedStoreSignatureResult Verify(const std::string& expectedKey = {}) {
    CPackedStoreRefCount* store = OpenPackedStore((m_dir / "pak_dir.qpk").c_str(), &m_fs);
    EXPECT_NE(store, nullptr);
    if (!store) return SignatureNotPresent;
    const auto result = store->VerifySignature(reinterpret_cast<const uint8_t*>(expectedKey.data()),
                                               static_cast<int>(expectedKey.size()));
    store->Release();
    return result;
  }
  // Offset of the signature section of the directory file.
  size_t SignatureSectionAt() {
    // The signature section directly follows the signed bytes, so their size is also the section's
    // offset.
    const std::string bytes = ReadFile(m_dir / "pak_dir.qpk");
    CPackedStoreMemorySource source(bytes.data(), bytes.size());
    PackedStoreDirectory_t d;
    char error[600];
    EXPECT_TRUE(QpkParseDirectory(source, "pak", &d, error, sizeof(error))) << error;
    return d.signedSize;
  }
  // Overwrites bytes in place and keeps the file length, so offsets elsewhere in the file stay
  // valid. The ASSERT leaves only this helper; the calling test continues.
  void Patch(const std::string& file, size_t at, const std::string& bytes) {
    std::string data = ReadFile(file);
    ASSERT_LE(at + bytes.size(), data.size());
    data.replace(at, bytes.size(), bytes);
    WriteFile(file, data);
  }

  TempDir m_dir;
  CStdioBaseFileSystem m_fs;
  SpewOutputFunc_t m_oldSpew = nullptr;
};

TEST_F(PackedStoreIntegrity, SignedStoreVerifiesAndUnsignedHasNoSignature) {
  WriteStore(test_keys::SharedKeyPair().privateDer);
  EXPECT_EQ(Verify(), SignatureValid);
  EXPECT_EQ(Verify(test_keys::SharedKeyPair().publicDer), SignatureValid);
  WriteStore("");
  EXPECT_EQ(Verify(), SignatureNotPresent);
}

TEST_F(PackedStoreIntegrity, PemKeysSignLikeDerKeys) {
  WriteStore(test_keys::Pem(test_keys::SharedKeyPair().privateDer, "PRIVATE KEY"));
  EXPECT_EQ(Verify(test_keys::SharedKeyPair().publicDer), SignatureValid);
}

TEST_F(PackedStoreIntegrity, ChangedSignedBytesOrSignatureAreInvalid) {
  const std::string dir = WriteStore(test_keys::SharedKeyPair().privateDer);
  const size_t section = SignatureSectionAt();
  Patch(dir, section - 1, "\x5a");  // last byte of the whole-file hash section: signed
  EXPECT_EQ(Verify(), SignatureInvalid);

  WriteStore(test_keys::SharedKeyPair().privateDer);
  std::string data = ReadFile(dir);
  data.back() = static_cast<char>(data.back() ^ 1);  // last byte of the signature
  WriteFile(dir, data);
  EXPECT_EQ(Verify(), SignatureInvalid);
}

TEST_F(PackedStoreIntegrity, AnUnusableKeyGivesInvalidWithTheCryptoMessage) {
  const std::string dir = WriteStore(test_keys::SharedKeyPair().privateDer);
  const size_t section = SignatureSectionAt();
  const size_t keyLength = test_keys::SharedKeyPair().publicDer.size();
  // The key starts 4 bytes into the section. Those bytes stay untouched and the filler has the
  // key's exact length, so only the key itself becomes unusable.
  Patch(dir, section + 4, std::string(keyLength, '\x07'));
  EXPECT_EQ(Verify(), SignatureInvalid);
  const std::string spew = Spew();
  EXPECT_NE(spew.find("[crypto:2]CCrypto::RSASign: VerifyMessage threw exception "), std::string::npos) << spew;
}

TEST_F(PackedStoreIntegrity, AnotherExpectedKeyIsAMismatchWithoutReadingTheFile) {
  WriteStore(test_keys::SharedKeyPair(0).privateDer);
  const std::string other = test_keys::SharedKeyPair(1).publicDer;
  // Reset after the store is written, so the count covers just the two Verify calls. It must stay
  // 0: a wrong key is refused before the signed bytes are read.
  m_fs.wholeReads = 0;
  EXPECT_EQ(Verify(other), SignatureKeyMismatch);
  EXPECT_EQ(Verify(other.substr(0, other.size() - 1)), SignatureKeyMismatch);  // another length
  EXPECT_EQ(m_fs.wholeReads, 0);
}

TEST_F(PackedStoreIntegrity, SignedBytesThatCannotBeReadAreUnreadable) {
  const std::string dir = WriteStore(test_keys::SharedKeyPair().privateDer);
  CPackedStoreRefCount* store = OpenPackedStore(dir.c_str(), &m_fs);
  ASSERT_NE(store, nullptr);
  // The directory was already parsed when the store was opened, so the open store survives the
  // removal. Verification has to read the signed bytes from the file again, and that read fails.
  std::filesystem::remove(dir);
  EXPECT_EQ(store->VerifySignature(nullptr, 0), SignatureDataUnreadable);
  store->Release();
}

TEST_F(PackedStoreIntegrity, ResigningReplacesTheSignatureAndBadKeysAreRefused) {
  const std::string dir = WriteStore(test_keys::SharedKeyPair(0).privateDer);
  std::string error;
  // Signs the existing file in place. Afterwards the second key must match and the first must not,
  // which shows the old signature was replaced.
  ASSERT_TRUE(QpkSignDirectoryFile(dir, test_keys::SharedKeyPair(1).privateDer, &error)) << error;
  EXPECT_EQ(Verify(test_keys::SharedKeyPair(1).publicDer), SignatureValid);
  EXPECT_EQ(Verify(test_keys::SharedKeyPair(0).publicDer), SignatureKeyMismatch);

  EXPECT_FALSE(QpkSignDirectoryFile(dir, "not a key", &error));
  EXPECT_FALSE(error.empty());
  CQpkWriter writer;
  ASSERT_TRUE(writer.AddData("a.txt", "a", &error));
  QpkWriterOptions options;
  options.signingKey = test_keys::SharedKeyPair().publicDer;  // a public key cannot sign
  QpkWriteResult result;
  EXPECT_FALSE(writer.Write(m_dir / "other", options, &result, &error));
  // A refused key must not leave a directory file behind.
  EXPECT_FALSE(std::filesystem::exists(m_dir / "other_dir.qpk"));
}

TEST_F(PackedStoreIntegrity, AnArchiveOfExactlyTwoMiBHasThreeChunkRecords) {
  WriteStore("", {{"exact.bin", PatternBytes(2 * kMiB, 3)}});
  CPackedStoreRefCount* store = OpenPackedStore((m_dir / "pak_dir.qpk").c_str(), &m_fs);
  ASSERT_NE(store, nullptr);
  // Copied before HashAllArchives runs, so the table read from the store can be compared with the
  // recomputed one below.
  const std::vector<PackedStoreChunkHash_t> written = store->ChunkHashes();
  store->HashAllArchives();
  const std::vector<PackedStoreChunkHash_t> computed = store->ChunkHashes();
  ASSERT_EQ(computed.size(), 3u);
  const std::string bytes = PatternBytes(2 * kMiB, 3);
  // A length that is an exact multiple of 1 MiB ends with an empty record at the archive's end:
  // offsets 0, 1 MiB and 2 MiB with lengths 1 MiB, 1 MiB and 0. The last hash is therefore the MD5
  // of no data.
  const uint32_t offsets[] = {0, kMiB, 2 * kMiB}, lengths[] = {kMiB, kMiB, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(computed[i].archiveIndex, 0);
    EXPECT_EQ(computed[i].offset, offsets[i]);
    EXPECT_EQ(computed[i].length, lengths[i]);
    uint8_t md5[16];
    MD5_ProcessSingleBuffer(bytes.data() + offsets[i], lengths[i], md5);
    EXPECT_EQ(memcmp(md5, computed[i].md5, 16), 0) << i;
  }
  ASSERT_EQ(written.size(), 3u);  // the writer's table is the same
  EXPECT_EQ(memcmp(written.data(), computed.data(), 3 * sizeof(PackedStoreChunkHash_t)), 0);
  PackedStoreChunkHash_t found;
  // The empty last record can be looked up like the others; one chunk further there is no record.
  EXPECT_TRUE(store->FindChunkHash(0, 2 * kMiB, &found));
  EXPECT_EQ(found.length, 0u);
  EXPECT_FALSE(store->FindChunkHash(0, 3 * kMiB, &found));
  store->Release();
}

TEST_F(PackedStoreIntegrity, VerificationFindsAFlippedByteAtItsArchiveAndChunk) {
  std::map<std::string, std::string> files;
  // Each file gets its own seed.
  for (int i = 0; i < 4; ++i) files["f" + std::to_string(i) + ".bin"] = PatternBytes(2 * kMiB + 100, 10 + i);
  CQpkWriter writer;
  std::string error;
  for (const auto& [name, data] : files) ASSERT_TRUE(writer.AddData(name, data, &error));
  QpkWriterOptions options;
  // The limit equals the size of one file, so four files give four archives. Each has chunks of 1
  // MiB, 1 MiB and 100 bytes, which makes the 12 computed chunks checked below.
  options.maxArchiveSize = 2 * kMiB + 100;  // one file per archive
  options.signingKey = test_keys::SharedKeyPair().privateDer;
  QpkWriteResult result;
  ASSERT_TRUE(writer.Write(m_dir / "pak", options, &result, &error)) << error;
  ASSERT_EQ(result.archives.size(), 4u);

  const std::string publicPem = test_keys::Pem(test_keys::SharedKeyPair().publicDer, "PUBLIC KEY");
  QpkVerifyOptions verify;
  verify.expectedKey = publicPem;
  QpkVerifyReport report;
  ASSERT_TRUE(QpkVerifyStore(result.directoryFile, verify, &report, &error)) << error;
  EXPECT_TRUE(report.Passed(true));
  EXPECT_EQ(report.signature, SignatureValid);
  EXPECT_EQ(report.computedChunks, 12u);

  // Offset 1 MiB + 12345 is inside the second chunk of archive 3, so the single problem is
  // reported at that chunk's start, 1 MiB.
  Patch(result.archives[3], kMiB + 12345, "\xff");
  // The call still returns true for a damaged store. Its result tells whether the check could be
  // carried out; the damage itself is found in the report.
  ASSERT_TRUE(QpkVerifyStore(result.directoryFile, verify, &report, &error)) << error;
  EXPECT_FALSE(report.Passed(true));
  EXPECT_EQ(report.signature, SignatureValid);  // archives are not signed; their hashes are
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].archiveIndex, 3);
  EXPECT_EQ(report.problems[0].offset, kMiB);
  EXPECT_EQ(report.problems[0].what, "hash differs");

  // This key is passed as DER, while the one above was PEM; expectedKey takes both forms.
  verify.expectedKey = test_keys::SharedKeyPair(1).publicDer;
  ASSERT_TRUE(QpkVerifyStore(result.directoryFile, verify, &report, &error));
  EXPECT_EQ(report.signature, SignatureKeyMismatch);
}

}  // namespace
