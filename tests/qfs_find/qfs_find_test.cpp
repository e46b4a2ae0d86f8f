// qfs find, ls DIR and stat over directories and a packed store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/test_files.h"
#include "qpkwriter.h"

namespace {

// Runs the qfs tool over three search paths that hold overlapping names, and compares what find,
// ls and stat print. SetUp builds two directories and a packed store, then puts them into m_paths
// in the order mod, store, base. Qfs places that string before each command, so the expected
// results depend on this order: the first path that has a name provides it.
struct ToolRun {
  int code;
  std::string out;
};

class QfsFindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = test_files::MakeTempDir("qfsfind");
    ASSERT_FALSE(m_root.empty());
    test_files::WriteFile(m_root + "/mod/materials/Brick.qmt", "mod brick");
    // Differs from mod's Brick.qmt only in case. The two count as one name, and mod's spelling is
    // the one printed because mod is searched first.
    test_files::WriteFile(m_root + "/base/materials/brick.qmt", "base brick");
    test_files::WriteFile(m_root + "/base/materials/stone.qmt", "stone");
    test_files::WriteFile(m_root + "/base/materials/notes.txt", "notes");
    CQpkWriter writer;
    std::string error;
    ASSERT_TRUE(writer.AddData("materials/packed.qmt", "packed", &error));
    // Also present in base, but with other contents: 12 bytes here against 5 there, so a listed
    // size shows which copy was chosen.
    ASSERT_TRUE(writer.AddData("materials/stone.qmt", "packed stone", &error));
    ASSERT_TRUE(writer.AddData("materials/sub/inner.qmt", "inner", &error));
    QpkWriteResult result;
    ASSERT_TRUE(writer.Write(m_root + "/pak01", QpkWriterOptions{}, &result, &error)) << error;
    // The spaces at both ends matter, since Qfs joins the tool path, this string and the arguments
    // without adding separators.
    m_paths = " --path GAME=" + m_root + "/mod --path GAME=" + m_root + "/pak01_dir.qpk --path GAME=" + m_root +
              "/base ";
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
  // Drops stderr, so the exact comparisons see only standard output. The code is -1 if the pipe
  // cannot be opened or the tool does not exit normally.
  ToolRun Qfs(const std::string& args) {
    const std::string command = std::string(QFS_TOOL_PATH) + m_paths + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ToolRun run{-1, ""};
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
  std::string m_root;
  std::string m_paths;
};

TEST_F(QfsFindTest, FindMergesTheSearchPathsAndReportsEachNameOnce) {
  const ToolRun run = Qfs("find 'materials/*.qmt'");
  EXPECT_EQ(run.code, 0);
  // The directory first, then the store (files, then its subdirectory), then the
  // rest of base; each name once, as its first provider spells it.
  EXPECT_EQ(run.out, "materials/Brick.qmt\nmaterials/packed.qmt\nmaterials/stone.qmt\n");
  const ToolRun all = Qfs("find 'materials/*'");
  EXPECT_EQ(all.out, "materials/Brick.qmt\nmaterials/packed.qmt\nmaterials/stone.qmt\nmaterials/sub/\nmaterials/notes.txt\n");
  // A pattern without matches gives 1, while a missing pattern gives 2.
  EXPECT_EQ(Qfs("find 'materials/*.none'").code, 1);
  EXPECT_EQ(Qfs("find").code, 2);
}

TEST_F(QfsFindTest, WhereNamesTheProvidingCopy) {
  const ToolRun run = Qfs("find 'materials/*.qmt' --where");
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("materials/Brick.qmt"), std::string::npos);
  EXPECT_NE(run.out.find("/mod/materials/"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("pak01.qpk/materials/stone.qmt"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("/base/materials/stone.qmt"), std::string::npos) << run.out;  // shadowed by the store
}

TEST_F(QfsFindTest, LsOfADirectoryListsItAcrossTheSearchPaths) {
  const ToolRun run = Qfs("ls materials");
  EXPECT_EQ(run.code, 0);
  // Sizes are right-aligned in ten columns and come from the providing copy: 9 is "mod brick" and
  // 12 is "packed stone". Unlike find, the files are in name order here, with the subdirectory
  // last.
  EXPECT_EQ(run.out, "         9  Brick.qmt\n         5  notes.txt\n         6  packed.qmt\n        12  stone.qmt\n"
                     "       dir  sub/\n");
  EXPECT_EQ(Qfs("ls nothing").code, 1);
  // A packed store given by name is still listed as a store.
  const ToolRun store = Qfs("ls " + m_root + "/pak01");
  EXPECT_EQ(store.code, 0);
  EXPECT_NE(store.out.find("materials/sub/inner.qmt"), std::string::npos);
}

TEST_F(QfsFindTest, StatPrintsAFormattedTime) {
  struct stat st;
  // The expected text is built from the file's own modification time in local time, so the test
  // does not depend on when it runs. Only base holds notes.txt, which leaves no doubt about the
  // copy stat describes.
  ASSERT_EQ(stat((m_root + "/base/materials/notes.txt").c_str(), &st), 0);
  struct tm local;
  char text[64];
  ASSERT_NE(localtime_r(&st.st_mtime, &local), nullptr);
  ASSERT_GT(strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local), 0u);
  const ToolRun run = Qfs("stat materials/notes.txt");
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find(std::string("modified: ") + text + "\n"), std::string::npos) << run.out;
}

}  // namespace
