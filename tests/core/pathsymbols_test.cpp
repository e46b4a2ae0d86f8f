// The path symbol table: texts interned once, found without regard to ASCII case,
// and each table's symbols its own even where a thread remembers recent finds.
#include "core/pathsymbols.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>

namespace {

TEST(PathSymbols, TextsAreInternedOnceAndFoundInAnyCase) {
  CPathSymbolTable table;
  const PathSymbol_t game = table.AddString("GAME");
  EXPECT_NE(game, PATH_SYMBOL_INVALID);
  EXPECT_EQ(table.AddString("game"), game);
  EXPECT_EQ(table.Find("Game"), game);
  EXPECT_STREQ(table.String(game), "GAME");  // the first spelling is kept
  EXPECT_EQ(table.Find("MOD"), PATH_SYMBOL_INVALID);
  const PathSymbol_t mod = table.AddString("MOD");  // found missing a moment ago
  EXPECT_NE(mod, game);
  EXPECT_EQ(table.Find("MOD"), mod);
  const std::string longText(300, 'x');  // longer than what a thread remembers
  const PathSymbol_t longSymbol = table.AddString(longText.c_str());
  EXPECT_EQ(table.Find(longText.c_str()), longSymbol);
  EXPECT_EQ(table.String(longSymbol), longText);
  EXPECT_EQ(table.AddString(nullptr), PATH_SYMBOL_INVALID);
  EXPECT_STREQ(table.String(PATH_SYMBOL_INVALID), "");
  // A remembered text answers only for itself, not for a text it begins or that begins it.
  EXPECT_EQ(table.Find("GAME"), game);
  EXPECT_EQ(table.Find("GAMES"), PATH_SYMBOL_INVALID);
  EXPECT_EQ(table.Find("GAM"), PATH_SYMBOL_INVALID);
  EXPECT_EQ(table.Find(""), PATH_SYMBOL_INVALID);
  EXPECT_EQ(table.Find("gamE"), game);
}

// Texts around the longest a thread remembers (20 characters), each a prefix of
// the next: every find, first or repeated, answers with the text's own symbol.
TEST(PathSymbols, TextsAroundTheRememberedLengthAnswerForThemselvesOnly) {
  CPathSymbolTable table;
  const size_t lengths[] = {18, 19, 20, 21, 22, 24};
  PathSymbol_t symbols[std::size(lengths)];
  for (size_t i = 0; i < std::size(lengths); ++i) {
    symbols[i] = table.AddString(std::string(lengths[i], 'P').c_str());
    ASSERT_NE(symbols[i], PATH_SYMBOL_INVALID);
  }
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < std::size(lengths); ++i) {
      SCOPED_TRACE(lengths[i]);
      EXPECT_EQ(table.Find(std::string(lengths[i], 'p').c_str()), symbols[i]);
    }
    for (size_t absent : {17, 23, 25}) EXPECT_EQ(table.Find(std::string(absent, 'P').c_str()), PATH_SYMBOL_INVALID);
  }
}

// Tables made one after another (even at one address) never answer with each
// other's symbols.
TEST(PathSymbols, EveryTableAnswersWithItsOwnSymbols) {
  for (int round = 0; round < 4; ++round) {
    auto table = std::make_unique<CPathSymbolTable>();
    for (int i = 0; i < round; ++i) table->AddString(("filler" + std::to_string(i)).c_str());
    const PathSymbol_t game = table->AddString("GAME");
    EXPECT_EQ(game, static_cast<PathSymbol_t>(round));
    EXPECT_EQ(table->Find("GAME"), game);
    EXPECT_EQ(table->AddString("GAME"), game);
  }
}

}  // namespace
