/*
 * Checks the table that turns key names into symbols and back, and the allocator for node memory
 * beside it. A name gives the same symbol in any case, the first spelling is the one returned, and
 * its text pointer stays valid as more names are added. The tests share one KeyValuesSystem
 * object, so names added by one remain for the others and each group uses its own prefix. The last
 * test adds the same names from several threads at once.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qstdlib/ikeyvaluessystem.h"
#include "rung0/threadtools.h"

namespace {

TEST(KeyValuesSystem, ANameAlwaysGivesOneSymbolWhateverItsCase) {
  IKeyValuesSystem* kv = KeyValuesSystem();
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv, KeyValuesSystem());
  HKeySymbol first = kv->SymbolForKeyName("kvtest_Material", true);
  ASSERT_NE(first, INVALID_KEY_SYMBOL);
  for (const char* spelling : {"kvtest_Material", "KVTEST_MATERIAL", "kvtest_material"}) {
    EXPECT_EQ(kv->SymbolForKeyName(spelling, true), first) << spelling;
    EXPECT_EQ(kv->SymbolForKeyName(spelling, false), first) << spelling;
  }
  EXPECT_STREQ(kv->KeyNameForSymbol(first), "kvtest_Material");  // the first spelling is kept
  const char* text = kv->KeyNameForSymbol(first);
  for (int i = 0; i < 100; ++i) kv->SymbolForKeyName(("kvtest_grow_" + std::to_string(i)).c_str(), true);
  // Compares the pointers, not the text: the hundred names added in between must not move the
  // stored string.
  EXPECT_EQ(kv->KeyNameForSymbol(first), text);  // stable pointer

  HKeySymbol other = kv->SymbolForKeyName("kvtest_Materials", true);
  EXPECT_NE(other, first);
  // The empty name is a real key with a valid symbol, unlike a null name.
  HKeySymbol empty = kv->SymbolForKeyName("", true);
  EXPECT_NE(empty, INVALID_KEY_SYMBOL);
  EXPECT_STREQ(kv->KeyNameForSymbol(empty), "");
}

TEST(KeyValuesSystem, UnknownNamesAndSymbols) {
  IKeyValuesSystem* kv = KeyValuesSystem();
  EXPECT_EQ(kv->SymbolForKeyName("kvtest_never_created", false), INVALID_KEY_SYMBOL);
  // Asked twice to show that the first failed lookup did not add the name. No test in the process
  // may create it.
  EXPECT_EQ(kv->SymbolForKeyName("kvtest_never_created", false), INVALID_KEY_SYMBOL);
  EXPECT_EQ(kv->SymbolForKeyName(nullptr, true), INVALID_KEY_SYMBOL);
  EXPECT_EQ(kv->SymbolForKeyName(nullptr, false), INVALID_KEY_SYMBOL);
  EXPECT_STREQ(kv->KeyNameForSymbol(INVALID_KEY_SYMBOL), "");
  EXPECT_STREQ(kv->KeyNameForSymbol(INT32_MAX), "");
}

TEST(KeyValuesSystem, NodeMemoryIsZeroedAndAligned) {
  IKeyValuesSystem* kv = KeyValuesSystem();
  kv->RegisterSizeofKeyValues(32);
  // Covers the registered size, a larger one, and 0, which must still give a block that can be
  // freed.
  for (int size : {32, 48, 0}) {
    void* node = kv->AllocateNodeMemory(size);
    ASSERT_NE(node, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % 16, 0u);
    const auto* bytes = static_cast<const unsigned char*>(node);
    for (int i = 0; i < size; ++i) EXPECT_EQ(bytes[i], 0) << i;
    kv->FreeNodeMemory(node);
  }
  EXPECT_EQ(kv->AllocateNodeMemory(-1), nullptr);
  kv->FreeNodeMemory(nullptr);
}

constexpr int kNames = 300;
constexpr int kInterners = 6;

struct InternArgs {
  int variant;
  std::vector<HKeySymbol> symbols;
};

unsigned InternAll(void* p) {
  auto* args = static_cast<InternArgs*>(p);
  IKeyValuesSystem* kv = KeyValuesSystem();
  for (int i = 0; i < kNames; ++i) {
    std::string name = "kvthread_" + std::to_string(i);
    // Only the first letter changes, giving "Kvthread_7" against "kvthread_7", so threads race to
    // add names that differ in case.
    if (args->variant % 2) name[0] = 'K';  // half the threads spell it differently
    args->symbols.push_back(kv->SymbolForKeyName(name.c_str(), true));
    // The text is not checked here; the call makes lookups by symbol overlap with names being
    // added by other threads.
    kv->KeyNameForSymbol(args->symbols.back());
  }
  return 0;
}

TEST(KeyValuesSystemThreaded, ConcurrentInterningAgreesOnEverySymbol) {
  // Sized in full before any thread starts, because each thread keeps a pointer to its element and
  // a growing vector would move them.
  std::vector<InternArgs> args(kInterners);
  std::vector<ThreadHandle_t> threads;
  for (int t = 0; t < kInterners; ++t) {
    args[t].variant = t;
    threads.push_back(CreateSimpleThread(&InternAll, &args[t]));
    ASSERT_NE(threads.back(), nullptr);
  }
  ASSERT_EQ(ThreadWaitForObjects(kInterners, threads.data(), true, TT_INFINITE), 0);
  for (ThreadHandle_t t : threads) ReleaseThreadHandle(t);

  IKeyValuesSystem* kv = KeyValuesSystem();
  std::vector<HKeySymbol> seen;
  for (int i = 0; i < kNames; ++i) {
    HKeySymbol s = args[0].symbols[i];
    ASSERT_NE(s, INVALID_KEY_SYMBOL);
    for (const InternArgs& a : args) EXPECT_EQ(a.symbols[i], s) << i;
    std::string expected = "kvthread_" + std::to_string(i);
    // The stored spelling is that of whichever thread came first, so the comparison ignores case.
    EXPECT_EQ(strcasecmp(kv->KeyNameForSymbol(s), expected.c_str()), 0);
    seen.push_back(s);
  }
  // unique finds only neighbouring duplicates, so the symbols are sorted first. Getting end() back
  // means that all 300 names have different symbols.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

}  // namespace
