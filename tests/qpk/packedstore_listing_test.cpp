// Listings of a store: the directory index and wildcard matching one level deep.
#include <gtest/gtest.h>

#include "qpk_test_util.h"
#include "qpkwriter.h"
#include "rung1/strtools.h"

using namespace qpk_test;

namespace {

class PackedStoreListing : public ::testing::Test {
 protected:
  void SetUp() override {
    CQpkWriter writer;
    std::string error;
    for (const char* name : {"materials/brick", "materials/brick.qmt", "materials/brick.qmtx", "materials/brickwall.qmt",
                             "materials/stone.vmt", "materials/sub/a.qmt", "materials/sub.x/b.qmt",
                             "materials/deeper/more/c.qmt", "other/x.txt", "readme.txt", "root.qmt"})
      ASSERT_TRUE(writer.AddData(name, name, &error)) << error;
    QpkWriteResult result;
    ASSERT_TRUE(writer.Write(m_dir / "pak", QpkWriterOptions(), &result, &error)) << error;
    m_store = std::make_unique<CPackedStore>((m_dir / "pak").c_str(), &m_fs);
  }

  struct Listed {
    std::vector<std::string> dirs, files;
  };
  Listed List(const char* wildcard, bool sort = true) {
    NameList dirs, files;
    const int n = m_store->ListMatching(wildcard, dirs.names, files.names, sort);
    EXPECT_EQ(n, static_cast<int>(dirs.names.size()));
    return {dirs.Strings(), files.Strings()};
  }

  TempDir m_dir;
  CStdioBaseFileSystem m_fs;
  std::unique_ptr<CPackedStore> m_store;
};

using Strings = std::vector<std::string>;

TEST_F(PackedStoreListing, EverythingInIndexOrder) {
  NameList dirs, files;
  EXPECT_EQ(m_store->ListEverything(dirs.names, files.names, false), 7);
  // "materials" is interrupted by its subdirectories in byte order, so it appears
  // once before and once after materials/deeper/more.
  EXPECT_EQ(dirs.Strings(),
            (Strings{"materials", "materials/deeper/more", "materials", "materials/sub.x", "materials/sub", "other", ""}));
  EXPECT_EQ(files.Strings(), (Strings{"brick", "brick.qmt", "brick.qmtx", "brickwall.qmt", "c.qmt", "stone.vmt", "b.qmt",
                                      "a.qmt", "x.txt", "readme.txt", "root.qmt"}));
  // Later listings append to what the caller already holds.
  EXPECT_EQ(m_store->ListEverything(dirs.names, files.names, true), 14);
  EXPECT_EQ(files.names.size(), 22u);
}

TEST_F(PackedStoreListing, WildcardsOneLevelDeep) {
  struct Case {
    const char* wildcard;
    Strings dirs, files;
  };
  const Case cases[] = {
      {"materials/*",
       {"materials/deeper", "materials/sub"},
       {"brick", "brick.qmt", "brick.qmtx", "brickwall.qmt", "stone.vmt"}},
      {"materials/*.qmt", {}, {"brick.qmt", "brick.qmtx", "brickwall.qmt"}},
      {"materials/*.*",
       {"materials/deeper", "materials/sub", "materials/sub.x"},
       {"brick", "brick.qmt", "brick.qmtx", "brickwall.qmt", "stone.vmt"}},
      {"materials/*.x", {"materials/sub.x"}, {}},
      {"materials/*.q*", {}, {"brick.qmt", "brick.qmtx", "brickwall.qmt"}},
      {"MATERIALS\\*.QMT", {}, {"brick.qmt", "brick.qmtx", "brickwall.qmt"}},
      {"materials/brick*", {}, {"brick", "brick.qmt", "brick.qmtx", "brickwall.qmt"}},
      {"materials/s*", {"materials/sub"}, {"stone.vmt"}},
      {"materials/deeper/*", {"materials/deeper/more"}, {}},
      {"materials/deeper/more/*.qmt", {}, {"c.qmt"}},
      // Without '*' the wildcard names one file or directory exactly.
      {"materials/brick.qmt", {}, {"brick.qmt"}},
      {"materials/brick", {}, {"brick"}},
      {"materials/sub", {"materials/sub"}, {}},
      {"materials/sub.x", {"materials/sub.x"}, {}},
      {"materials/bric", {}, {}},
      // No directory part: the root's files and the top-level directories.
      {"*", {"materials", "other"}, {"readme.txt", "root.qmt"}},
      {"*.qmt", {}, {"root.qmt"}},
      {"nothing/*", {}, {}},
  };
  for (const Case& c : cases) {
    const Listed got = List(c.wildcard);
    EXPECT_EQ(got.dirs, c.dirs) << c.wildcard;
    EXPECT_EQ(got.files, c.files) << c.wildcard;
  }
}

TEST_F(PackedStoreListing, UnsortedKeepsIndexOrder) {
  const Listed got = List("materials/*.*", false);
  EXPECT_EQ(got.dirs, (Strings{"materials/deeper", "materials/sub.x", "materials/sub"}));
}

TEST_F(PackedStoreListing, NamesThatBeginAListedStringAreLeftOut) {
  // A file is not appended when a string already in the list begins with it,
  // including strings the caller put there.
  NameList dirs, files;
  files.names.push_back(Q_DuplicateString("brick.qmt.old"));
  m_store->ListMatching("materials/*", dirs.names, files.names, false);
  EXPECT_EQ(files.Strings(), (Strings{"brick.qmt.old", "brick.qmtx", "brickwall.qmt", "stone.vmt"}));
  // Listing the same directory again adds nothing new.
  m_store->ListMatching("materials/*", dirs.names, files.names, false);
  EXPECT_EQ(files.names.size(), 4u);
}

}  // namespace
