// LoadFromFileSystem through the file system's own backend: plain and aligned
// (unbuffered) read buffers, UTF-16 files, empty and missing files, and parses on
// several threads at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "common/test_files.h"
#include "keyvalues_test_util.h"
#include "rung1/keyvalues.h"
#include "stdio/filesystem_stdio.h"

namespace {

using kv_test::DescribeChain;

// Loads key-values text through the shared file system object and compares the resulting tree,
// written out by DescribeChain, with an expected one. SetUp starts the file system and mounts a
// temporary directory as GAME, where the tests write their files; TearDown stops it and removes
// the directory. Since m_fs refers to one object for the whole process, whatever a test switches
// has to be undone before the next one starts. Load owns its tree and returns only the text and
// the result flag.
class LoadFromFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = test_files::MakeTempDir("qfsKeyValues");
    ASSERT_FALSE(m_dir.empty());
    m_fs.StartUp();
    m_fs.InsertSearchPath(m_dir.c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  void TearDown() override {
    // Undone here rather than in the test, so that the override does not outlast a test that stops
    // early.
    BackendResetUnbufferedIoSwitch();
    m_fs.Terminate();
    // The error_code form reports a failed removal without throwing.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string Load(const char* name, bool* loaded) {
    KeyValues* root = KeyValues::Create("root");
    *loaded = root->LoadFromFileSystem(&m_fs, name, "GAME");
    std::string text = DescribeChain(root);
    root->DeleteNode();
    return text;
  }
  CFileSystem_Stdio& m_fs = TheFileSystem();
  std::string m_dir;
};

// A text of exactly `size` bytes: one block of keys whose last value pads it out.
std::string TextOfSize(size_t size) {
  // Size 12 is the smallest possible: 3 bytes here, 6 for the pad key with its opening quote, 3
  // for the tail and no filler. Anything less would wrap the unsigned subtraction below.
  std::string text = "a {";
  // The margin of 40 leaves room for one more key as well as the 9 bytes of pad key and tail.
  for (int i = 0; text.size() + 40 < size; ++i) text += " k" + std::to_string(i) + " " + std::to_string(i);
  const std::string tail = "\" }";
  text += " pad \"";
  return text + std::string(size - text.size() - tail.size(), 'p') + tail;
}

TEST_F(LoadFromFileSystem, PlainAndAlignedBuffersReadTheWholeFile) {
  // Sizes at and just below 512, 1024 and 4096, where an aligned buffer has little or no room left
  // after the text.
  const size_t sizes[] = {12, 511, 512, 1022, 1023, 1024, 4095, 4096, 70000};
  for (bool unbuffered : {false, true}) {
    BackendOverrideUnbufferedIoSwitch(unbuffered);
    for (size_t size : sizes) {
      const std::string name = "sized" + std::to_string(size) + ".txt";
      const std::string text = TextOfSize(size);
      test_files::WriteFile(m_dir + "/" + name, text);
      bool loaded = false;
      const std::string tree = Load(name.c_str(), &loaded);
      EXPECT_TRUE(loaded) << size << " unbuffered " << unbuffered;
      KeyValues* expected = KeyValues::Create("root");
      // The same text parsed straight from memory is the reference, so a difference can only come
      // from reading the file.
      expected->ParseText(name.c_str(), text.c_str(), nullptr, nullptr);
      // Compared as a bool so that a failure does not print two texts of up to 70000 characters.
      EXPECT_TRUE(tree == DescribeChain(expected)) << size << " unbuffered " << unbuffered;
      expected->DeleteNode();
    }
  }
}

TEST_F(LoadFromFileSystem, Utf16EmptyAndMissingFiles) {
  // The little-endian UTF-16 byte order mark; each ASCII character then becomes its own byte
  // followed by a zero byte.
  std::string wide = "\xff\xfe";
  for (char c : std::string("w { k \"v\" }")) {
    wide += c;
    wide += '\0';
  }
  test_files::WriteFile(m_dir + "/wide.txt", wide);
  test_files::WriteFile(m_dir + "/odd.txt", wide + "x");  // a cut last unit
  test_files::WriteFile(m_dir + "/empty.txt", "");
  bool loaded = false;
  EXPECT_EQ(Load("wide.txt", &loaded), R"(w{k:s"v"})");
  EXPECT_TRUE(loaded);
  EXPECT_EQ(Load("odd.txt", &loaded), R"(w{k:s"v"})");
  EXPECT_TRUE(loaded);
  // An empty file counts as loaded and a missing one does not, though both leave the root as it
  // was.
  EXPECT_EQ(Load("empty.txt", &loaded), "root{}");
  EXPECT_TRUE(loaded);
  EXPECT_EQ(Load("missing.txt", &loaded), "root{}");
  EXPECT_FALSE(loaded);
  KeyValues* root = KeyValues::Create("root");
  EXPECT_FALSE(root->LoadFromFileSystem(nullptr, "wide.txt", "GAME"));
  root->DeleteNode();
}

TEST_F(LoadFromFileSystem, ThreadedParsesKeepTheirOwnState) {
  test_files::WriteFile(m_dir + "/inc.txt", "inc { x 1 }");
  // The keys of the included file come after main's own, hence "; inc{x:i1}" at the end of the
  // expected text.
  test_files::WriteFile(m_dir + "/main.txt", "#include \"inc.txt\"\nmain { a { b 2 } c \"d\" }");
  test_files::WriteFile(m_dir + "/broken.txt", "broken { a }");
  kv_test::WarningCapture quiet;  // the broken file's errors, from every thread
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the size never changes, so no lock is needed; the
  // values are read after the joins.
  std::vector<int> good(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        KeyValues* root = KeyValues::Create("root");
        // Spreads broken files over the threads: at i = 0 threads 0 and 3 parse the broken one
        // while the others parse the good one.
        const bool broken = (i + t) % 3 == 0;
        root->LoadFromFileSystem(&m_fs, broken ? "broken.txt" : "main.txt", "GAME");
        const std::string tree = DescribeChain(root);
        if (tree == (broken ? "broken{a{}}" : "main{a{b:i2} c:s\"d\"} ; inc{x:i1}")) ++good[static_cast<size_t>(t)];
        root->DeleteNode();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int n : good) EXPECT_EQ(n, 200);
  // The key path in the message must be just "broken, ", without keys from a parse on another
  // thread.
  EXPECT_NE(quiet.Taken().find("KeyValues Error: RecursiveLoadFromBuffer:  got } in key in file broken.txt\nbroken, \n"),
            std::string::npos);
}

}  // namespace
