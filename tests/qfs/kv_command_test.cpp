// `qfs kv`: a key-values file parsed through the search paths and printed as a
// tree, run as a person runs the tool.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/test_files.h"

namespace {

// Writes three small scripts into a temporary tree, runs the tool on them through the shell and
// compares its exit code, standard output and standard error exactly. Run leaves the captured text
// in m_out and m_err, and the next Run overwrites both, so a test must check them before it runs
// the tool again.
class QfsKvCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = test_files::MakeTempDir("qfs_kv");
    ASSERT_FALSE(m_dir.empty());
    // This one file covers an include, nested keys, four value types and a conditional. The
    // include is found beside the including file, in scripts/.
    test_files::WriteFile(m_dir + "/game/scripts/surfaces.txt",
                          "#base \"base.txt\"\n"
                          "surfaces { brick { friction 0.8 sound \"impact/brick\" } "
                          "id 0x00000000000000ff hidden [$X360] { x 1 } }\n");
    test_files::WriteFile(m_dir + "/game/scripts/base.txt", "surfaces { density 2000 }\n");
    test_files::WriteFile(m_dir + "/game/scripts/broken.txt", "broken { a 1 b }\n");
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // Runs qfs with GAME=<tree>/game and the arguments; returns the exit code.
  int Run(const std::string& args) {
    // The shell splits the arguments at spaces, so args can hold several words, and neither it nor
    // the directory is quoted. Each redirection truncates its file, so no output survives from an
    // earlier run.
    const std::string command = std::string(QFS_TOOL_PATH) + " --path GAME=" + m_dir + "/game " + args + " >" +
                                m_dir + "/out.txt 2>" + m_dir + "/err.txt";
    const int status = std::system(command.c_str());
    m_out = test_files::ReadFile(m_dir + "/out.txt");
    m_err = test_files::ReadFile(m_dir + "/err.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string m_dir, m_out, m_err;
};

// The density key of base.txt is merged into the surfaces section after its own keys, and the
// section marked [$X360] is left out.
TEST_F(QfsKvCommand, PrintsTheTreeWithValueTypes) {
  EXPECT_EQ(Run("kv scripts/surfaces.txt"), 0) << m_err;
  EXPECT_EQ(m_out,
            "surfaces {\n"
            "  brick {\n"
            "    friction: float 0.8\n"
            "    sound: string \"impact/brick\"\n"
            "  }\n"
            "  id: uint64 0x00000000000000ff\n"
            "  density: int 2000\n"
            "}\n");
  EXPECT_EQ(m_err, "");
}

// A parse error goes to standard error but leaves the exit code at 0, and b, which has no value
// before the closing brace, prints as an empty section. A missing file gives 1 and a missing name
// gives 2.
TEST_F(QfsKvCommand, ReportsErrorsAndMissingFiles) {
  EXPECT_EQ(Run("kv scripts/broken.txt"), 0);
  EXPECT_EQ(m_out, "broken {\n  a: int 1\n  b {\n  }\n}\n");
  EXPECT_EQ(m_err, "KeyValues Error: RecursiveLoadFromBuffer:  got } in key in file scripts/broken.txt\nbroken, \n");

  EXPECT_EQ(Run("kv scripts/missing.txt"), 1);
  EXPECT_EQ(m_out, "");
  EXPECT_EQ(m_err, "qfs kv: scripts/missing.txt: not found or not readable\n");
  EXPECT_EQ(Run("kv"), 2);
  EXPECT_EQ(m_err, "qfs kv: expected NAME [PATHID]\n");
}

}  // namespace
