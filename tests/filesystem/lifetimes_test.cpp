// Lifetimes on one thread: an open file keeps what it reads from alive after its
// search path goes away or the file system terminates.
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

}  // namespace
