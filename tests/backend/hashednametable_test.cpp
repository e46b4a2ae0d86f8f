// The name index's per-directory table (open addressing with stored hashes)
// against std::unordered_map, with hashes chosen to collide, wrap around the
// end of the slots and be 0.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/hashednametable.h"

namespace {

using Table = CHashedNameTable<int>;

// Every key of `expected` is found with its value, every one of `absent` is not,
// and a walk over the table sees exactly `expected`.
void ExpectHolds(Table& table, const std::unordered_map<std::string, std::pair<size_t, int>>& expected,
                 const std::unordered_map<std::string, size_t>& absent) {
  EXPECT_EQ(table.size(), expected.size());
  for (const auto& [key, hashAndValue] : expected) {
    const int* v = table.Find(key, hashAndValue.first);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(*v, hashAndValue.second) << key;
  }
  for (const auto& [key, hash] : absent) EXPECT_EQ(table.Find(key, hash), nullptr) << key;
  size_t seen = 0;
  table.ForEach([&](const std::string& key, int& value) {
    ++seen;
    const auto it = expected.find(key);
    ASSERT_NE(it, expected.end()) << key;
    EXPECT_EQ(value, it->second.second) << key;
  });
  EXPECT_EQ(seen, expected.size());
}

TEST(HashedNameTable, CollidingWrappingAndZeroHashesKeepEveryKey) {
  // The table starts with 8 slots: hashes 7, 15 and 23 share the last slot and
  // wrap to the first; 0 is kept as 1 and so shares slot 1 with 1 and 9.
  struct Step {
    bool add;  // else erase
    const char* key;
    size_t hash;
    bool changes;  // add: the key is new; erase: the key was there
  };
  const Step steps[] = {
      {true, "a7", 7, true},    {true, "b15", 15, true}, {true, "c23", 23, true}, {true, "d0", 0, true},
      {true, "e1", 1, true},    {true, "f7", 7, true},   {true, "a7", 7, false},  // already there
      {false, "zz", 7, false},  // same hash, another key
      {false, "b15", 15, true},  // from the middle of the cluster that wraps
      {false, "b15", 15, false}, {true, "g9", 9, true},  {false, "a7", 7, true},  // the cluster's head
      {false, "d0", 0, true},   {true, "h8", 8, true},   {true, "i16", 16, true},
      {true, "j24", 24, true},  // a seventh key: the table grows and every key moves
      {true, "k2", 2, true},
      {false, "c23", 23, true}, {false, "f7", 7, true},  {false, "e1", 1, true},  {false, "g9", 9, true},
      {false, "h8", 8, true},   {false, "i16", 16, true}, {false, "j24", 24, true}, {false, "k2", 2, true},
      {true, "a7", 7, true},
  };
  Table table;
  std::unordered_map<std::string, std::pair<size_t, int>> expected;
  std::unordered_map<std::string, size_t> absent;
  int next = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.add ? "add " : "erase ") + step.key);
    if (step.add) {
      const bool isNew = !table.Find(step.key, step.hash);
      EXPECT_EQ(isNew, step.changes);
      int& value = table.FindOrAdd(step.key, step.hash);
      if (isNew) {
        EXPECT_EQ(value, 0);  // made value-initialised
      }
      value = ++next;
      expected[step.key] = {step.hash, value};
      absent.erase(step.key);
    } else {
      EXPECT_EQ(table.Erase(step.key, step.hash), step.changes);
      if (step.changes) expected.erase(step.key);
      absent[step.key] = step.hash;
    }
    ExpectHolds(table, expected, absent);
  }
  EXPECT_GE(table.capacity(), 16u);
}

// A lookup by hash alone takes the first key of that hash (in probe order, past
// other hashes in the same cluster) whose value the caller accepts, and finds
// nothing when it accepts none.
TEST(HashedNameTable, ALookupByHashAloneTakesTheFirstValueItsCallerAccepts) {
  Table table;
  const auto any = [](const std::string&, uint8_t, int) { return true; };
  EXPECT_EQ(table.FindAccepted(7, any), nullptr);  // no slots yet
  // 7, 15 and 23 share the last of 8 slots and wrap; 0 is kept as 1.
  const std::pair<const char*, size_t> keys[] = {{"a7", 7}, {"b15", 15}, {"c7", 7}, {"d0", 0}, {"e1", 1}};
  int next = 0;
  for (const auto& [key, hash] : keys) table.FindOrAdd(key, hash) = ++next;
  const auto accepting = [](int wanted) {
    return [wanted](const std::string&, uint8_t, int value) { return value == wanted; };
  };
  for (int value = 1; value <= next; ++value) {
    const auto& [key, hash] = keys[value - 1];
    EXPECT_EQ(table.FindAccepted(hash, accepting(value)), table.Find(key, hash)) << key;
  }
  EXPECT_EQ(*table.FindAccepted(7, any), 1);  // the first of hash 7
  EXPECT_EQ(table.FindAccepted(15, accepting(1)), nullptr);         // a value of another hash
  EXPECT_EQ(table.FindAccepted(23, any), nullptr);
  EXPECT_EQ(*table.FindAccepted(0, any), 4);
  EXPECT_EQ(*table.FindAccepted(1, accepting(5)), 5);
  // The key and tag handed to accept are the value's own.
  *table.FindPlace(keys[2].first, keys[2].second).tag = 9;
  const auto taggedNine = [](const std::string&, uint8_t tag, int) { return tag == 9; };
  EXPECT_EQ(table.FindAccepted(keys[2].second, taggedNine), table.Find(keys[2].first, keys[2].second));
  const auto keyed = [&](const std::string& key, uint8_t, int) { return key == keys[2].first; };
  EXPECT_EQ(table.FindAccepted(keys[2].second, keyed), table.Find(keys[2].first, keys[2].second));
}

// Only the hash's low 32 bits are kept: keys whose hashes differ above them share
// a home slot and are told apart by their text.
TEST(HashedNameTable, HashesThatDifferOnlyAboveTheLow32BitsAreToldApartByKey) {
  Table table;
  const size_t low = 5, high = (size_t{1} << 32) | 5, zeroLow = size_t{1} << 40;
  table.FindOrAdd("low", low) = 1;
  table.FindOrAdd("high", high) = 2;
  table.FindOrAdd("zero", zeroLow) = 3;  // low bits 0: kept as 1, like a hash of 0
  ExpectHolds(table, {{"low", {low, 1}}, {"high", {high, 2}}, {"zero", {zeroLow, 3}}}, {{"other", low}});
  EXPECT_EQ(*table.Find("high", low), 2);  // the same low bits find the key
}

TEST(HashedNameTable, MatchesAnUnorderedMapThroughRandomAddsAndErasures) {
  std::mt19937 rng(5);
  // Few distinct hashes (and 0 among them), so that clusters form and wrap.
  const auto hashOf = [](const std::string& key) { return std::hash<std::string>{}(key) % 40; };
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("name" + std::to_string(i));
  for (int round = 0; round < 4; ++round) {
    Table table;
    std::unordered_map<std::string, int> reference;
    if (round == 1) table.Reserve(200);
    const size_t limit = round == 3 ? 300 : 60;  // from a few keys to most of them at once
    std::uniform_int_distribution<size_t> pickKey(0, limit - 1);
    for (int op = 0; op < 20000; ++op) {
      const std::string& key = keys[pickKey(rng)];
      const size_t hash = hashOf(key);
      switch (rng() % 3) {
        case 0: {
          // The tag is kept as the value's low byte: it must move with its key.
          const int value = static_cast<int>(rng());
          const auto place = table.FindOrAddPlace(key, hash);
          if (!reference.count(key)) {
            ASSERT_EQ(*place.tag, 0) << key;  // a new key's tag
          }
          *place.value = value;
          *place.tag = static_cast<uint8_t>(value);
          reference[key] = value;
          break;
        }
        case 1:
          ASSERT_EQ(table.Erase(key, hash), reference.erase(key) == 1) << key;
          break;
        default: {
          const int* v = table.Find(key, hash);
          const auto it = reference.find(key);
          ASSERT_EQ(v != nullptr, it != reference.end()) << key;
          if (v) {
            ASSERT_EQ(*v, it->second) << key;
            ASSERT_EQ(*table.FindPlace(key, hash).tag, static_cast<uint8_t>(it->second)) << key;
          }
        }
      }
      ASSERT_EQ(table.size(), reference.size());
      ASSERT_LE(table.size() * 4, table.capacity() * 3);
    }
    size_t seen = 0;
    table.ForEach([&](const std::string& key, int& value) {
      ++seen;
      EXPECT_EQ(reference.at(key), value) << key;
    });
    EXPECT_EQ(seen, reference.size());
  }
}

// Values move when the table grows or a key is erased; what a moved vector holds
// stays where it is (the index keeps pointers to entries while it works).
TEST(HashedNameTable, AVectorsElementsStayPutWhileTheTableChanges) {
  CHashedNameTable<std::vector<int>> table;
  std::vector<int>& kept = table.FindOrAdd("kept", 3);
  kept.push_back(42);
  const int* element = kept.data();
  for (size_t i = 0; i < 500; ++i) table.FindOrAdd("k" + std::to_string(i), i % 7).push_back(static_cast<int>(i));
  for (size_t i = 0; i < 500; i += 2) EXPECT_TRUE(table.Erase("k" + std::to_string(i), i % 7));
  const std::vector<int>* found = table.Find("kept", 3);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->data(), element);
  EXPECT_EQ((*found)[0], 42);
  for (size_t i = 1; i < 500; i += 2) {
    const std::vector<int>* v = table.Find("k" + std::to_string(i), i % 7);
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ((*v)[0], static_cast<int>(i));
  }
}

}  // namespace
