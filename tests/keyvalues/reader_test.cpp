// The key-values text reader: tokens, quoting, escapes, comments, conditionals,
// value types, errors with their key-path trail, and hostile text.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "keyvalues_test_util.h"
#include "keyvaluesreader.h"
#include "qstdlib/ikeyvaluessystem.h"
#include "rung1/keyvalues.h"

namespace {

using kv_test::DescribeChain;
using kv_test::WarningCapture;

// Feeds texts to KeyValues::ParseText and compares the resulting tree, written as one compact
// string, and the exact warning text with what each case expects. The table tests share Parse,
// which owns the root node and the warning capture for one text, and Error, which builds an
// expected message with its key trail. Further tests drive CKeyValuesReader token by token, push
// its length and nesting limits, and check copying, freeing and the byte layout of nodes. Nodes
// come from Create and go back through DeleteNode, so pointers into a tree are good only until
// then.
struct ParseCase {
  const char* label;
  std::string text;
  bool escapes;
  bool evaluateConditionals;
  std::string tree;
  std::string warnings;  // the exact warning text ("" for none)
};

// The capture starts before the root exists and is read after the root is deleted, so warnings
// from parsing, describing and freeing all land in the compared text. ParseText is expected to
// return true even for malformed text; faults show up only as warnings. A null warnings pointer
// drops them.
std::string Parse(const std::string& text, bool escapes, bool evaluate, std::string* warnings) {
  WarningCapture capture;
  KeyValues* root = KeyValues::Create("root");
  root->useEscapes = escapes;
  root->evaluateConditionals = evaluate;
  EXPECT_TRUE(root->ParseText("test.txt", text.c_str(), nullptr, nullptr));
  std::string tree = DescribeChain(root);
  root->DeleteNode();
  if (warnings) *warnings = capture.Taken();
  return tree;
}

// The file name is the one Parse passes in. The trail brings its own closing comma and space, and
// an empty trail still leaves an empty line.
std::string Error(const std::string& message, const std::string& trail) {
  return "KeyValues Error: " + message + " in file test.txt\n" + trail + "\n";
}

// In the expected trees i, f, s and u mark int, float, string and unsigned 64-bit values, {} a key
// with neither value nor children, and " ; " separates top-level keys. The first top-level key
// takes over the root node, so "root" shows up only when the text holds no key. In the hex case c
// has 16 digits after the prefix and stays exact as an unsigned value, while d has 15 and reads as
// float 0.
TEST(KeyValuesReader, TextParsesIntoTrees) {
  const ParseCase cases[] = {
      {"value types", R"("a" { "b" "1" "c" "1.5" "d" "x" "e" "" })", false, true,
       R"(a{b:i1 c:f1.5 d:s"x" e:s""})", ""},
      {"unquoted tokens", "a { b 1 c -2 d 1e3 e 12abc f \" 7\" g nan }", false, true,
       R"(a{b:i1 c:i-2 d:f1000 e:s"12abc" f:i7 g:fnan})", ""},
      {"ints beyond 32 bits are strings", "a { b 3000000000 c -2147483648 d 2147483647 }", false, true,
       R"(a{b:s"3000000000" c:i-2147483648 d:i2147483647})", ""},
      {"18-character hex is unsigned 64-bit", "a { b 0x00000000000000ff c 0xFFFFFFFFFFFFFFFF d 0x000000000000000 }",
       false, true, R"(a{b:u255 c:u18446744073709551615 d:f0})", ""},
      {"nested blocks and following keys", "a { b { c 1 } d 2 } e { }", false, true, "a{b{c:i1} d:i2} ; e{}", ""},
      {"comments and white space", "// note\n a\n{\t// inside\n b \"//kept\" // after\n}\n// end", false, true,
       R"(a{b:s"//kept"})", ""},
      {"newlines inside quotes", "a { b \"one\ntwo\" }", false, true, "a{b:s\"one\ntwo\"}", ""},
      {"braces end unquoted tokens", "a{b{c 1}d\"x\"}", false, true, R"(a{b{c:i1} d:s"x"})", ""},
      {"a quoted brace is a name", R"(a { "}" 1 "{" 2 })", false, true, "a{}:i1 {:i2}", ""},
      {"conditionals evaluated", "a { b \"1\" [$WIN32] c \"2\" [$X360] }", false, true, "a{b:i1}", ""},
      {"conditionals not evaluated", "a { b \"1\" [$WIN32] c \"2\" [$X360] }", false, false, "a{b:i1 c:i2}", ""},
      {"conditional blocks", "a { b [$X360] { c 1 } d [!$X360] { e 2 } }", false, true, "a{d{e:i2}}", ""},
      {"a dropped top-level block lends its node", "a [$X360] { b 1 } a2 { c 2 }", false, true, "a2{c:i2}", ""},
      {"a dropped later top-level block", "a { } b [$X360] { x 1 } c { y 2 }", false, true, "a{} ; c{y:i2}", ""},
      {"escapes on", R"(a { b "x\ty" c "q\"q" d "back\\slash" e "cut\zrest" f "\n\r\v\b\f\a\?\'" })", true,
       true, "a{b:s\"x\ty\" c:s\"q\"q\" d:s\"back\\slash\" e:s\"cut\" f:s\"\n\r\v\b\f\a?'\"}", ""},
      {"escapes off", R"(a { b "x\ty" c "q\" })", false, true, "a{b:s\"x\\ty\" c:s\"q\\\"}", ""},
      {"0x7F cuts a quoted token without escapes", "a { b \"ab\x7f" "cd\" }", false, true, R"(a{b:s"ab"})", ""},
      {"a quote that never closes", "a { b \"xyz", false, true, R"(a{b:s"xyz"})",
       Error("RecursiveLoadFromBuffer:  got EOF instead of keyname", "a, ")},
      {"empty text", "", false, true, "root{}", ""},
      {"a text of comments only", "// nothing\n", false, true, "root{}", ""},
  };
  for (const ParseCase& c : cases) {
    std::string warnings;
    EXPECT_EQ(Parse(c.text, c.escapes, c.evaluateConditionals, &warnings), c.tree) << c.label;
    EXPECT_EQ(warnings, c.warnings) << c.label;
  }
}

// A key joins the tree before its value is read, so one cut short stays as an empty key: "a { b }"
// gives a{b{}}. Names in (*...*) are left over in trail slots deeper than the current depth. For
// "a { b { c 1" the block of b reports first with "a, b, ", then the block of a meets the same end
// of text and reports "a, (*b*), ".
TEST(KeyValuesReader, ErrorsReportTheKeyTrailAndKeepWhatWasRead) {
  const ParseCase cases[] = {
      {"} in key", "a { b }", false, true, "a{b{}}", Error("RecursiveLoadFromBuffer:  got } in key", "a, ")},
      {"} in a nested key", "a { b { c } }", false, true, "a{b{c{}}}",
       Error("RecursiveLoadFromBuffer:  got } in key", "a, b, ")},
      {"deeper slots than the current depth", "a { b { c 1 } d }", false, true, "a{b{c:i1} d{}}",
       Error("RecursiveLoadFromBuffer:  got } in key", "a, d, (*b*), ")},
      {"end of text in every open block", "a { b { c 1", false, true, "a{b{c:i1}}",
       Error("RecursiveLoadFromBuffer:  got EOF instead of keyname", "a, b, ") +
           Error("RecursiveLoadFromBuffer:  got EOF instead of keyname", "a, (*b*), ")},
      {"end of text after a key", "a { b", false, true, "a{b{}}",
       Error("RecursiveLoadFromBuffer:  got NULL key", "a, ")},
      // After an error the enclosing level reads on from where the text stands: here
      // the top level takes "1" and "}" as key names.
      {"empty key name", R"(a { "" 1 } b { })", false, true, "a{} ; 1{} ; b{}",
       Error("RecursiveLoadFromBuffer:  got empty keyname", "a, ") +
           Error("LoadFromBuffer: missing {", "(*a*), ")},
      {"two conditionals", "a { b [$WIN32] [$WIN32] }", false, true, "a{b{}} ; }{}",
       Error("RecursiveLoadFromBuffer:  got conditional between key and value", "a, ") +
           Error("LoadFromBuffer: missing {", "(*a*), ")},
      {"missing {", "a b c { }", false, true, "a{} ; c{}", Error("LoadFromBuffer: missing {", "")},
      {"#include without a name", "#include \"\" a { }", false, true, "a{}", Error("#include is NULL ", "")},
      {"#base at the end", "a { } #base", false, true, "a{}", Error("#base is NULL ", "(*a*), ")},
      {"includes need a file system", "#include \"other.txt\" a { b 1 }", false, true, "a{b:i1}", ""},
  };
  for (const ParseCase& c : cases) {
    std::string warnings;
    EXPECT_EQ(Parse(c.text, c.escapes, c.evaluateConditionals, &warnings), c.tree) << c.label;
    EXPECT_EQ(warnings, c.warnings) << c.label;
  }
}

// An unknown symbol fails with and without the "!", so negation is not a plain inversion. A token
// is matched as a whole: [$X360||$WIN32] is false although [$WIN32] alone holds.
TEST(KeyValuesReader, ConditionsHoldForTheDesktopPlatform) {
  const struct {
    const char* token;
    bool holds;
  } cases[] = {
      {"[$WIN32]", true},   {"[!$WIN32]", false}, {"[$WINDOWS]", true}, {"[$win32]", true},
      {"[$X360]", false},   {"[!$X360]", true},   {"[$OSX]", false},    {"[!$OSX]", true},
      {"[$LINUX]", false},  {"[!$LINUX]", true},  {"[$POSIX]", false},  {"[!$POSIX]", true},
      {"[$UNKNOWN]", false}, {"[!$UNKNOWN]", false}, {"[$X360||$WIN32]", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyValues::ConditionHolds(c.token), c.holds) << c.token;
  EXPECT_FALSE(KeyValues::ConditionHolds(nullptr));
}

TEST(KeyValuesReader, TokensAndTheirFlags) {
  KeyValues* root = KeyValues::Create("tokens");
  CKeyValuesReader reader(root, nullptr, nullptr, nullptr);
  // The conditional flag depends on bracket order: "a[b]c" has its "[" first and counts, "a]b["
  // does not, and neither do brackets inside quotes.
  const std::string text = "  plain \"quoted [x]\" [$X360] a[b]c a]b[ { } // gone\n last";
  reader.SetText(text.c_str(), text.size());
  const struct {
    const char* text;
    bool quoted;
    bool conditional;
  } expected[] = {{"plain", false, false}, {"quoted [x]", true, false}, {"[$X360]", false, true},
                  {"a[b]c", false, true},  {"a]b[", false, false},      {"{", false, false},
                  {"}", false, false},     {"last", false, false}};
  for (const auto& e : expected) {
    // Both flags start as true, so a ReadToken that left them untouched would fail on the first
    // token, where both must be false.
    bool quoted = true, conditional = true;
    const char* token = reader.ReadToken(&quoted, &conditional);
    ASSERT_NE(token, nullptr) << e.text;
    EXPECT_STREQ(token, e.text);
    EXPECT_EQ(quoted, e.quoted) << e.text;
    EXPECT_EQ(conditional, e.conditional) << e.text;
  }
  bool quoted, conditional;
  EXPECT_EQ(reader.ReadToken(&quoted, &conditional), nullptr);
  // The reader never reads past the length it was given.
  const char bounded[] = {'a', 'b', 'c', 'd'};
  // The array has no terminating zero, so only the length of 2 can stop the read after "ab". The
  // reader also accepts a new text after reaching the end of the previous one.
  reader.SetText(bounded, 2);
  EXPECT_STREQ(reader.ReadToken(&quoted, &conditional), "ab");
  EXPECT_EQ(reader.ReadToken(&quoted, &conditional), nullptr);
  root->DeleteNode();
}

// The unquoted key has 5000 characters and the quoted value 6000. What is cut off must still be
// consumed: if the last 905 characters of the key stayed in the text, they would be read as its
// value.
TEST(KeyValuesReader, LongTokensKeep4095Characters) {
  const std::string longName(5000, 'k');
  const std::string longValue(6000, 'v');
  std::string warnings;
  const std::string tree = Parse("a { " + longName + " \"" + longValue + "\" }", false, true, &warnings);
  EXPECT_EQ(tree, "a{" + longName.substr(0, 4095) + ":s\"" + longValue.substr(0, 4095) + "\"}");
  // Only the unquoted token reports, once; the trail shows the block.
  EXPECT_EQ(warnings, Error(" ReadToken overflow", "a, "));

  // Exactly at the limit nothing is lost or reported; character 4096 is the first to overflow.
  const std::string exact(4095, 'e');
  EXPECT_EQ(Parse("a { " + exact + " 1 }", false, true, &warnings), "a{" + exact + ":i1}");
  EXPECT_EQ(warnings, "");
}

// The FF FE mark announces little-endian UTF-16, so each unit goes in low byte first: U+00E9 is E9
// 00 here and C3 A9 in the tree.
TEST(KeyValuesReader, Utf16TextParsesLikeItsUtf8Form) {
  const std::u16string wide = u"\"a\" { \"b\" \"\u00e9t\u00e9\" c 1 [$X360] }";
  std::string bytes = "\xff\xfe";
  for (char16_t unit : wide) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  // ParseText gets no length, so the text has to end in a zero unit of two bytes; the string's own
  // terminator supplies only one.
  bytes += std::string(2, '\0');
  KeyValues* root = KeyValues::Create("root");
  EXPECT_TRUE(root->ParseText("wide.txt", bytes.data(), nullptr, nullptr));
  EXPECT_EQ(DescribeChain(root), "a{b:s\"\xc3\xa9t\xc3\xa9\"}");
  root->DeleteNode();
}

// The refused part has to be skipped up to its matching brace. Closing braces left in the text
// would be read as top-level key names, as in the error table, and "after" would not be the next
// key.
TEST(KeyValuesReader, DeepNestingIsRefusedNotACrash) {
  const int depth = 100000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "k {";
  text += " leaf 1 ";
  for (int i = 0; i < depth; ++i) text += "}";
  text += " after { x 1 }";
  std::string warnings;
  KeyValues* root = KeyValues::Create("root");
  {
    WarningCapture capture;
    root->ParseText("deep.txt", text.c_str(), nullptr, nullptr);
    warnings = capture.Taken();
  }
  int levels = 0;
  // The root itself became the first "k", so following first children from it counts the whole
  // nest that was kept.
  for (const KeyValues* key = root; key; key = key->GetFirstSubKey()) ++levels;
  EXPECT_EQ(levels, CKeyValuesReader::kMaxNesting + 1);  // the root, its block and the nested ones kept
  ASSERT_NE(root->GetNextKey(), nullptr);
  EXPECT_STREQ(root->GetNextKey()->GetName(), "after");  // the text after the deep block is read
  EXPECT_NE(warnings.find("RecursiveLoadFromBuffer:  blocks nested too deeply in file deep.txt"), std::string::npos);
  root->DeleteNode();
}

TEST(KeyValuesNode, CopiesNamesAndFreesLongChains) {
  KeyValues* root = KeyValues::Create("root");
  root->ParseText("copy.txt", "a { b 1 c { d \"x\" } e 0x0000000000000010 f 2.5 }", nullptr, nullptr);
  KeyValues* copy = root->DeepCopy();
  EXPECT_EQ(DescribeChain(copy), DescribeChain(root));
  // Equal strings at different addresses: each tree is deleted on its own, so the copy must not
  // lean on the original's storage.
  EXPECT_NE(copy->FindKey("c")->FindKey("d")->stringValue, root->FindKey("c")->FindKey("d")->stringValue);
  EXPECT_EQ(root->FindKey("missing"), nullptr);
  EXPECT_EQ(root->FindKey("C"), root->FindKey("c"));  // names are interned without case
  copy->DeleteNode();

  // A long chain of following keys and a long list of sub-keys free without
  // recursion.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "k { } ";
  KeyValues* chain = KeyValues::Create("chain");
  chain->ParseText("chain.txt", text.c_str(), nullptr, nullptr);
  int count = 0;
  // The node made by Create becomes the first "k", so the count is 200000 and not one more.
  for (const KeyValues* key = chain; key; key = key->GetNextKey()) ++count;
  EXPECT_EQ(count, 200000);
  chain->DeleteNode();
  root->DeleteNode();
}

TEST(KeyValuesNode, NewNodesAndTheirLayout) {
  KeyValues* node = KeyValues::Create("fresh");
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->GetName(), "fresh");
  EXPECT_EQ(node->dataType, KeyValues::TYPE_NONE);
  EXPECT_FALSE(node->useEscapes);
  EXPECT_TRUE(node->evaluateConditionals);
  EXPECT_EQ(node->next, nullptr);
  EXPECT_EQ(node->firstChild, nullptr);
  EXPECT_EQ(node->linkedTree, nullptr);
  node->DeleteNode();
  // A null name is accepted: the node keeps INVALID_KEY_SYMBOL and GetName returns an empty
  // string, not null.
  KeyValues* unnamed = KeyValues::Create(nullptr);
  EXPECT_EQ(unnamed->keyNameSymbol, INVALID_KEY_SYMBOL);
  EXPECT_STREQ(unnamed->GetName(), "");
  unnamed->DeleteNode();

  // These offsets pin the field order for 8-byte pointers. dataType and the two flags take one
  // byte each at 32 to 34, padding runs to 39 so that next sits on an 8-byte boundary at 40, and
  // the last pointer ends at 64. Moving a field or adding one at the end breaks a check.
  EXPECT_EQ(offsetof(KeyValues, keyNameSymbol), 0u);
  EXPECT_EQ(offsetof(KeyValues, stringValue), 8u);
  EXPECT_EQ(offsetof(KeyValues, wideValue), 16u);
  EXPECT_EQ(offsetof(KeyValues, numberValue), 24u);
  EXPECT_EQ(offsetof(KeyValues, dataType), 32u);
  EXPECT_EQ(offsetof(KeyValues, useEscapes), 33u);
  EXPECT_EQ(offsetof(KeyValues, evaluateConditionals), 34u);
  EXPECT_EQ(offsetof(KeyValues, next), 40u);
  EXPECT_EQ(offsetof(KeyValues, firstChild), 48u);
  EXPECT_EQ(offsetof(KeyValues, linkedTree), 56u);
  EXPECT_EQ(sizeof(KeyValues), 64u);
}

}  // namespace
