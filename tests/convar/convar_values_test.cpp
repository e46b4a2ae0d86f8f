// Console variables without a service: parsing, clamping, text storage, callbacks.
#include <climits>
#include <cmath>

#include "convar_test_support.h"

namespace {

// Reaches the text buffer of a variable.
class TextProbe : public ConVar {
 public:
  using ConVar::ConVar;
  // Exposes the address itself, so a test can tell a reused buffer from a reallocated one.
  const char* Buffer() const { return m_pszString; }
  // Counts the terminator too: "abc" gives 4.
  int Capacity() const { return m_StringLength; }
};

struct ChangeRecord {
  IConVar* var;
  // Copied, so the record does not depend on how long the callback's pointer stays valid.
  std::string oldText;
  float oldFloat;
};
std::vector<ChangeRecord> g_changes;
void RecordChange(IConVar* var, const char* oldText, float oldFloat) {
  g_changes.push_back({var, oldText, oldFloat});
}

class ConVarValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DisconnectHostServices();  // no service: nothing is registered or notified
    g_changes.clear();
  }
};

TEST_F(ConVarValuesTest, DefaultsParseLikeAtof) {
  struct Case {
    const char* text;
    // The parsed number cut toward zero: "1.9" gives 1 and "-0.99" gives 0. Text after the number
    // is ignored, yet the stored string keeps it.
    int intValue;
    float floatValue;
  };
  const Case cases[] = {
      {"16", 16, 16.0f}, {"1.9", 1, 1.9f}, {"-1.5", -1, -1.5f}, {"0", 0, 0.0f},       {"abc", 0, 0.0f},
      {"3xyz", 3, 3.0f}, {"", 0, 0.0f},    {"  7", 7, 7.0f},    {"-0.99", 0, -0.99f}, {"2.5e1", 25, 25.0f},
  };
  for (const Case& c : cases) {
    ConVar var("test_default", c.text, FCVAR_UNREGISTERED);
    EXPECT_EQ(var.GetInt(), c.intValue) << c.text;
    EXPECT_FLOAT_EQ(var.GetFloat(), c.floatValue) << c.text;
    EXPECT_STREQ(var.GetString(), c.text);
    EXPECT_STREQ(var.GetDefault(), c.text);
  }
}

TEST_F(ConVarValuesTest, NullDefaultAndHelpReadAsEmpty) {
  ConVar var("test_null_default", nullptr, FCVAR_UNREGISTERED, nullptr);
  EXPECT_STREQ(var.GetDefault(), "");
  EXPECT_STREQ(var.GetString(), "");
  EXPECT_STREQ(var.HelpText(), "");
  EXPECT_EQ(var.GetInt(), 0);
}

TEST_F(ConVarValuesTest, IntegerTruncationSaturatesOutOfRange) {
  // Truncation of a float beyond int range would be undefined; it saturates.
  struct Case {
    const char* text;
    int intValue;
  };
  // 2147483520 is the largest float below 2^31, so it must convert exactly instead of saturating.
  // NaN has no nearest limit and reads as 0.
  const Case cases[] = {{"1e20", INT_MAX}, {"-1e20", INT_MIN}, {"nan", 0}, {"2147483520", 2147483520}};
  for (const Case& c : cases) {
    ConVar var("test_saturate", c.text, FCVAR_UNREGISTERED);
    EXPECT_EQ(var.GetInt(), c.intValue) << c.text;
  }
}

TEST_F(ConVarValuesTest, DefaultIsNotClamped) {
  // The range is 0 to 10, yet the default of 50 stands: limits are applied by the setters, not at
  // construction.
  ConVar var("test_unclamped", "50", FCVAR_UNREGISTERED, "", true, 0.0f, true, 10.0f);
  EXPECT_EQ(var.GetInt(), 50);
  EXPECT_STREQ(var.GetString(), "50");
}

TEST_F(ConVarValuesTest, SetFromFloatWithTheCurrentValueChangesNothing) {
  ConVar var("test_same_float", "2.5", FCVAR_UNREGISTERED, "", false, 0, false, 0, RecordChange);
  var.SetFromFloat(2.5f);
  EXPECT_TRUE(g_changes.empty());
  EXPECT_STREQ(var.GetString(), "2.5");  // not rewritten as "2.500000"
  var.SetFromInt(2);                     // the int value is 2 too
  EXPECT_TRUE(g_changes.empty());
  EXPECT_STREQ(var.GetString(), "2.5");
}

TEST_F(ConVarValuesTest, SetFromTextAlwaysStoresAndNotifies) {
  ConVar var("test_same_text", "3", FCVAR_UNREGISTERED, "", false, 0, false, 0, RecordChange);
  // Setting equal text still counts as a change, unlike the numeric setters. The second call then
  // stores "3.0" as written, although its value is the same.
  var.SetFromText("3");
  var.SetFromText("3.0");
  ASSERT_EQ(g_changes.size(), 2u);
  EXPECT_EQ(g_changes[0].var, static_cast<IConVar*>(&var));
  EXPECT_EQ(g_changes[0].oldText, "3");
  EXPECT_EQ(g_changes[1].oldText, "3");
  EXPECT_FLOAT_EQ(g_changes[1].oldFloat, 3.0f);
  EXPECT_STREQ(var.GetString(), "3.0");
}

TEST_F(ConVarValuesTest, SettersFormatAndReportTheOldValue) {
  ConVar var("test_setters", "1", FCVAR_UNREGISTERED, "", false, 0, false, 0, RecordChange);
  // A float is stored with six decimals, an integer without any, and the integer value is the
  // float cut toward zero.
  var.SetFromFloat(2.25f);
  EXPECT_STREQ(var.GetString(), "2.250000");
  EXPECT_EQ(var.GetInt(), 2);
  var.SetFromInt(-7);
  EXPECT_STREQ(var.GetString(), "-7");
  EXPECT_FLOAT_EQ(var.GetFloat(), -7.0f);
  var.SetFromText(nullptr);  // no text reads as 0 and stores ""
  EXPECT_STREQ(var.GetString(), "");
  EXPECT_EQ(var.GetInt(), 0);
  ASSERT_EQ(g_changes.size(), 3u);
  // Each record holds the state before its own call, so the old texts follow the chain "1",
  // "2.250000", "-7".
  EXPECT_EQ(g_changes[0].oldText, "1");
  EXPECT_FLOAT_EQ(g_changes[0].oldFloat, 1.0f);
  EXPECT_EQ(g_changes[1].oldText, "2.250000");
  EXPECT_FLOAT_EQ(g_changes[1].oldFloat, 2.25f);
  EXPECT_EQ(g_changes[2].oldText, "-7");
  EXPECT_FLOAT_EQ(g_changes[2].oldFloat, -7.0f);
}

TEST_F(ConVarValuesTest, ClampingToTheRange) {
  struct Case {
    const char* name;
    float min;  // the maximum is 10 throughout
    // Lambdas without captures convert to a plain function pointer, so one table can drive all
    // three setters.
    void (*set)(ConVar&);
    const char* text;
    float floatValue;
    int intValue;
  };
  // Only a clamped value is reformatted: "20" becomes "10.000000", while "4.5" keeps its spelling.
  // Integer sets write integer text, so 0 against a minimum of 1.5 stores the float 1.5 but the
  // text and integer 1.
  const Case cases[] = {
      {"text above max", -2, [](ConVar& v) { v.SetFromText("20"); }, "10.000000", 10.0f, 10},
      {"text below min", -2, [](ConVar& v) { v.SetFromText("-4"); }, "-2.000000", -2.0f, -2},
      {"text inside", -2, [](ConVar& v) { v.SetFromText("4.5"); }, "4.5", 4.5f, 4},
      {"no text below min", 1, [](ConVar& v) { v.SetFromText(nullptr); }, "1.000000", 1.0f, 1},
      {"float above max", -2, [](ConVar& v) { v.SetFromFloat(99.0f); }, "10.000000", 10.0f, 10},
      {"int above max", -2, [](ConVar& v) { v.SetFromInt(11); }, "10", 10.0f, 10},
      {"int below min", -2, [](ConVar& v) { v.SetFromInt(-3); }, "-2", -2.0f, -2},
      {"int to fractional min", 1.5f, [](ConVar& v) { v.SetFromInt(0); }, "1", 1.5f, 1},
  };
  for (const Case& c : cases) {
    // A fresh variable for each case, starting at 5 inside every range used, so no result depends
    // on an earlier set.
    ConVar var("test_clamp", "5", FCVAR_UNREGISTERED, "", true, c.min, true, 10.0f);
    c.set(var);
    EXPECT_STREQ(var.GetString(), c.text) << c.name;
    EXPECT_FLOAT_EQ(var.GetFloat(), c.floatValue) << c.name;
    EXPECT_EQ(var.GetInt(), c.intValue) << c.name;
  }
}

TEST_F(ConVarValuesTest, ClampToRangeReportsWhetherItChangedTheValue) {
  ConVar var("test_clamp_op", "0", FCVAR_UNREGISTERED, "", true, 1.0f, true, 3.0f);
  float v = 0.5f;
  // The argument is changed in place and the result says whether that happened: 0.5 becomes 1 and
  // returns true, while 2 is left alone and returns false.
  EXPECT_TRUE(var.ClampToRange(v));
  EXPECT_FLOAT_EQ(v, 1.0f);
  v = 2.0f;
  EXPECT_FALSE(var.ClampToRange(v));
  v = 3.5f;
  EXPECT_TRUE(var.ClampToRange(v));
  EXPECT_FLOAT_EQ(v, 3.0f);
  // With neither limit enabled, even a huge negative value passes unchanged.
  ConVar open("test_clamp_open", "0", FCVAR_UNREGISTERED);
  v = -1e30f;
  EXPECT_FALSE(open.ClampToRange(v));
}

TEST_F(ConVarValuesTest, NeverAsStringKeepsTheTextAndSendsNothing) {
  // With this flag the setters update only the numbers. The text stays at the default "4" while
  // the value reaches 12, and the change callback is not run.
  ConVar var("test_never_text", "4", FCVAR_UNREGISTERED | FCVAR_NEVER_AS_STRING, "", false, 0, false, 0,
             RecordChange);
  var.SetFromInt(9);
  var.SetFromFloat(1.5f);
  var.SetFromText("12");
  EXPECT_STREQ(var.GetString(), "4");
  EXPECT_FLOAT_EQ(var.GetFloat(), 12.0f);
  EXPECT_EQ(var.GetInt(), 12);
  EXPECT_TRUE(g_changes.empty());
}

TEST_F(ConVarValuesTest, StoreTextGrowsOnlyWhenNeeded) {
  TextProbe var("test_store", "abc", FCVAR_UNREGISTERED, "", false, 0, false, 0, RecordChange);
  EXPECT_EQ(var.Capacity(), 4);

  var.StoreText("a much longer text", 1.0f);  // reallocates to length + 1
  // Eighteen characters plus the terminator.
  EXPECT_EQ(var.Capacity(), 19);
  EXPECT_STREQ(var.GetString(), "a much longer text");
  const char* grown = var.Buffer();

  var.StoreText("short", 2.0f);  // keeps the buffer
  // The same address proves that the shorter text was written into the existing allocation, whose
  // capacity stays at 19.
  EXPECT_EQ(var.Buffer(), grown);
  EXPECT_EQ(var.Capacity(), 19);
  EXPECT_STREQ(var.GetString(), "short");

  var.StoreText(nullptr, 3.0f);  // no text: empty
  EXPECT_EQ(var.Buffer(), grown);
  EXPECT_STREQ(var.GetString(), "");

  // Source and destination are the same buffer here, so the store must cope with its input
  // overlapping its output.
  var.StoreText(var.GetString(), 4.0f);  // its own text
  EXPECT_STREQ(var.GetString(), "");

  // All four stores notify, including the last, which replaces empty text with empty text.
  ASSERT_EQ(g_changes.size(), 4u);
  EXPECT_EQ(g_changes[0].oldText, "abc");
  EXPECT_EQ(g_changes[1].oldText, "a much longer text");
  // The second argument of StoreText is passed on as the old float value. It is not read from the
  // variable, which holds 0 throughout.
  EXPECT_FLOAT_EQ(g_changes[1].oldFloat, 2.0f);
  EXPECT_EQ(g_changes[2].oldText, "short");
  EXPECT_EQ(g_changes[3].oldText, "");
  // StoreText touches the text only.
  EXPECT_FLOAT_EQ(var.GetFloat(), 0.0f);
}

TEST_F(ConVarValuesTest, SetFromItsOwnTextWhileGrowing) {
  // The buffer starts with room for "5" and its terminator only, and the minimum of 10 forces a
  // longer text.
  TextProbe var("test_alias", "5", FCVAR_UNREGISTERED, "", true, 10.0f, false, 0);
  // The argument points into the very buffer that has to be replaced, so it must not be read after
  // that buffer is freed. "10.000000" needs nine characters plus the terminator, hence the
  // capacity of 10.
  var.SetFromText(var.GetString());  // clamped: the new text is longer than the buffer
  EXPECT_STREQ(var.GetString(), "10.000000");
  EXPECT_EQ(var.Capacity(), 10);
  var.SetFromText(var.GetString());
  EXPECT_STREQ(var.GetString(), "10.000000");
}

TEST_F(ConVarValuesTest, FaceForwardsToTheParent) {
  ConVar var("test_face", "1", FCVAR_UNREGISTERED | 0x40, "help");
  // The interface has its own setter names, and calls through it must change the same value that
  // the variable's getters return.
  IConVar* face = &var;
  face->SetInt(3);
  EXPECT_EQ(var.GetInt(), 3);
  face->SetFloat(4.5f);
  EXPECT_FLOAT_EQ(var.GetFloat(), 4.5f);
  face->SetText("6");
  EXPECT_STREQ(var.GetString(), "6");
  EXPECT_STREQ(face->Name(), "test_face");
  EXPECT_TRUE(face->HasAnyFlag(0x40));
  EXPECT_FALSE(face->HasAnyFlag(0x80));
  EXPECT_FALSE(var.IsCallable());
  // Flags are added to those given at construction, so 0x80 tests as set only from here on.
  var.AddFlagBits(0x80);
  EXPECT_TRUE(var.HasAnyFlag(0x80));
  EXPECT_STREQ(var.HelpText(), "help");
}

TEST_F(ConVarValuesTest, EmptyVariableIgnoresSetsThroughItsFace) {
  ConVar* empty = EmptyConVar();
  ASSERT_NE(empty, nullptr);
  IConVar* face = empty;
  // None of the three setters may have an effect: the value stays 0 and the text "0".
  face->SetInt(5);
  face->SetFloat(5.0f);
  face->SetText("5");
  EXPECT_EQ(empty->GetInt(), 0);
  EXPECT_STREQ(empty->GetString(), "0");
  EXPECT_STREQ(face->Name(), "");
  // A mask of -1 has every bit set, so false here means that the variable carries no flag at all.
  EXPECT_FALSE(face->HasAnyFlag(-1));
  // The name and flags are asked again through the other base class, since each base is a separate
  // way to reach them and both must agree.
  ConCommandBase* base = empty;
  EXPECT_STREQ(base->Name(), "");
  EXPECT_FALSE(base->HasAnyFlag(-1));
}

}  // namespace
