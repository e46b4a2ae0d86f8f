// The whitelist through the module's interface: tracking mode, trust of signed
// packed stores, refusal of protected files from untrusted search paths, the
// reload list, and the stored values.
#include <unistd.h>

#include "trust_test_util.h"

namespace {

// Checks which copy of a file the module serves while a whitelist is registered, and which files
// it then lists for reloading. Files come from a loose directory mounted by AddLoose and from a
// packed store mounted by AddStore; both join the tail of the GAME path, so the order of these
// calls is the search order. The whitelist pairs protected names with the public key that makes a
// store trusted, and a later RegisterWhitelist call with a list pointer hands out the files in
// question. Key and PrivateKey return the two halves of the same numbered pair.
const std::string& Key(int which = 0) { return test_keys::SharedKeyPair(which).publicDer; }
const std::string& PrivateKey(int which = 0) { return test_keys::SharedKeyPair(which).privateDer; }

class WhitelistTest : public TrustHost {
 protected:
  // Only writes the loose files; nothing is mounted until a test calls AddLoose or AddStore, so
  // each test picks its own sources and their order.
  void SetUp() override {
    TrustHost::SetUp();
    WriteFile("loose/materials/a.qmt", "loose a");
    WriteFile("loose/materials/b.qmt", "loose b");
  }
  void AddLoose() { m_fs->InsertSearchPath(Path("loose").c_str(), "GAME", PATH_ADD_TO_TAIL); }
  // An empty signingKey stands for an unsigned store. The store holds only a.qmt, so b.qmt can
  // come from nowhere but the loose directory.
  void AddStore(const std::string& signingKey) {
    const std::string dir = WriteStore("store/pak", {{"materials/a.qmt", "packed a"}}, signingKey);
    m_fs->InsertSearchPath(dir.c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  TestWhitelist m_whitelist{{"materials\\a.qmt"}, {Key()}};
};

// Turns the fatal text into an exit code that the parent process can check: 42 for exactly this
// message, 43 for another one.
[[noreturn]] void ExitWithFatalText(const char* text) {
  _exit(std::string(text) == "CBaseFileSystem::EnableWhitelistFileTracking called more than once." ? 42 : 43);
}

// The block runs in a child process, so its handler and tracking state do not reach other tests.
// Exit code 44 would mean that the second call returned.
TEST_F(WhitelistTest, ASecondTrackingStartIsFatalEvenAfterDisabling) {
  EXPECT_EXIT(
      {
        SetFatalErrorHandler(&ExitWithFatalText);
        m_fs->EnableWhitelistFileTracking(false, false, false);
        m_fs->EnableWhitelistFileTracking(true, false, false);
        _exit(44);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(WhitelistTest, ARefusedLooseCopyIsServedFromTheTrustedStoreAndListedOnce) {
  AddLoose();
  AddStore(PrivateKey());
  m_fs->RegisterWhitelist(&m_whitelist, nullptr);
  EXPECT_EQ(m_whitelist.references, 1);
  EXPECT_EQ(ReadName("materials/a.qmt"), "packed a");
  EXPECT_EQ(ReadName("materials/b.qmt"), "loose b");  // not protected: the first copy

  IFileList* list = nullptr;
  // Registering the same object again still ends with one reference, as the count below shows, so
  // the old hold is dropped when the new one is taken.
  m_fs->RegisterWhitelist(&m_whitelist, &list);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->IsFileInList("materials\\a.qmt"));
  EXPECT_TRUE(list->IsFileInList("Materials/A.QMT"));
  EXPECT_FALSE(list->IsFileInList("materials\\b.qmt"));
  list->Release();

  // The mark was cleared, and the copy in use came from a trusted store.
  m_fs->RegisterWhitelist(&m_whitelist, &list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(m_whitelist.references, 1);
  m_fs->RegisterWhitelist(nullptr, nullptr);
  EXPECT_EQ(m_whitelist.references, 0);
}

TEST_F(WhitelistTest, StoresAreTrustedOnlyWhenSignedWithATrustedKey) {
  struct Case {
    const char* what;
    std::string signingKey;
    bool served;
  };
  const Case cases[] = {{"trusted key", PrivateKey(0), true},
                        {"another key", PrivateKey(1), false},
                        {"unsigned", "", false}};
  for (const Case& c : cases) {
    // Each case writes its store to the same place, so the previous one is unmounted first.
    m_fs->ClearSearchPaths();
    AddStore(c.signingKey);
    m_fs->RegisterWhitelist(&m_whitelist, nullptr);
    EXPECT_EQ(ReadName("materials/a.qmt") == "packed a", c.served) << c.what;
    EXPECT_EQ(m_fs->FileExists("materials/a.qmt", "GAME"), c.served) << c.what;
  }
  m_fs->RegisterWhitelist(nullptr, nullptr);  // without a whitelist nothing is refused
  // The store still mounted here is the unsigned one of the last case, which was refused a moment
  // ago.
  EXPECT_EQ(ReadName("materials/a.qmt"), "packed a");
}

TEST_F(WhitelistTest, WithOnlyTheLooseCopyTheOpenFails) {
  AddLoose();
  m_fs->RegisterWhitelist(&m_whitelist, nullptr);
  EXPECT_EQ(m_fs->Open("materials/a.qmt", "rb", "GAME"), nullptr);
  EXPECT_FALSE(m_fs->FileExists("materials/a.qmt", "GAME"));
  EXPECT_EQ(ReadName("materials/b.qmt"), "loose b");
}

TEST_F(WhitelistTest, RemovingTheWhitelistListsOnlyRefusedFiles) {
  AddLoose();
  m_fs->RegisterWhitelist(&m_whitelist, nullptr);
  // The refused read matters: it is what puts a.qmt on the list below, while b.qmt is served and
  // stays off it.
  EXPECT_EQ(ReadName("materials/a.qmt"), "<none>");
  EXPECT_EQ(ReadName("materials/b.qmt"), "loose b");
  IFileList* list = nullptr;
  m_fs->RegisterWhitelist(nullptr, &list);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->IsFileInList("materials/a.qmt"));
  EXPECT_FALSE(list->IsFileInList("materials/b.qmt"));
  list->Release();
}

TEST_F(WhitelistTest, AFileThatBecomesProtectedIsListedUntilItsSourceIsForgotten) {
  AddLoose();
  // Read with no whitelist registered, so the module must remember the loose source for the later,
  // stricter list to be checked against it.
  EXPECT_EQ(ReadName("materials/b.qmt"), "loose b");
  TestWhitelist stricter({"materials\\a.qmt", "materials\\b.qmt"}, {Key()});
  IFileList* list = nullptr;
  m_fs->RegisterWhitelist(&stricter, &list);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->IsFileInList("materials\\b.qmt"));
  list->Release();

  // Case differs from the read above in both the name and the path ID, and the record must still
  // be found.
  m_fs->ForgetFileSource("Materials/B.qmt", "game");
  m_fs->RegisterWhitelist(&stricter, &list);
  EXPECT_EQ(list, nullptr);
  // Ends the module's hold on stricter, a local that is destroyed when the test body returns.
  m_fs->RegisterWhitelist(nullptr, nullptr);
}

TEST_F(WhitelistTest, StoredValuesAndTheIgnoredCallAnswerAsSet) {
  EXPECT_EQ(m_fs->GetStoredValue(), 0);
  m_fs->SetStoredValue(-17);
  m_fs->SetStoredOption(5);
  m_fs->IgnoredTrackingCall(nullptr, nullptr, nullptr);
  EXPECT_EQ(m_fs->GetStoredValue(), -17);
}

}  // namespace
