// The path symbol table: texts interned once, found without regard to ASCII case,
// and each table's symbols its own even where a thread remembers recent finds.
#include "core/pathsymbols.h"

#include <gtest/gtest.h>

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
