/*
 * Checks a table that turns file names into handles and back. A name is normalised and split into
 * a directory and a file part, each part is looked up in one shared list of entries, and the two
 * entry numbers form the handle. Adding stores unknown parts, finding gives 0 for them, and String
 * joins the parts again from a handle. Several tests rely on a fresh table numbering its entries
 * from 0 in the order of adding, directory before file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rung0/dbg.h"
#include "rung1/filenamehandletable.h"

namespace {

std::string ToString(CFileNameHandleTable& table, FsFileNameHandle_t handle, int size = 260) {
  char buf[260];
  // The non-zero fill makes a missing terminator or an unwritten buffer visible in the returned
  // text.
  memset(buf, '#', sizeof(buf));
  if (!table.String(handle, buf, size)) return "(invalid:" + std::string(buf) + ")";
  return buf;
}

TEST(FileNameHandleTable, AddThenFindGivesOneHandle) {
  CFileNameHandleTable table;
  FsFileNameHandle_t added = table.AddFileName("Models/Car.MDL");
  EXPECT_NE(added, 0u);
  EXPECT_EQ(table.FindFileName("models\\car.mdl"), added);
  EXPECT_EQ(table.AddFileName("models\\car.mdl"), added);
  EXPECT_EQ(ToString(table, added), "models\\car.mdl");
}

// The high 16 bits hold the file's entry number plus one and the low 16 the directory's plus one,
// so a zero half names no entry. For "a/b", file entry 1 and directory entry 0 give the halves 2
// and 1.
TEST(FileNameHandleTable, HandleHoldsDirectoryAndFileIndices) {
  CFileNameHandleTable table;
  // First add: directory "a\" is entry 0, file "b" entry 1.
  EXPECT_EQ(table.AddFileName("a/b"), (2u << 16) | 1u);
  // Same directory, new file: entry 2 for "c".
  EXPECT_EQ(table.AddFileName("a/c"), (3u << 16) | 1u);
  // New directory, known file: "d\" is entry 3.
  EXPECT_EQ(table.AddFileName("d/b"), (2u << 16) | 4u);
  // The table is shared by both halves: "b" doubles as a file and "b\" is new.
  EXPECT_EQ(table.AddFileName("b\\b"), (2u << 16) | 5u);
}

TEST(FileNameHandleTable, EquivalentSpellingsShareAHandle) {
  CFileNameHandleTable table;
  FsFileNameHandle_t handle = table.AddFileName("materials\\a.qmt");
  const char* spellings[] = {
      "Materials/./A.qmt", "materials//a.qmt", "MATERIALS\\sub\\..\\a.qmt", "materials/a.QMT", "./materials/a.qmt",
  };
  for (const char* s : spellings) {
    EXPECT_EQ(table.FindFileName(s), handle) << s;
    EXPECT_EQ(table.AddFileName(s), handle) << s;
  }
  EXPECT_EQ(ToString(table, handle), "materials\\a.qmt");
}

TEST(FileNameHandleTable, DistinctNamesHaveDistinctHandles) {
  CFileNameHandleTable table;
  // "x" and "\x" differ only in their directory, empty against "\", and "a\" is a directory with
  // an empty file part.
  const char* names[] = {"a\\x", "a\\y", "b\\x", "x", "a\\x\\y", "\\x", "a\\"};
  std::vector<FsFileNameHandle_t> handles;
  for (const char* n : names) handles.push_back(table.AddFileName(n));
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_NE(handles[i], 0u) << names[i];
    EXPECT_EQ(ToString(table, handles[i]), names[i]);
    for (size_t j = i + 1; j < handles.size(); ++j) EXPECT_NE(handles[i], handles[j]) << names[i] << " " << names[j];
  }
}

TEST(FileNameHandleTable, FindNeverAdds) {
  CFileNameHandleTable table;
  EXPECT_EQ(table.FindFileName("never\\added.txt"), 0u);
  EXPECT_EQ(table.FindFileName("never\\added.txt"), 0u);
  table.AddFileName("never\\other.txt");
  EXPECT_EQ(table.FindFileName("never\\added.txt"), 0u);  // directory known, file not
  table.AddFileName("elsewhere\\added.txt");
  // The two adds stored "never\" as 0, "other.txt" as 1, "elsewhere\" as 2 and "added.txt" as 3,
  // hence the halves 4 and 1. Had the earlier finds stored anything, the numbers would differ. The
  // handle is valid although this name was never added as a whole.
  EXPECT_EQ(table.FindFileName("never\\added.txt"), (4u << 16 | 1u));  // both parts known now
  EXPECT_EQ(ToString(table, table.FindFileName("never\\added.txt")), "never\\added.txt");
}

TEST(FileNameHandleTable, NamesWithoutDirectoryAndEmptyNames) {
  CFileNameHandleTable table;
  FsFileNameHandle_t bare = table.AddFileName("Readme.TXT");
  EXPECT_EQ(bare & 0xFFFF, 1u);  // the empty directory is an ordinary entry
  EXPECT_EQ(ToString(table, bare), "readme.txt");
  FsFileNameHandle_t empty = table.AddFileName("");
  EXPECT_EQ(empty, (1u << 16) | 1u);  // empty directory and empty file: one entry
  EXPECT_EQ(ToString(table, empty), "");
  EXPECT_EQ(table.AddFileName(nullptr), 0u);
  EXPECT_EQ(table.FindFileName(nullptr), 0u);
}

TEST(FileNameHandleTable, InvalidHandlesGiveEmptyAndFalse) {
  CFileNameHandleTable table;
  FsFileNameHandle_t valid = table.AddFileName("a\\b");
  // In turn: both halves zero, no directory half, no file half, both halves beyond the list, and a
  // directory half of 3 when only entries 0 and 1 exist.
  const FsFileNameHandle_t invalid[] = {0u, 0x00010000u, 0x00000001u, 0xFFFFFFFFu, (valid & 0xFFFF0000u) | 3u};
  for (FsFileNameHandle_t h : invalid) {
    char buf[16] = "junk";
    EXPECT_FALSE(table.String(h, buf, sizeof(buf))) << std::hex << h;
    EXPECT_STREQ(buf, "") << std::hex << h;
  }
}

TEST(FileNameHandleTable, StringIsCutToTheBuffer) {
  CFileNameHandleTable table;
  FsFileNameHandle_t h = table.AddFileName("models\\car.mdl");
  // The size counts the terminator: 5 leaves 4 bytes, and 10 leaves room for the 7 of "models\"
  // plus 2 of the file.
  EXPECT_EQ(ToString(table, h, 5), "mode");      // inside the directory part
  EXPECT_EQ(ToString(table, h, 10), "models\\ca");  // inside the file part
  EXPECT_EQ(ToString(table, h, 1), "");
  char untouched[4] = "###";
  // A valid handle gives true even at size 0, where not even a terminator may be written.
  EXPECT_TRUE(table.String(h, untouched, 0));
  EXPECT_STREQ(untouched, "###");
}

TEST(FileNameHandleTable, LongNamesAreCutTo259Bytes) {
  CFileNameHandleTable table;
  std::string dir(200, 'd');
  // The name has 200 + 1 + 100 = 301 bytes, so 58 of the "f" bytes remain after the cut. The
  // 400-byte buffer below could hold all of it, which shows that the table cuts the name and not
  // the buffer.
  std::string longName = dir + "\\" + std::string(100, 'f');
  FsFileNameHandle_t h = table.AddFileName(longName.c_str());
  ASSERT_NE(h, 0u);
  char buf[400];
  ASSERT_TRUE(table.String(h, buf, sizeof(buf)));
  EXPECT_EQ(std::string(buf), longName.substr(0, 259));
  // Any name with the same first 259 bytes is the same name.
  EXPECT_EQ(table.FindFileName((longName + "tail").c_str()), h);
}

std::vector<std::string> g_warnings;
void CaptureWarnings(SpewKind kind, const char*, int, const char* text) {
  if (kind == SpewKind::Warning) g_warnings.push_back(text);
}

// The index grows by placing every part again: handles given before it grew stay
// valid and found, and names that differ in one byte or only in length stay apart.
TEST(FileNameHandleTable, HandlesSurviveTheIndexGrowing) {
  CFileNameHandleTable table;
  std::vector<std::pair<std::string, FsFileNameHandle_t>> added;
  for (int i = 0; i < 3000; ++i) {
    char name[64];
    snprintf(name, sizeof(name), "dir%02d\\file%05d.txt", i % 37, i);
    added.emplace_back(name, table.AddFileName(name));
    ASSERT_NE(added.back().second, 0u) << name;
  }
  for (const auto& [name, handle] : added) {
    EXPECT_EQ(table.FindFileName(name.c_str()), handle) << name;
    EXPECT_EQ(table.AddFileName(name.c_str()), handle) << name;
    EXPECT_EQ(ToString(table, handle), name);
  }
  // One byte shorter, one byte longer, the last byte changed, and an unknown directory with a
  // known file part.
  const char* near[] = {"dir00\\file00000.tx", "dir00\\file00000.txtx", "dir00\\file00000.txu", "dir0\\file00000.txt"};
  for (const char* n : near) EXPECT_EQ(table.FindFileName(n), 0u) << n;
}

TEST(FileNameHandleTable, ExhaustedIndexSpaceGivesNoHandleAndWarnsTenTimes) {
  CFileNameHandleTable table;
  // 65535 entries fit (indices 0..0xFFFE): the file "f" and 65534 directories.
  char name[32];
  FsFileNameHandle_t last = 0;
  for (int i = 0; i < 65534; ++i) {
    snprintf(name, sizeof(name), "d%d\\f", i);
    last = table.AddFileName(name);
    ASSERT_NE(last, 0u) << name;
  }
  EXPECT_EQ(last, (2u << 16) | 0xFFFFu);  // "f" is entry 1  // directory "d65533\" took the last index

  g_warnings.clear();
  SpewOutputFunc_t old = SpewSetOutput(&CaptureWarnings);
  for (int i = 0; i < 12; ++i) {
    snprintf(name, sizeof(name), "new%d\\f", i);
    EXPECT_EQ(table.AddFileName(name), 0u) << name;
  }
  EXPECT_EQ(table.AddFileName("d0\\g"), 0u);  // a missing file half alone makes it invalid
  // Restored before the ASSERT, which leaves the test on failure and would otherwise keep the
  // capturing function installed.
  SpewSetOutput(old);
  // 13 adds have failed by now, but the table stops warning after the tenth.
  ASSERT_EQ(g_warnings.size(), 10u);
  for (const std::string& w : g_warnings) EXPECT_EQ(w, "CUtlLinkedList overflow! (exhausted index range)\n");

  // Names whose parts are known still work.
  EXPECT_EQ(table.AddFileName("d17\\f"), table.FindFileName("D17/F"));
  EXPECT_EQ(ToString(table, table.FindFileName("d65533\\f")), "d65533\\f");
  EXPECT_EQ(table.FindFileName("new0\\f"), 0u);
}

TEST(FileNameHandleTableThreaded, ConcurrentAddsAgree) {
  constexpr int kThreads = 8;
  constexpr int kNames = 400;
  // i % 37 and i % 5 together give 185 directories for 400 names, so threads compete over shared
  // directory entries as well as over files.
  auto nameOf = [](int i) {
    return "dir" + std::to_string(i % 37) + "/Sub" + std::to_string(i % 5) + "/file" + std::to_string(i) + ".TXT";
  };
  CFileNameHandleTable table;
  std::vector<std::vector<FsFileNameHandle_t>> seen(kThreads, std::vector<FsFileNameHandle_t>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> order(kNames);
      for (int i = 0; i < kNames; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      char buf[260];
      for (int i : order) {
        std::string name = nameOf(i);
        // Half of the names are added at once; the others are looked up first and added only when
        // missing. Which half depends on the parity of t, so adds race with finds for the same
        // name.
        FsFileNameHandle_t h = (i + t) % 2 ? table.AddFileName(name.c_str()) : 0;
        if (!h) h = table.FindFileName(name.c_str());
        if (!h) h = table.AddFileName(name.c_str());
        // Each thread writes only its own row, so seen needs no lock; the rows are compared after
        // the joins.
        seen[t][i] = h;
        table.String(h, buf, sizeof(buf));  // readers run alongside writers
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<FsFileNameHandle_t> unique;
  for (int i = 0; i < kNames; ++i) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << nameOf(i);
    std::string expected = nameOf(i);
    std::replace(expected.begin(), expected.end(), '/', '\\');
    std::transform(expected.begin(), expected.end(), expected.begin(), [](char c) { return std::tolower(c); });
    EXPECT_EQ(ToString(table, seen[0][i]), expected);
    unique.push_back(seen[0][i]);
  }
  std::sort(unique.begin(), unique.end());
  // Equal handles would be adjacent after sorting, so std::unique returning the end proves that
  // 400 names got 400 handles.
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
}

}  // namespace
