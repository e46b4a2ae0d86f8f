// Lifetimes and limits on one thread: an open file keeps what it reads from alive
// after its search path goes away or the file system terminates; zip names are
// told apart however many zips are mounted.
#include <string>

#include "module_host.h"
#include "mounted_content.h"

namespace {

using namespace mounted_content;

class LifetimeTest : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    m_content = std::make_unique<CMountedContent>(m_root);
    ASSERT_TRUE(m_content->StoreWritten());
  }
  std::unique_ptr<CMountedContent> m_content;
};

TEST_F(LifetimeTest, OpenFilesOutliveTheirSearchPathsAndTermination) {
  struct Case {
    Kind kind;
    bool terminate;  // else the kind's search path is dropped
  };
  const Case cases[] = {{kLoose, false}, {kZipped, false}, {kMap, false}, {kStored, false},
                        {kLoose, true},  {kZipped, true},  {kMap, true},  {kStored, true}};
  for (const Case& c : cases) {
    const std::string what = NameOf(c.kind, 0) + (c.terminate ? " across Terminate" : " across its drop");
    m_content->MountAll(m_fs);
    // The largest file of the kind spans several reads (and the store's blocks).
    const int file = kFilesPerKind - 1;
    FsFileHandle_t handle = m_fs->Open(NameOf(c.kind, file).c_str(), "rb", 0, nullptr, nullptr);
    ASSERT_NE(handle, nullptr) << what;
    std::string got(1000, '\0');
    ASSERT_EQ(m_fs->Read(got.data(), 1000, handle), 1000) << what;

    if (c.terminate) {
      m_fs->Terminate();
    } else {  // gone for new opens
      m_content->Unmount(m_fs, c.kind);
      EXPECT_EQ(m_fs->Open(NameOf(c.kind, 1).c_str(), "rb", 0, nullptr, nullptr), nullptr) << what;
    }
    got += ReadRest(m_fs, handle, 65536);
    EXPECT_TRUE(got == DataOf(c.kind, file)) << what << ": " << got.size() << " bytes";
    m_fs->Seek(handle, 10, FILESYSTEM_SEEK_HEAD);
    EXPECT_EQ(m_fs->Tell(handle), 10u) << what;
    m_fs->Close(handle);

    if (c.terminate) {
      ASSERT_EQ(m_fs->StartUp(), 1);
    }
    m_fs->ClearSearchPaths();
  }
}

// The name hash is h * 33 + c: "1~" and "2]" (49 * 33 + 126 = 50 * 33 + 93) give
// the same hash, so names that differ only there collide. Entries must then be
// told apart by their names, also after a zip of 65,535 entries is mounted.
TEST_F(LifetimeTest, NamesWithTheSameHashStayApartAfterAZipOfEveryEntryItMayHold) {
  zip_test::ZipLayout big;
  for (int i = 0; i < 65535; ++i) big.entries.push_back(zip_test::Entry("big/e" + std::to_string(i) + ".txt", "x"));
  WriteFile("big.zip", zip_test::BuildZip(big));
  ASSERT_TRUE(m_fs->MountZipFile(Path("big.zip").c_str(), "GAME"));

  zip_test::ZipLayout colliding;
  colliding.entries = {zip_test::Entry("pair/x1~.txt", "first"), zip_test::Entry("pair/x2].txt", "second")};
  WriteFile("pair.zip", zip_test::BuildZip(colliding));
  ASSERT_TRUE(m_fs->MountZipFile(Path("pair.zip").c_str(), "GAME"));

  for (const auto& [name, data] : {std::pair<std::string, std::string>{"pair/x1~.txt", "first"},
                                   {"pair/X2].TXT", "second"},
                                   {"big/e65534.txt", "x"}}) {
    FsFileHandle_t file = m_fs->Open(name.c_str(), "rb", "GAME");
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(ReadRest(m_fs, file, 100), data) << name;
    m_fs->Close(file);
  }
  EXPECT_EQ(m_fs->Open("pair/x3<.txt", "rb", "GAME"), nullptr);  // the same hash (51 * 33 + 60), not in the zip
  // Mounting zips leaves the host's file-name table alone.
  EXPECT_NE(m_fs->AddFileNameHandle("materials/after_the_big_zip.qmt"), 0u);
}

}  // namespace
