// Text-mode reads agree between loose files and zip entries: CR LF reads as LF,
// a lone CR stays, binary mode keeps every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stdio/filesystem_stdio.h"
#include "zip_test_util.h"

using namespace zip_test;

namespace {

struct TextCase {
  const char* what;
  std::string bytes;
  std::vector<std::string> textLines;  // ReadLine in text mode
  std::string text;                    // Read of the whole file in text mode (loose files)
};

const std::vector<TextCase>& Cases() {
  static const std::vector<TextCase> cases = {
      {"CR LF", "ab\r\ncd", {"ab\n", "cd"}, "ab\ncd"},
      {"lone CR", "a\rb\n", {"a\rb\n"}, "a\rb\n"},
      {"lone LF", "a\nb\n", {"a\n", "b\n"}, "a\nb\n"},
      {"trailing CR", "ab\r", {"ab\r"}, "ab\r"},
      {"CR before CR LF", "\r\r\nz", {"\r\n", "z"}, "\r\nz"},
      {"empty lines", "x\r\n\r\ny", {"x\n", "\n", "y"}, "x\n\ny"},
      {"NUL ends a line", std::string("a\0b\r\n", 5), {"a\n", "b\n"}, std::string("a\0b\n", 4)},
  };
  return cases;
}

class TextMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ZipLayout layout;
    for (size_t i = 0; i < Cases().size(); ++i) {
      const std::string name = "case" + std::to_string(i) + ".txt";
      m_dir.Write("loose/" + name, Cases()[i].bytes);
      layout.entries.push_back(Entry(name, Cases()[i].bytes));
    }
    m_dir.Write("packed/zip0.zip", BuildZip(layout));
    m_fs.StartUp();
    m_fs.InsertSearchPath(m_dir.File("loose").c_str(), "LOOSE", PATH_ADD_TO_TAIL);
    m_fs.InsertSearchPath(m_dir.File("packed").c_str(), "PACKED", PATH_ADD_TO_TAIL);
  }
  void TearDown() override { m_fs.Terminate(); }

  std::vector<std::string> Lines(const std::string& name, const char* mode, const char* pathId, int maxChars = 64) {
    std::vector<std::string> lines;
    FsFileHandle_t file = m_fs.Open(name.c_str(), mode, pathId);
    if (!file) return {"<missing>"};
    char line[64];
    while (m_fs.ReadLine(line, maxChars, file)) lines.emplace_back(line);
    m_fs.Close(file);
    return lines;
  }

  TempDir m_dir;
  CFileSystem_Stdio& m_fs = TheFileSystem();
};

TEST_F(TextMode, LinesReadAlikeFromLooseFilesAndZipEntries) {
  for (size_t i = 0; i < Cases().size(); ++i) {
    const TextCase& c = Cases()[i];
    const std::string name = "case" + std::to_string(i) + ".txt";
    for (const char* pathId : {"LOOSE", "PACKED"}) {
      for (const char* mode : {"rt", "r"}) {
        EXPECT_EQ(Lines(name, mode, pathId), c.textLines) << c.what << ", " << pathId << ", " << mode;
      }
    }
  }
}

TEST_F(TextMode, BinaryModeKeepsEveryByte) {
  const std::vector<std::string> expected = {"ab\r\n", "cd"};
  EXPECT_EQ(Lines("case0.txt", "rb", "LOOSE"), expected);
  EXPECT_EQ(Lines("case0.txt", "rb", "PACKED"), expected);
  EXPECT_EQ(Lines("case3.txt", "rb", "PACKED"), std::vector<std::string>{"ab\r"});
}

// A line cut by the maximum between CR and LF still reads the pair as one LF.
TEST_F(TextMode, APairCutByTheMaximumStaysOnePair) {
  EXPECT_EQ(Lines("case0.txt", "rt", "LOOSE", 3), (std::vector<std::string>{"ab", "\n", "cd"}));
  EXPECT_EQ(Lines("case0.txt", "rt", "PACKED", 3), (std::vector<std::string>{"ab", "\n", "cd"}));
  EXPECT_EQ(Lines("case1.txt", "rt", "LOOSE", 3), (std::vector<std::string>{"a\r", "b\n"}));
  EXPECT_EQ(Lines("case1.txt", "rt", "PACKED", 3), (std::vector<std::string>{"a\r", "b\n"}));
}

// Loose text files translate every read, not only line reads; writes are never
// translated.
TEST_F(TextMode, LooseTextReadsTranslateAndWritesDoNot) {
  for (size_t i = 0; i < Cases().size(); ++i) {
    const TextCase& c = Cases()[i];
    FsFileHandle_t file = m_fs.Open(("case" + std::to_string(i) + ".txt").c_str(), "rt", "LOOSE");
    ASSERT_NE(file, nullptr) << c.what;
    // One byte at a time and in one read give the same text.
    std::string bytewise;
    char ch;
    while (m_fs.Read(&ch, 1, file) == 1) bytewise += ch;
    m_fs.Seek(file, 0, FILESYSTEM_SEEK_HEAD);
    char whole[64];
    const int n = m_fs.Read(whole, sizeof(whole), file);
    m_fs.Close(file);
    EXPECT_EQ(bytewise, c.text) << c.what;
    EXPECT_EQ(std::string(whole, static_cast<size_t>(n > 0 ? n : 0)), c.text) << c.what;
  }
  FsFileHandle_t file = m_fs.Open("written.txt", "wt", "LOOSE");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(m_fs.Write("a\nb\r\n", 5, file), 5);
  m_fs.Close(file);
  EXPECT_EQ(ReadFile(m_dir.File("loose/written.txt")), "a\nb\r\n");
}

}  // namespace
