// The pre-parsed key-values cache: files written by the writer load and fill trees;
// every damaged count, offset and index is refused and leaves the cache empty.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "keyvalues/preparsedcache.h"
#include "keyvalues_test_util.h"
#include "kvcachewriter.h"
#include "rung1/filenamehandletable.h"
#include "rung1/keyvalues.h"

namespace {

using kv_test::DescribeChain;
using kv_test::WarningCapture;

// A cache file laid out by hand, so that single fields can be damaged.
struct RawCache {
  // Entries and files refer to these by position, so a test that adds a string appends it to keep
  // the other indexes valid.
  std::vector<std::string> strings;
  // When set, it needs one offset for each string, because Bytes indexes it in step with strings.
  std::vector<int> offsets;  // empty: computed
  struct Entry {
    // name and value are string indexes, with value -1 for a block. parent counts from the start
    // of the whole entry list, not of the file's range, and is -1 for a top-level key. block is 1
    // for a block and 0 for a value.
    int name, value, parent, block;
  };
  std::vector<Entry> entries;
  struct File {
    // first and count pick the run of entries that belongs to the file; name is a string index.
    int name, first, count;
  };
  std::vector<File> files;
  int version = 1;
  // Changes only the size field, not the pool bytes, so the header can disagree with the data that
  // follows.
  int poolSizeDelta = 0;

  // Writes magic, version, the string count and offsets, the pool size and pool, then the entries
  // at 7 bytes and the files at 6 bytes each, both behind their counts. Numbers are little-endian.
  // Nothing is checked, so that bad values reach the loader. Sample() gives 151 bytes, 65 of them
  // pool.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out = {'Q', 'K', 'V', 'F'};
    auto put32 = [&](int32_t v) {
      // Shifting the unsigned form keeps negative values intact: -4 is written as FC FF FF FF.
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    };
    auto put16 = [&](int v) {
      // Keeps the low 16 bits, so -1 is written as FF FF.
      out.push_back(static_cast<uint8_t>(v & 0xFF));
      out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    };
    put32(version);
    put32(static_cast<int32_t>(strings.size()));
    std::string pool;
    for (size_t i = 0; i < strings.size(); ++i) {
      // The pool's size before the append is where string i starts: 0, 20, 26, 39, 50, 58 and 63
      // for Sample().
      put32(offsets.empty() ? static_cast<int32_t>(pool.size()) : offsets[i]);
      pool += strings[i];
      pool += '\0';
    }
    put32(static_cast<int32_t>(pool.size()) + poolSizeDelta);
    out.insert(out.end(), pool.begin(), pool.end());
    put32(static_cast<int32_t>(entries.size()));
    for (const Entry& e : entries) {
      put16(e.name);
      put16(e.value);
      put16(e.parent);
      out.push_back(static_cast<uint8_t>(e.block));
    }
    put32(static_cast<int32_t>(files.size()));
    for (const File& f : files) {
      put16(f.name);
      put16(f.first);
      put16(f.count);
    }
    return out;
  }
};

RawCache Sample() {
  RawCache c;
  c.strings = {"materials\\brick.qmt", "brick", "$basetexture", "bricks/red", "proxies", "rate", "2"};
  // Entry 0 is the block brick. Under it come entry 1, $basetexture with the value bricks/red, and
  // entry 2, the block proxies, which holds entry 3, rate with the value 2. The one file covers
  // all four.
  c.entries = {{1, -1, -1, 1}, {2, 3, 0, 0}, {4, -1, 0, 1}, {5, 6, 2, 0}};
  c.files = {{0, 0, 4}};
  return c;
}

// Gives a distinct text for each outcome: the tree, "(not cached)", or "(failed) " followed by
// whatever the fill had made. It uses FindFileName, so asking for an unknown name does not add it
// to the table.
std::string FillText(const CPreparsedKeyValuesCache& cache, CFileNameHandleTable& names, const char* file) {
  const FsFileNameHandle_t handle = names.FindFileName(file);
  if (!handle || !cache.HasFile(handle)) return "(not cached)";
  KeyValues* node = KeyValues::Create("");
  const bool filled = cache.Fill(node, handle);
  std::string text = DescribeChain(node);
  node->DeleteNode();
  return filled ? text : "(failed) " + text;
}

TEST(PreparsedKeyValuesCache, LoadsAndFillsTrees) {
  CFileNameHandleTable names;
  CPreparsedKeyValuesCache cache;
  const std::vector<uint8_t> bytes = Sample().Bytes();
  ASSERT_TRUE(cache.Load(bytes.data(), bytes.size(), names, "sample.kvc"));
  // The cache stores the name with a backslash; the lookup uses a slash and must reach the same
  // handle.
  EXPECT_EQ(FillText(cache, names, "materials/brick.qmt"), R"(brick{$basetexture:s"bricks/red" proxies{rate:s"2"}})");
  EXPECT_STREQ(cache.FirstKeyName(names.FindFileName("Materials/Brick.qmt")), "brick");
  // AddFileName yields a real handle for a name the cache does not hold, so the null comes from
  // the cache and not from a missing handle.
  EXPECT_EQ(cache.FirstKeyName(names.AddFileName("other.txt")), nullptr);

  // A child listed before its parent fails the fill and keeps what was made.
  RawCache early = Sample();
  // Entry 1 names entry 2 as its parent. The index is in range, so Load accepts it and only Fill,
  // which makes the nodes in order, finds that the parent does not exist yet.
  early.entries = {{1, -1, -1, 1}, {5, 6, 2, 0}, {4, -1, 0, 1}};
  early.files = {{0, 0, 3}};
  const std::vector<uint8_t> earlyBytes = early.Bytes();
  CPreparsedKeyValuesCache earlyCache;
  ASSERT_TRUE(earlyCache.Load(earlyBytes.data(), earlyBytes.size(), names, "early.kvc"));
  EXPECT_EQ(FillText(earlyCache, names, "materials/brick.qmt"), "(failed) brick{}");

  // A parent in another file's range is not made by this file.
  RawCache foreign = Sample();
  foreign.strings.push_back("second.txt");
  // This becomes entry 4 and the only one of second.txt; its parent, entry 0, lies in the first
  // file's range of 0 to 3.
  foreign.entries.push_back({5, 6, 0, 0});
  foreign.files.push_back({7, 4, 1});
  const std::vector<uint8_t> foreignBytes = foreign.Bytes();
  CPreparsedKeyValuesCache foreignCache;
  ASSERT_TRUE(foreignCache.Load(foreignBytes.data(), foreignBytes.size(), names, "foreign.kvc"));
  // The failure comes at the first entry, so the node still has its empty name and no children.
  EXPECT_EQ(FillText(foreignCache, names, "second.txt"), "(failed) {}");
}

TEST(PreparsedKeyValuesCache, WrittenCachesRoundTripParsedTrees) {
  const char* texts[] = {
      "\"brick\" { \"$basetexture\" \"bricks/red\" \"$scale\" \"1.5\" proxies { sine { rate 2 } } }",
      "one { a 1 } two { b { c \"x\" } } three { }",
  };
  CKeyValuesCacheWriter writer;
  std::vector<std::string> expected;
  for (int i = 0; i < 2; ++i) {
    KeyValues* root = KeyValues::Create("");
    root->ParseText("t.txt", texts[i], nullptr, nullptr);
    ASSERT_TRUE(writer.AddFile("scripts/file" + std::to_string(i) + ".txt", root));
    // The tree is gone before Build runs, so AddFile has to take everything it needs from it.
    root->DeleteNode();
  }
  const std::vector<uint8_t> bytes = writer.Build();
  CFileNameHandleTable names;
  CPreparsedKeyValuesCache cache;
  ASSERT_TRUE(cache.Load(bytes.data(), bytes.size(), names, "written.kvc"));
  EXPECT_EQ(cache.Files().size(), 2u);
  // Values come back from the cache as strings, even 1.5 and 2, which the parser would type as
  // numbers.
  EXPECT_EQ(FillText(cache, names, "scripts\\file0.txt"),
            R"(brick{$basetexture:s"bricks/red" $scale:s"1.5" proxies{sine{rate:s"2"}}})");
  // All three top-level keys have to survive in order: the first fills the node itself and the
  // others follow it as its next keys.
  EXPECT_EQ(FillText(cache, names, "scripts/FILE1.txt"), R"(one{a:s"1"} ; two{b{c:s"x"}} ; three{})");
}

TEST(PreparsedKeyValuesCache, LargeFilesFillLikeSmallOnes) {
  // Hundreds of entries in one file, nested and at the top level, fill as parsed.
  std::string text = "big {";
  // The values are words and not numbers, because the cache returns strings and the result is
  // compared with the parsed tree directly.
  for (int i = 0; i < 300; ++i) text += " k" + std::to_string(i) + " { v v" + std::to_string(i) + " }";
  text += " } tail { last x }";
  KeyValues* root = KeyValues::Create("");
  root->ParseText("big.txt", text.c_str(), nullptr, nullptr);
  const std::string parsed = DescribeChain(root);
  CKeyValuesCacheWriter writer;
  ASSERT_TRUE(writer.AddFile("scripts/big.txt", root));
  root->DeleteNode();
  const std::vector<uint8_t> bytes = writer.Build();
  CFileNameHandleTable names;
  CPreparsedKeyValuesCache cache;
  ASSERT_TRUE(cache.Load(bytes.data(), bytes.size(), names, "big.kvc"));
  EXPECT_EQ(FillText(cache, names, "scripts/big.txt"), parsed);
  // Makes sure that the reference tree is complete; two equally cut trees would pass the
  // comparison above.
  EXPECT_NE(parsed.find(R"(k299{v:s"v299"})"), std::string::npos);
}

TEST(PreparsedKeyValuesCache, FindsEveryFileAmongThousandsAndNoOther) {
  // Runs of neighbouring names in several directories, as caches hold them, and
  // names next to them that are not cached.
  const char* dirs[] = {"materials/a/", "materials/b/", "scripts/"};
  CKeyValuesCacheWriter writer;
  KeyValues* root = KeyValues::Create("");
  root->ParseText("t.txt", "k { v 1 }", nullptr, nullptr);
  std::vector<std::string> cached;
  // 1500 names in each of three directories give 4500 files, all filled from the same small tree.
  for (int i = 0; i < 1500; ++i) {
    for (const char* dir : dirs) {
      cached.push_back(std::string(dir) + "f" + std::to_string(i) + ".txt");
      ASSERT_TRUE(writer.AddFile(cached.back(), root));
    }
  }
  root->DeleteNode();
  const std::vector<uint8_t> bytes = writer.Build();
  CFileNameHandleTable names;
  // Names the table knows before the cache does, interleaved with the cached ones.
  std::vector<FsFileNameHandle_t> missing;
  // These 229 names get their handles before Load adds its own, so the cached handles do not begin
  // with the table's first one.
  for (int i = 0; i < 1600; i += 7) missing.push_back(names.AddFileName(("materials/a/g" + std::to_string(i)).c_str()));
  CPreparsedKeyValuesCache cache;
  ASSERT_TRUE(cache.Load(bytes.data(), bytes.size(), names, "many.kvc"));
  EXPECT_EQ(cache.Files().size(), cached.size());
  for (const std::string& name : cached) {
    const FsFileNameHandle_t handle = names.FindFileName(name.c_str());
    ASSERT_TRUE(cache.HasFile(handle)) << name;
    EXPECT_STREQ(cache.FirstKeyName(handle), "k") << name;
  }
  // f1500 to f1599 continue the cached runs directly, where a range or neighbour search that goes
  // one too far would claim them. AddFileName makes sure that each has a real handle.
  for (int i = 1500; i < 1600; ++i)
    for (const char* dir : dirs)
      EXPECT_FALSE(cache.HasFile(names.AddFileName((std::string(dir) + "f" + std::to_string(i) + ".txt").c_str())));
  for (FsFileNameHandle_t handle : missing) EXPECT_FALSE(cache.HasFile(handle));
  // 0 is the value that stands for no handle, and it must not match an empty slot.
  EXPECT_FALSE(cache.HasFile(0));
  EXPECT_EQ(FillText(cache, names, "scripts/f1499.txt"), R"(k{v:s"1"})");
}

TEST(PreparsedKeyValuesCache, FirstRecordOfANameWins) {
  RawCache c = Sample();
  // Entry 4 is a top-level rate with the value 2, so the result would read rate:s"2" if the second
  // record replaced the first.
  c.entries.push_back({5, 6, -1, 0});
  c.files.push_back({0, 4, 1});  // the same file name again, over other entries
  const std::vector<uint8_t> bytes = c.Bytes();
  CFileNameHandleTable names;
  CPreparsedKeyValuesCache cache;
  ASSERT_TRUE(cache.Load(bytes.data(), bytes.size(), names, "twice.kvc"));
  // The repeated name does not count as a second file.
  EXPECT_EQ(cache.Files().size(), 1u);
  EXPECT_EQ(FillText(cache, names, "materials/brick.qmt"), R"(brick{$basetexture:s"bricks/red" proxies{rate:s"2"}})");
}

TEST(PreparsedKeyValuesCache, ValuesSharedByManyEntriesFillFromThePool) {
  // Thousands of entries naming one long value: copying it for each entry would
  // take far more memory than the file, so fills read it where the file has it.
  RawCache c;
  c.strings = {"big.txt", "root", "key", std::string(3000, 'x'), "short"};
  c.entries.push_back({1, -1, -1, 1});
  // Every third entry, starting at i = 2, names the short string. That makes 666 short and 1334
  // long values, about 4 million characters of text described by a file of about 17 KB.
  for (int i = 0; i < 2000; ++i) c.entries.push_back({2, i % 3 == 2 ? 4 : 3, 0, 0});
  c.files = {{0, 0, static_cast<int>(c.entries.size())}};
  const std::vector<uint8_t> bytes = c.Bytes();
  CFileNameHandleTable names;
  CPreparsedKeyValuesCache cache;
  ASSERT_TRUE(cache.Load(bytes.data(), bytes.size(), names, "shared.kvc"));
  KeyValues* node = KeyValues::Create("");
  ASSERT_TRUE(cache.Fill(node, names.FindFileName("big.txt")));
  int count = 0;
  for (const KeyValues* key = node->GetFirstSubKey(); key; key = key->GetNextKey(), ++count) {
    ASSERT_EQ(key->dataType, KeyValues::TYPE_STRING);
    EXPECT_EQ(std::string(key->GetString()), count % 3 == 2 ? "short" : std::string(3000, 'x'));
  }
  // The loop checks only the keys it meets, so the count is what shows that none is missing.
  EXPECT_EQ(count, 2000);
  // Each value is the node's own block: replacing one leaves the others.
  node->GetFirstSubKey()->SetStringValue("changed");
  EXPECT_EQ(std::string(node->GetFirstSubKey()->GetNextKey()->GetString()), std::string(3000, 'x'));
  node->DeleteNode();
}

TEST(PreparsedKeyValuesCache, ValuesOfEveryShortLengthCopyWhole) {
  // Fills copy values of each length below 70 bytes exactly, NUL included.
  std::string text = "lengths {";
  // The letter changes with the length, so a value taken from a neighbour differs in content too:
  // 0 gives an empty string, 1 gives "b", 26 gives 26 times "a".
  auto value = [](int n) { return std::string(static_cast<size_t>(n), static_cast<char>('a' + n % 26)); };
  // The quotes are needed for n = 0, where the value is empty and would otherwise vanish from the
  // text.
  for (int n = 0; n < 70; ++n) text += " k" + std::to_string(n) + " \"" + value(n) + "\"";
  text += " }";
  KeyValues* root = KeyValues::Create("");
  root->ParseText("lengths.txt", text.c_str(), nullptr, nullptr);
  CKeyValuesCacheWriter writer;
  ASSERT_TRUE(writer.AddFile("lengths.txt", root));
  root->DeleteNode();
  const std::vector<uint8_t> bytes = writer.Build();
  CFileNameHandleTable names;
  CPreparsedKeyValuesCache cache;
  ASSERT_TRUE(cache.Load(bytes.data(), bytes.size(), names, "lengths.kvc"));
  KeyValues* node = KeyValues::Create("");
  ASSERT_TRUE(cache.Fill(node, names.FindFileName("lengths.txt")));
  int n = 0;
  for (const KeyValues* key = node->GetFirstSubKey(); key; key = key->GetNextKey(), ++n)
    EXPECT_EQ(std::string(key->GetString()), value(n)) << n;
  // Catches a chain that ends early, which the loop alone would accept.
  EXPECT_EQ(n, 70);
  node->DeleteNode();
}

TEST(PreparsedKeyValuesCache, ThreadedFillsOfOneCacheGiveTheSameTrees) {
  // Fills on several threads at once, each the first to need some names' symbols.
  std::vector<std::string> expected;
  CKeyValuesCacheWriter writer;
  for (int i = 0; i < 64; ++i) {
    // Each file has names of its own, fileN and threadednameN, next to shared and inner, which all
    // 64 have in common. The values are words, so the filled trees can equal the parsed ones.
    const std::string text = "file" + std::to_string(i) + " { threadedname" + std::to_string(i) +
                             " value shared { inner \"x" + std::to_string(i) + "\" } }";
    KeyValues* root = KeyValues::Create("");
    root->ParseText("t.txt", text.c_str(), nullptr, nullptr);
    expected.push_back(DescribeChain(root));
    ASSERT_TRUE(writer.AddFile("threaded/f" + std::to_string(i) + ".txt", root));
    root->DeleteNode();
  }
  const std::vector<uint8_t> bytes = writer.Build();
  CFileNameHandleTable names;
  CPreparsedKeyValuesCache cache;
  ASSERT_TRUE(cache.Load(bytes.data(), bytes.size(), names, "threaded.kvc"));
  std::vector<FsFileNameHandle_t> handles;
  for (int i = 0; i < 64; ++i)
    handles.push_back(names.FindFileName(("threaded/f" + std::to_string(i) + ".txt").c_str()));
  // One list for each thread, so that no lock is needed; they are read after the joins.
  std::vector<std::string> mismatches[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 64; ++i) {
          // 7 and 64 have no common factor, so each round visits every file once. The thread
          // number shifts the start: in round 0 the threads begin with files 0, 13, 26 and 39.
          const int file = (i * 7 + t * 13 + round) % 64;
          KeyValues* node = KeyValues::Create("");
          // The result is not checked here, since a failed fill shows up as a tree that differs
          // from the expected one.
          cache.Fill(node, handles[static_cast<size_t>(file)]);
          if (DescribeChain(node) != expected[static_cast<size_t>(file)]) mismatches[t].push_back(DescribeChain(node));
          node->DeleteNode();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  for (const auto& list : mismatches) EXPECT_TRUE(list.empty()) << list.front();
}

TEST(PreparsedKeyValuesCache, DamagedFilesAreRefusedWhole) {
  const std::vector<uint8_t> good = Sample().Bytes();
  struct Damage {
    const char* label;
    std::vector<uint8_t> bytes;
    const char* problem;
  };
  std::vector<Damage> cases;
  // Applies one change to a new Sample(), so each case differs from a loadable file in a single
  // respect.
  auto with = [](auto change) {
    RawCache c = Sample();
    change(c);
    return c.Bytes();
  };
  cases.push_back({"empty", {}, "bad magic"});
  std::vector<uint8_t> badMagic = good;
  badMagic[3] = 'X';
  cases.push_back({"magic", badMagic, "bad magic"});
  cases.push_back({"version", with([](RawCache& c) { c.version = 2; }), "unknown version"});
  // These are the computed offsets except for the last, where 500 replaces 63 in a pool of 65
  // bytes.
  cases.push_back({"offset past the pool", with([](RawCache& c) { c.offsets = {0, 20, 26, 39, 50, 58, 500}; }),
                   "string outside the pool"});
  cases.push_back({"negative offset", with([](RawCache& c) { c.offsets = {-4, 20, 26, 39, 50, 58, 63}; }),
                   "string outside the pool"});
  // The size becomes 64, which cuts off the NUL of "2" at offset 64; the string then has no end
  // inside the pool.
  cases.push_back({"pool without its last NUL", with([](RawCache& c) { c.poolSizeDelta = -1; }),
                   "string outside the pool"});
  // Claims 1065 bytes of pool in a file of 151.
  cases.push_back({"pool longer than the file", with([](RawCache& c) { c.poolSizeDelta = 1000; }),
                   "bad string pool size"});
  // There are seven strings, so 7 is the first index past the end.
  cases.push_back({"entry name", with([](RawCache& c) { c.entries[1].name = 7; }), "entry names a missing string"});
  // -1 is allowed as the value of a block, but entry 1 is not a block.
  cases.push_back({"entry value", with([](RawCache& c) { c.entries[1].value = -1; }), "entry names a missing string"});
  cases.push_back({"entry parent", with([](RawCache& c) { c.entries[1].parent = 4; }), "entry names a missing parent"});
  // -1 means a top-level key, which makes -2 the first negative parent that has no meaning.
  cases.push_back({"negative parent", with([](RawCache& c) { c.entries[1].parent = -2; }),
                   "entry names a missing parent"});
  cases.push_back({"file name", with([](RawCache& c) { c.files[0].name = 0x7FFF; }), "file names a missing string"});
  // Five entries from index 0 reach one past the four that exist.
  cases.push_back({"file range", with([](RawCache& c) { c.files[0].count = 5; }), "file entries out of range"});
  cases.push_back({"negative first entry", with([](RawCache& c) { c.files[0].first = -1; }),
                   "file entries out of range"});
  // Leaves 4 of the 6 bytes that the single file record needs, so the count promises more than the
  // file holds.
  cases.push_back({"cut in the files", std::vector<uint8_t>(good.begin(), good.end() - 2), "bad file count"});
  // The file section takes the last 10 bytes, so a cut of 12 also removes 2 bytes of the last
  // entry.
  cases.push_back({"cut in the entries", std::vector<uint8_t>(good.begin(), good.end() - 12), "bad entry count"});
  std::vector<uint8_t> hugeCount = good;
  // Bytes 8 to 11 hold the string count, after magic and version. The new value is 2147483647,
  // which times 4 bytes for each offset no longer fits in 32 bits.
  hugeCount[8] = 0xFF;
  hugeCount[9] = 0xFF;
  hugeCount[10] = 0xFF;
  hugeCount[11] = 0x7F;
  cases.push_back({"string count", hugeCount, "bad string count"});

  for (const Damage& d : cases) {
    // A new capture starts with empty text, so the comparison below also shows that exactly one
    // message was written for this case.
    WarningCapture capture;
    CFileNameHandleTable names;
    CPreparsedKeyValuesCache cache;
    EXPECT_FALSE(cache.Load(d.bytes.data(), d.bytes.size(), names, "damaged.kvc")) << d.label;
    // A refused load must leave nothing behind, even when the damage comes after strings and
    // entries that are in order.
    EXPECT_TRUE(cache.IsEmpty()) << d.label;
    EXPECT_EQ(capture.Taken(), std::string("KeyValues cache damaged.kvc is not used: ") + d.problem + "\n") << d.label;
  }
}

}  // namespace
