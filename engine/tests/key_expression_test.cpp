#include "engine/xbase/key_expression.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// NAME C10, CITY C8, AMT N8.2, BDATE D, ACTIVE L, QTY N6, NOTES M10.
const std::vector<FieldInfo> kFields = {
    {"NAME", 'C', 10, 0}, {"CITY", 'C', 8, 0},   {"AMT", 'N', 8, 2},    {"BDATE", 'D', 8, 0},
    {"ACTIVE", 'L', 1, 0}, {"QTY", 'N', 6, 0},   {"NOTES", 'M', 10, 0},
};

// The deletion flag, then each field's bytes (which must have the field's length).
Bytes Record(const std::vector<FieldInfo>& fields, bool deleted, const std::vector<std::string>& values) {
  Bytes record{static_cast<std::uint8_t>(deleted ? '*' : ' ')};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(values[i].size(), fields[i].length) << fields[i].name;
    record.insert(record.end(), values[i].begin(), values[i].end());
  }
  return record;
}

const std::vector<Bytes>& Records() {
  static const std::vector<Bytes> records = {
      // 0: live
      Record(kFields, false, {"Smith Jr  ", "Oslo    ", "  123.45", "20000101", "T", "    42", "0000000001"}),
      // 1: deleted, blank date, leading blanks in NAME
      Record(kFields, true, {"  o'brien ", "PARIS   ", "   -2.50", "        ", "F", "    -7", "          "}),
      // 2: live, blank amount, Latin-1 bytes in CITY
      Record(kFields, false, {"ZZ        ", "\xFAst\xED    ", "        ", "19991231", "?", "999999", "          "}),
  };
  return records;
}

KeyValue MustEvaluate(const std::string& text, int record, const std::vector<FieldInfo>& fields = kFields,
                      const Bytes* bytes = nullptr) {
  Result<KeyExpression> expr = KeyExpression::Parse(text, fields);
  EXPECT_TRUE(expr.IsOk()) << expr.status().Detail();
  if (!expr.IsOk()) return {};
  Result<KeyValue> value = expr->Evaluate(bytes ? *bytes : Records()[static_cast<std::size_t>(record)]);
  EXPECT_TRUE(value.IsOk()) << value.status().Detail();
  if (!value.IsOk()) return {};
  EXPECT_EQ(value->type, expr->Type());
  // Evaluated into storage that an earlier value of another type left
  // behind, it is the same value.
  static KeyValue reused{KeyValueType::kCharacter, "left over from an earlier record", 7, true};
  const Status into = expr->EvaluateInto(bytes ? *bytes : Records()[static_cast<std::size_t>(record)], &reused);
  EXPECT_TRUE(into.IsOk()) << into.Detail();
  EXPECT_EQ(reused.type, value->type);
  EXPECT_EQ(reused.text, value->text);
  EXPECT_TRUE(reused.number == value->number || (std::isnan(reused.number) && std::isnan(value->number)));
  EXPECT_EQ(reused.logical, value->logical);
  return value.Value();
}

struct CharCase {
  std::string expr;
  int record;
  std::string expected;
  std::size_t width;
};

TEST(KeyExpressionTest, CharacterResultsAndWidths) {
  const std::vector<CharCase> cases = {
      {"NAME", 0, "Smith Jr  ", 10},
      {"name", 0, "Smith Jr  ", 10},
      {"T0->Name", 0, "Smith Jr  ", 10},
      {"UPPER(NAME)", 0, "SMITH JR  ", 10},
      {"upper(name)", 1, "  O'BRIEN ", 10},
      {"UPPE(NAME)", 0, "SMITH JR  ", 10},  // four-letter abbreviation
      {"LOWER(CITY)", 0, "oslo    ", 8},
      {"UPPER(CITY)", 2, "\xFA" "ST\xED    ", 8},  // only a-z change
      {"LOWER('\xC9" "Ab')", 0, "\xC9" "ab", 3},
      // + concatenates as is; - moves the left operand's trailing blanks to the end.
      {"CITY+NAME", 0, "Oslo    Smith Jr  ", 18},
      {"CITY-NAME", 0, "OsloSmith Jr      ", 18},
      {"'ab  '-'  cd'", 0, "ab  cd  ", 8},
      {"'   '-'x'", 0, "x   ", 4},
      {"CITY-NAME-'!'", 0, "OsloSmith Jr!      ", 19},
      {"\"x\"+'y'+[z]", 0, "xyz", 3},
      {"[it's]", 0, "it's", 4},
      {"TRIM(CITY)+'/'", 0, "Oslo/", 9},
      {"RTRIM(NAME)", 1, "  o'brien", 10},
      {"LTRIM(NAME)", 1, "o'brien ", 10},
      {"ALLTRIM(NAME)", 1, "o'brien", 10},
      {"ALLTRIM('   ')", 0, "", 0},
      {"SUBSTR(NAME,2,3)", 0, "mit", 3},
      {"SUBSTR(NAME,7)", 0, "Jr  ", 4},
      {"SUBSTR(NAME,11)", 0, "", 0},
      {"SUBSTR(NAME,0,2)", 0, "Sm", 2},
      {"SUBSTR(NAME,9,5)", 0, "  ", 2},
      {"SUBSTR(NAME,QTY-40,3)", 0, "mit", 3},
      {"SUBSTR(NAME,QTY,3)", 0, "", 3},
      {"SUBSTR(NAME,2,-1)", 0, "", 0},
      {"LEFT(NAME,3)", 0, "Smi", 3},
      {"LEFT(NAME,20)", 0, "Smith Jr  ", 10},
      {"RIGHT(NAME,4)", 0, "Jr  ", 4},
      {"RIGHT(NAME,-1)", 0, "", 0},
      {"LEFT(NAME,QTY/6)", 0, "Smith J", 10},
      {"DTOS(BDATE)", 0, "20000101", 8},
      {"DTOS(BDATE)", 1, "        ", 8},
      {"DTOC(BDATE)", 0, "01/01/00", 8},
      {"DTOC(BDATE)", 1, "  /  /  ", 8},
      {"DTOC(BDATE)", 2, "12/31/99", 8},
      {"DTOS(BDATE+1)", 2, "20000101", 8},
      {"DTOS(1+BDATE)", 2, "20000101", 8},
      {"DTOS(BDATE-366)", 0, "19981231", 8},
      {"DTOS(BDATE+1)", 1, "        ", 8},
      {"IIF(ACTIVE,NAME,CITY)", 0, "Smith Jr  ", 10},
      {"IIF(ACTIVE,NAME,CITY)", 1, "PARIS   ", 10},
      {"IIF(DELETED(),'gone','live')", 1, "gone", 4},
      {"DTOS(BDATE)+STR(AMT,8,2)", 0, "20000101  123.45", 16},
      {"STR(VAL('  12.5abc')*2,6,1)", 0, "  25.0", 6},
      {"STR(VAL(SUBSTR(NAME,1,3)),3)", 0, "  0", 3},
  };
  for (const CharCase& c : cases) {
    SCOPED_TRACE(c.expr + " on record " + std::to_string(c.record));
    Result<KeyExpression> expr = KeyExpression::Parse(c.expr, kFields);
    ASSERT_TRUE(expr.IsOk()) << expr.status().Detail();
    EXPECT_EQ(expr->Type(), KeyValueType::kCharacter);
    EXPECT_EQ(expr->Width(), c.width);
    KeyValue v = MustEvaluate(c.expr, c.record);
    EXPECT_EQ(v.text, c.expected);
    EXPECT_LE(v.text.size(), expr->Width());
  }
}

TEST(KeyExpressionTest, StrRoundsPadsAndOverflows) {
  const std::vector<CharCase> cases = {
      {"STR(AMT,8,2)", 0, "  123.45", 8},
      {"STR(AMT,8,2)", 1, "   -2.50", 8},
      {"STR(AMT,8,2)", 2, "    0.00", 8},  // blank field reads as 0
      {"STR(AMT)", 0, "       123", 10},  // default length 10, no decimals
      {"STR(AMT,5)", 0, "  123", 5},
      {"STR(AMT,6,1)", 0, " 123.5", 6},  // half away from zero
      {"STR(AMT,5,2)", 0, "123.5", 5},   // decimals give way to the length
      {"STR(AMT,3,2)", 0, "123", 3},
      {"STR(AMT,2)", 0, "**", 2},
      {"STR(-AMT,4)", 0, "-123", 4},
      {"STR(-AMT,3)", 0, "***", 3},  // the sign needs room too
      {"STR(QTY,6)", 2, "999999", 6},
      {"STR(QTY*10,6)", 2, "******", 6},
      {"STR(2.675,4,2)", 0, "2.68", 4},
      {"STR(2.5,2)", 0, " 3", 2},
      {"STR(-2.5,2)", 0, "-3", 2},
      {"STR(0.5,1)", 0, "1", 1},
      {"STR(-0.001,5,2)", 0, " 0.00", 5},
      {"STR(.5,4,2)", 0, "0.50", 4},
      {"STR(9.995,5,2)", 0, "10.00", 5},
      {"STR(99.95,4,1)", 0, " 100", 4},
      {"STR(1/3,12,10)", 0, "0.3333333333", 12},
      {"STR(1234567890123,13)", 0, "1234567890123", 13},
      {"STR(1/0,4)", 0, "****", 4},
      {"STR(AMT/0,3)", 2, "***", 3},  // 0/0
      {"STR(AMT,8+2,1+1)", 0, "    123.45", 10},
  };
  for (const CharCase& c : cases) {
    SCOPED_TRACE(c.expr + " on record " + std::to_string(c.record));
    Result<KeyExpression> expr = KeyExpression::Parse(c.expr, kFields);
    ASSERT_TRUE(expr.IsOk()) << expr.status().Detail();
    EXPECT_EQ(expr->Width(), c.width);
    EXPECT_EQ(MustEvaluate(c.expr, c.record).text, c.expected);
  }
}

struct NumCase {
  std::string expr;
  int record;
  KeyValueType type;
  double expected;
};

TEST(KeyExpressionTest, NumericAndDateResults) {
  const auto N = KeyValueType::kNumeric;
  const auto D = KeyValueType::kDate;
  const std::vector<NumCase> cases = {
      {"AMT", 0, N, 123.45},
      {"AMT", 1, N, -2.5},
      {"AMT", 2, N, 0},
      {"QTY", 1, N, -7},
      {"QTY*2+1", 0, N, 85},
      {"AMT/2", 0, N, 61.725},
      {"-AMT", 0, N, -123.45},
      {"+AMT", 0, N, 123.45},
      {"--QTY", 0, N, 42},
      {"(QTY+8)/10", 0, N, 5},
      {"2+3*4", 0, N, 14},
      {"(2+3)*4", 0, N, 20},
      {"10-2-3", 0, N, 5},
      {"8/2/2", 0, N, 2},
      {"VAL(' -12.5x')", 0, N, -12.5},
      {"VAL('abc')", 0, N, 0},
      {"VAL('.25')", 0, N, 0.25},
      {"VAL('-.5')", 0, N, -0.5},
      {"VAL('12.')", 0, N, 12},
      {"VAL('.')", 0, N, 0},
      {"VAL('+ 7')", 0, N, 0},
      {"VAL('1.2.3')", 0, N, 1.2},
      {"VAL('  0012.50  ')", 0, N, 12.5},
      {"VAL(STR(AMT,8,2))", 1, N, -2.5},
      {"IIF(DELETED(),1,2)", 1, N, 1},
      {"BDATE", 0, D, 2451545},
      {"BDATE", 1, D, 0},  // the empty date
      {"BDATE", 2, D, 2451544},
      {"BDATE+30", 0, D, 2451575},
      {"BDATE-1", 0, D, 2451544},
      {"BDATE+1.9", 0, D, 2451546},  // days are whole
      {"BDATE-BDATE", 0, N, 0},
      {"BDATE-(BDATE-10)", 0, N, 10},
  };
  for (const NumCase& c : cases) {
    SCOPED_TRACE(c.expr + " on record " + std::to_string(c.record));
    KeyValue v = MustEvaluate(c.expr, c.record);
    EXPECT_EQ(v.type, c.type);
    EXPECT_DOUBLE_EQ(v.number, c.expected);
  }
}

TEST(KeyExpressionTest, NumbersReadAsTheNearestDouble) {
  // Decimal text of up to 18 digits, the point anywhere, against from_chars
  // (the nearest double): every bit the same.
  std::mt19937 random(11);
  for (int n = 0; n < 20000; ++n) {
    const int digits = 1 + static_cast<int>(random() % 18);
    std::string text;
    for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + random() % 10);
    if (random() % 4 != 0) text.insert(random() % (text.size() + 1), ".");
    if (text == ".") continue;
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    SCOPED_TRACE(text);
    const KeyValue value = MustEvaluate("VAL('" + text + "')", 0);
    EXPECT_EQ(std::memcmp(&value.number, &expected, sizeof expected), 0) << value.number;
  }
}

struct LogicCase {
  std::string expr;
  int record;
  bool expected;
};

TEST(KeyExpressionTest, ComparisonsAndLogic) {
  const std::vector<LogicCase> cases = {
      {"ACTIVE", 0, true},
      {"ACTIVE", 1, false},
      {"ACTIVE", 2, false},  // '?' is not true
      {"DELETED()", 0, false},
      {"DELETED()", 1, true},
      {".NOT. DELETED()", 0, true},
      {".NOT. DELETED()", 1, false},
      {".not.deleted()", 0, true},
      {"!DELETED()", 1, false},
      {"!dele()", 0, true},
      // Character comparison: the right operand's length decides (= compares a prefix).
      {"CITY = 'Os'", 0, true},
      {"'Os' = CITY", 0, false},
      {"CITY = ''", 0, true},
      {"CITY == 'Os'", 0, false},
      {"CITY == 'Oslo'", 0, true},  // trailing blanks do not count
      {"CITY = 'Oslo'", 0, true},
      {"CITY <> 'Oslo'", 0, false},
      {"CITY # 'Rome'", 0, true},
      {"CITY != 'Rome'", 0, true},
      {"CITY < 'P'", 0, true},
      {"CITY > 'P'", 0, false},
      {"CITY <= 'Oslo'", 0, true},
      {"CITY >= 'Oslp'", 0, false},
      {"CITY > 'Oslo'", 2, true},  // bytes compare unsigned
      {"'sl' $ CITY", 0, true},
      {"'x' $ CITY", 0, false},
      {"'' $ CITY", 0, false},
      {"AMT > 100", 0, true},
      {"AMT >= 123.45", 0, true},
      {"AMT < 0", 1, true},
      {"QTY = 42", 0, true},
      {"QTY <> 42", 0, false},
      {"BDATE < BDATE+1", 0, true},
      {"BDATE > BDATE", 0, false},
      {"BDATE < BDATE", 1, false},
      {"ACTIVE = .T.", 0, true},
      {"ACTIVE # .t.", 1, true},
      {".T. .AND. .F.", 0, false},
      {".T. .OR. .F.", 0, true},
      {".y. .and. .n.", 0, false},
      {".T. .OR. .F. .AND. .F.", 0, true},  // .AND. binds tighter
      {".NOT. .T. .OR. .T.", 0, true},
      {".NOT. (.T. .OR. .T.)", 0, false},
      {".NOT. AMT > 200", 0, true},  // .NOT. takes the comparison
      {"AMT > 0 .AND. .NOT. DELETED()", 0, true},
      {"AMT > 0 .AND. .NOT. DELETED()", 1, false},
      {"IIF(ACTIVE, QTY, 0) = 42", 0, true},
  };
  for (const LogicCase& c : cases) {
    SCOPED_TRACE(c.expr + " on record " + std::to_string(c.record));
    KeyValue v = MustEvaluate(c.expr, c.record);
    EXPECT_EQ(v.type, KeyValueType::kLogical);
    EXPECT_EQ(v.logical, c.expected);
  }
}

TEST(KeyExpressionTest, DatesDecodeToJulianDays) {
  EXPECT_EQ(GregorianToJulianDay(2000, 1, 1), 2451545);
  EXPECT_EQ(GregorianToJulianDay(1970, 1, 1), 2440588);
  EXPECT_EQ(GregorianToJulianDay(1582, 10, 15), 2299161);

  const std::vector<FieldInfo> fields = {{"D", 'D', 8, 0}};
  struct Case {
    std::string bytes;
    std::string next_day;  // DTOS(D+1)
  };
  const std::vector<Case> cases = {
      {"20000228", "20000229"}, {"20000229", "20000301"}, {"19000228", "19000301"},
      {"19991231", "20000101"}, {"99991231", "        "},  // past the last date: empty
      {"00010101", "00010102"}, {"20001301", "        "},  // month 13: empty
      {"2000 101", "        "}, {"20000100", "        "},  {"\0\0\0\0\0\0\0\0", "        "},
  };
  Result<KeyExpression> expr = KeyExpression::Parse("DTOS(D+1)", fields);
  ASSERT_TRUE(expr.IsOk()) << expr.status().Detail();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Bytes record = Record(fields, false, {std::string(c.bytes.data(), 8)});
    Result<KeyValue> v = expr->Evaluate(record);
    ASSERT_TRUE(v.IsOk());
    EXPECT_EQ(v->text, c.next_day);
  }
}

TEST(KeyExpressionTest, LevelSevenBinaryFields) {
  // Bytes as a level 7 table stores them (integers and doubles sort as bytes).
  const std::vector<FieldInfo> fields = {{"ID", '+', 4, 0}, {"CNT", 'I', 4, 0}, {"DBL", 'O', 8, 0}};
  struct Case {
    std::string bytes;
    double id, cnt, dbl;
  };
  const std::vector<Case> cases = {
      {std::string("\x80\x00\x00\x01\x7f\xff\xff\xff\xc0\x45\xd3\x33\x33\x33\x33\x33", 16), 1, -1, 43.65},
      {std::string("\x80\x4c\x4b\x40\x7f\xb3\xb4\xc0\x3f\x97\x00\x51\xeb\x85\x1e\xb7", 16), 5000000, -5000000,
       -199.99},
      {std::string("\xff\xff\xff\xff\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16), 2147483647, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes record{' '};
    record.insert(record.end(), c.bytes.begin(), c.bytes.end());
    SCOPED_TRACE(c.id);
    EXPECT_DOUBLE_EQ(MustEvaluate("ID", 0, fields, &record).number, c.id);
    EXPECT_DOUBLE_EQ(MustEvaluate("CNT", 0, fields, &record).number, c.cnt);
    EXPECT_DOUBLE_EQ(MustEvaluate("DBL", 0, fields, &record).number, c.dbl);
  }
}

// FoxPro keeps its integers, currency and doubles little-endian; the same
// letters mean other encodings to dBASE, or no number at all.
TEST(KeyExpressionTest, FoxProBinaryFields) {
  const std::vector<FieldInfo> fields = {{"ID", 'I', 4, 0}, {"PRICE", 'Y', 8, 4}, {"RATE", 'B', 8, 2}};
  struct Case {
    std::string bytes;
    double id, price, rate;
  };
  const std::vector<Case> cases = {
      {std::string("\x01\x00\x00\x00\x39\x30\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xf8\x3f", 20),
       1, 1.2345, 1.5},
      {std::string("\xff\xff\xff\xff\xc7\xcf\xff\xff\xff\xff\xff\xff\xcd\xcc\xcc\xcc\xcc\x4c\x45\xc0", 20),
       -1, -1.2345, -42.6},
  };
  for (const Case& c : cases) {
    Bytes record{' '};
    record.insert(record.end(), c.bytes.begin(), c.bytes.end());
    SCOPED_TRACE(c.id);
    for (const auto& [text, expected] : {std::pair<const char*, double>{"ID", c.id},
                                         {"PRICE", c.price}, {"RATE", c.rate}}) {
      auto key = KeyExpression::Parse(text, fields, nullptr, ExpressionDialect::kFoxPro);
      ASSERT_TRUE(key.IsOk()) << text;
      auto value = key.Value().Evaluate(record);
      ASSERT_TRUE(value.IsOk());
      EXPECT_DOUBLE_EQ(value.Value().number, expected) << text;
    }
  }
  // Read as dBASE, the FoxPro double's letter is a binary memo.
  EXPECT_FALSE(KeyExpression::Parse("RATE", fields).IsOk());
}

TEST(KeyExpressionTest, FixtureTagExpressions) {
  const std::vector<FieldInfo> t0 = {
      {"NAME", 'C', 10, 0}, {"CITY", 'C', 8, 0}, {"AMT", 'N', 8, 2}, {"BDATE", 'D', 8, 0}};
  const std::vector<FieldInfo> widgets = {{"PARTNO", 'C', 8, 0}, {"DESCR", 'C', 24, 0}, {"QTY", 'N', 6, 0},
                                          {"PRICE", 'N', 9, 2},  {"DUE", 'D', 8, 0},    {"NOTES", 'M', 10, 0}};
  const Bytes t0_record =
      Record(t0, true, {"n0757     ", "BERLIN  ", "   -9.75", "19530404"});
  const Bytes widget_record = Record(widgets, false, {"W00000  ", "blue spring 64          ", "  2421",
                                                      "  8738.04", "20221104", "        12"});
  struct Case {
    const std::vector<FieldInfo>* fields;
    const Bytes* record;
    std::string expr;
    KeyValueType type;
    std::size_t width;
    std::string text;  // character results
  };
  const auto C = KeyValueType::kCharacter;
  const std::vector<Case> cases = {
      {&t0, &t0_record, "UPPER(NAME)", C, 10, "N0757     "},
      {&t0, &t0_record, "AMT", KeyValueType::kNumeric, 0, ""},
      {&t0, &t0_record, "BDATE", KeyValueType::kDate, 0, ""},
      {&t0, &t0_record, "CITY+NAME", C, 18, "BERLIN  n0757     "},
      {&t0, &t0_record, "CITY", C, 8, "BERLIN  "},
      {&t0, &t0_record, "DTOS(BDATE)+STR(AMT,8,2)", C, 16, "19530404   -9.75"},
      {&t0, &t0_record, ".NOT. DELETED()", KeyValueType::kLogical, 0, ""},
      {&widgets, &widget_record, "PARTNO", C, 8, "W00000  "},
      {&widgets, &widget_record, "UPPER(DESCR)", C, 24, "BLUE SPRING 64          "},
      {&widgets, &widget_record, "DTOS(DUE)+STR(QTY,6)", C, 14, "20221104  2421"},
      {&widgets, &widget_record, "PRICE", KeyValueType::kNumeric, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Result<KeyExpression> expr = KeyExpression::Parse(c.expr, *c.fields);
    ASSERT_TRUE(expr.IsOk()) << expr.status().Detail();
    EXPECT_EQ(expr->Type(), c.type);
    EXPECT_EQ(expr->Width(), c.width);
    Result<KeyValue> v = expr->Evaluate(*c.record);
    ASSERT_TRUE(v.IsOk());
    if (c.type == C) {
      EXPECT_EQ(v->text, c.text);
    }
  }
  EXPECT_TRUE(KeyExpression::Parse(".NOT. DELETED()", t0)->UsesDeletedFlag());
  EXPECT_FALSE(KeyExpression::Parse("UPPER(NAME)", t0)->UsesDeletedFlag());
  EXPECT_EQ(KeyExpression::Parse("UPPER(NAME)", t0)->RecordLength(), 35u);
  EXPECT_FALSE(MustEvaluate(".NOT. DELETED()", 0, t0, &t0_record).logical);
  EXPECT_DOUBLE_EQ(MustEvaluate("AMT", 0, t0, &t0_record).number, -9.75);
  EXPECT_DOUBLE_EQ(MustEvaluate("BDATE", 0, t0, &t0_record).number, 2434472);
  EXPECT_DOUBLE_EQ(MustEvaluate("PRICE", 0, widgets, &widget_record).number, 8738.04);
}

TEST(KeyExpressionTest, ShortRecordIsRefused) {
  Result<KeyExpression> expr = KeyExpression::Parse("QTY", kFields);
  ASSERT_TRUE(expr.IsOk());
  Bytes record = Records()[0];
  record.resize(expr->RecordLength() - 1);
  Result<KeyValue> v = expr->Evaluate(record);
  EXPECT_EQ(v.Code(), kInvalidParameter);
}

struct BadCase {
  std::string expr;
  std::size_t position;  // 1-based
  std::string what;      // part of the detail
};

TEST(KeyExpressionTest, MalformedAndUnsupportedExpressions) {
  const std::vector<BadCase> cases = {
      {"", 1, "end of expression"},
      {"   ", 4, "end of expression"},
      {"NAM", 1, "unknown field NAM"},
      {"UPPER(NAM)", 7, "unknown field NAM"},
      {"FOO(NAME)", 1, "unknown function FOO"},
      {"RECNO()", 1, "unknown function RECNO"},
      {"UPP(NAME)", 1, "unknown function UPP"},  // three letters are too few
      {"UPPER(NAME", 11, "expected \")\""},
      {"UPPER(NAME))", 12, "unexpected \")\""},
      {"UPPER(NAME,)", 12, "unexpected \")\""},
      {"NAME+AMT", 5, "type mismatch: character + numeric"},
      {"AMT*NAME", 4, "type mismatch"},
      {"BDATE+BDATE", 6, "type mismatch: date + date"},
      {"1-BDATE", 2, "type mismatch: numeric - date"},
      {"-NAME", 1, "needs a numeric operand"},
      {"'abc", 1, "string without closing '"},
      {"[abc", 1, "string without closing ]"},
      {"NAME + ", 8, "end of expression"},
      {"STR(AMT,QTY)", 9, "must be constants"},
      {"STR(AMT,0)", 9, "outside 1 to 255"},
      {"STR(AMT,256)", 9, "outside 1 to 255"},
      {"STR(AMT,8,-1)", 11, "outside 0 to 255"},
      {"STR(NAME)", 5, "STR argument 1 must be numeric, not character"},
      {"UPPER()", 1, "UPPER takes 1 argument, not 0"},
      {"UPPER(NAME,1)", 1, "UPPER takes 1 argument, not 2"},
      {"SUBSTR(NAME)", 1, "SUBSTR takes 2 to 3 arguments"},
      {"DELETED(1)", 1, "DELETED takes 0"},
      {"DTOS(NAME)", 6, "must be date"},
      {"IIF(NAME,1,2)", 5, "must be logical"},
      {"IIF(.T.,1,'a')", 11, "must be numeric, not character"},
      {".NOT. NAME", 1, ".NOT. needs a logical operand"},
      {"ACTIVE .AND. NAME", 8, "type mismatch: logical .AND. character"},
      {"AMT .OR. .T.", 5, "type mismatch"},
      {"ACTIVE < .T.", 8, "only for equality"},
      {"NAME $ AMT", 6, "type mismatch: character $ numeric"},
      {"AMT $ AMT", 5, "type mismatch"},
      {"NAME == 1", 6, "type mismatch: character == numeric"},
      {"NAME @ CITY", 6, "unexpected character \"@\""},
      {"NAME\x01", 5, "unexpected character \"\\x01\""},
      {".XOR. .T.", 1, "unknown operator \".XOR.\""},
      {"NAME .AND", 6, "unexpected \".\""},
      {"NOTES", 1, "field NOTES has type M"},
      {"NAME CITY", 6, "unexpected \"CITY\""},
      {"T0->", 5, "expected a field name"},
      {"T0->UPPER(NAME)", 5, "unknown field UPPER"},
      {"AMT ** 2", 6, "unexpected \"*\""},
      {"AMT ^ 2", 5, "unexpected character"},
      {std::string(100, '(') + "1" + std::string(100, ')'), 49, "nested too deeply"},
      {std::string(100, '-') + "1", 48, "nested too deeply"},
      {std::string(100, '!') + ".T.", 48, "nested too deeply"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.expr);
    Result<KeyExpression> expr = KeyExpression::Parse(c.expr, kFields);
    ASSERT_FALSE(expr.IsOk());
    EXPECT_EQ(expr.Code(), kUnsupportedExpression);
    const std::string& detail = expr.status().Detail();
    if (c.expr.size() < 40 && c.expr.find('\x01') == std::string::npos) {
      EXPECT_NE(detail.find("\"" + c.expr + "\""), std::string::npos) << detail;
    }
    EXPECT_NE(detail.find("position " + std::to_string(c.position) + ":"), std::string::npos) << detail;
    EXPECT_NE(detail.find(c.what), std::string::npos) << detail;
  }
}

TEST(KeyExpressionTest, LongChainsAreRefusedNotOverflowed) {
  std::string chain = "AMT";
  for (int i = 0; i < 5000; ++i) chain += "+AMT";
  Result<KeyExpression> expr = KeyExpression::Parse(chain, kFields);
  EXPECT_EQ(expr.Code(), kUnsupportedExpression);
  EXPECT_NE(expr.status().Detail().find("nested too deeply"), std::string::npos);

  // A chain of moderate length is fine.
  std::string sum = "QTY";
  for (int i = 0; i < 50; ++i) sum += "+QTY";
  EXPECT_DOUBLE_EQ(MustEvaluate(sum, 0).number, 42 * 51);
}

// Random edits of valid expressions either parse or fail cleanly, and what
// parses evaluates over every record.
TEST(KeyExpressionTest, MutatedExpressionsNeverMisbehave) {
  const std::vector<std::string> seeds = {
      "DTOS(BDATE)+STR(AMT,8,2)", ".NOT. DELETED()", "IIF(ACTIVE,UPPER(NAME),CITY-NAME)",
      "SUBSTR(NAME,2,3)+LEFT(CITY,QTY)", "VAL(CITY)*2/-QTY >= AMT .OR. 'a' $ NAME",
      "STR(BDATE-BDATE+1,5,1)", "T0->NAME=[x]"};
  const std::string alphabet = "()+-*/,.'\"[]=<>#!$ 0123456789ANTFDLEIVSRU";
  std::mt19937 rng(20240611);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (!text.empty() && at < text.size()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
          break;
      }
    }
    Result<KeyExpression> expr = KeyExpression::Parse(text, kFields);
    if (!expr.IsOk()) {
      ASSERT_EQ(expr.Code(), kUnsupportedExpression) << text;
      continue;
    }
    ++parsed;
    for (const Bytes& record : Records()) {
      Result<KeyValue> v = expr->Evaluate(record);
      ASSERT_TRUE(v.IsOk()) << text;
      ASSERT_EQ(v->type, expr->Type()) << text;
      if (v->type == KeyValueType::kCharacter) {
        ASSERT_LE(v->text.size(), expr->Width()) << text;
      }
    }
  }
  EXPECT_GT(parsed, 0);
}

// Reads the table's field list and raw records the simplest way.
bool ReadTable(const std::string& path, std::vector<FieldInfo>* fields, std::vector<Bytes>* records) {
  std::ifstream in(path, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 32) return false;
  std::uint32_t count = data[4] | data[5] << 8 | data[6] << 16 | static_cast<std::uint32_t>(data[7]) << 24;
  std::size_t header = data[8] | data[9] << 8;
  std::size_t length = data[10] | data[11] << 8;
  for (std::size_t at = 32; at + 32 <= header && data[at] != 0x0D; at += 32) {
    FieldInfo f;
    f.name = std::string(reinterpret_cast<const char*>(&data[at]), 11).c_str();
    f.type = static_cast<char>(data[at + 11]);
    f.length = data[at + 16];
    f.decimals = data[at + 17];
    fields->push_back(f);
  }
  for (std::uint32_t i = 0; i < count && header + (i + 1) * length <= data.size(); ++i) {
    records->emplace_back(data.begin() + static_cast<std::ptrdiff_t>(header + i * length),
                          data.begin() + static_cast<std::ptrdiff_t>(header + (i + 1) * length));
  }
  return records->size() == count;
}

// The keys of the generated fixtures' tags, computed by the independent
// dbf-dump (python3-dbfread) from its own reading of the table, agree with
// ours over the raw records.
TEST(KeyExpressionTest, AgreesWithIndependentReaderOnFixtures) {
  const std::string shared = TABLESMITH_SHARED_DIR;
  const std::string tool = shared + "/tools/dbf-dump";
  if (!std::filesystem::exists(tool) || !std::filesystem::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "dbf-dump or /usr/bin/python3 not available";
  }
  struct Table {
    std::string file;
    std::vector<std::string> exprs;
    std::string python;  // one tab-separated line of values per record r
  };
  const std::vector<Table> tables = {
      {"T0.DBF",
       {"UPPER(NAME)", "CITY+NAME", "DTOS(BDATE)+STR(AMT,8,2)", ".NOT. DELETED()"},
       "[up(s(r['NAME'],10)), s(r['CITY'],8)+s(r['NAME'],10), dtos(r['BDATE'])+num(r['AMT'],8,2), "
       "'F' if r['_deleted'] else 'T']"},
      {"WIDGETS.DBF",
       {"UPPER(DESCR)", "DTOS(DUE)+STR(QTY,6)", "PARTNO"},
       "[up(s(r['DESCR'],24)), dtos(r['DUE'])+num(r['QTY'],6,0), s(r['PARTNO'],8)]"},
  };
  const std::string helpers =
      "import json,sys\n"
      "def s(v,n): return (v or '').ljust(n)\n"
      "def up(v): return ''.join(c.upper() if 'a'<=c<='z' else c for c in v)\n"
      "def dtos(v): return v.replace('-','') if v else ' '*8\n"
      "def num(v,l,d): return '%*.*f' % (l,d,v or 0)\n"
      "for line in sys.stdin:\n"
      "  r=json.loads(line)\n";
  for (const Table& table : tables) {
    SCOPED_TRACE(table.file);
    const std::string path = shared + "/fixtures/dbase/generated/" + table.file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    std::vector<FieldInfo> fields;
    std::vector<Bytes> records;
    ASSERT_TRUE(ReadTable(path, &fields, &records));

    const std::string script_path =
        (std::filesystem::temp_directory_path() / ("key_expression_check_" + std::to_string(::getpid()) + ".py"))
            .string();
    {
      std::ofstream script(script_path);
      script << helpers << "  print('\\t'.join(" << table.python << "))\n";
    }
    const std::string command =
        "'" + tool + "' --deleted '" + path + "' | /usr/bin/python3 '" + script_path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    int rc = ::pclose(pipe);
    std::filesystem::remove(script_path);
    ASSERT_EQ(rc, 0) << output;

    std::vector<KeyExpression> exprs;
    for (const std::string& text : table.exprs) {
      Result<KeyExpression> expr = KeyExpression::Parse(text, fields);
      ASSERT_TRUE(expr.IsOk()) << expr.status().Detail();
      exprs.push_back(expr.Value());
    }
    std::istringstream lines(output);
    std::string line;
    std::size_t index = 0;
    for (; std::getline(lines, line); ++index) {
      ASSERT_LT(index, records.size());
      SCOPED_TRACE("record " + std::to_string(index + 1));
      std::istringstream cells(line);
      for (const KeyExpression& expr : exprs) {
        std::string expected;
        std::getline(cells, expected, '\t');
        Result<KeyValue> v = expr.Evaluate(records[index]);
        ASSERT_TRUE(v.IsOk());
        std::string ours = v->type == KeyValueType::kLogical ? (v->logical ? "T" : "F") : v->text;
        EXPECT_EQ(ours, expected) << expr.Text();
      }
    }
    EXPECT_EQ(index, records.size());
  }
}


// UPPER() and LOWER() change the letters of the table's code page, as its
// language driver gives it; without a driver only a-z and A-Z change.
TEST(KeyExpressionTest, CaseFunctionsFollowTheDriversOwnCaseTables) {
  const std::vector<FieldInfo> fields = {{"NAME", 'C', 4, 0}};
  struct Case {
    const char* driver;
    const collation::Collation* cases;
    std::string name;   // the field's bytes
    std::string upper;  // UPPER(NAME)
    std::string lower;  // LOWER(NAME)
  };
  const Case cases[] = {
      {"none", nullptr, "\xE4" "a\xC4Z", "\xE4" "A\xC4Z", "\xE4" "a\xC4z"},
      // Real files: DBWINUS0 changes the case of a-z and A-Z only.
      {"DBWINUS0", collation::ForDbaseDriver(0x57, ""), "\xE4" "a\xC4Z", "\xE4" "A\xC4Z",
       "\xE4" "a\xC4z"},
      // The driver's own table: e acute upper-cases to a plain E.
      {"DB850FR0", collation::ForDbaseDriver(0, "DB850FR0"), "\x82\x87\x90" "a", "EC\x90" "A",
       "\x82\x87\x82" "a"},
      {"DB850DE0", collation::ForDbaseDriver(0x10, ""), "\x84\x82\x8E" "a", "\x8E\x90\x8E" "A",
       "\x84\x82\x84" "a"},
      {"DB866RU0", collation::ForDbaseDriver(0x26, ""), "\xA0\xE0\x80\xF1", "\x80\x90\x80\xF0",
       "\xA0\xE0\xA0\xF1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    ASSERT_TRUE(c.cases != nullptr || std::string(c.driver) == "none");
    const Bytes record = Record(fields, false, {c.name});
    for (const auto& [text, expected] : {std::pair<const char*, std::string>{"UPPER(NAME)", c.upper},
                                         {"LOWER(NAME)", c.lower}}) {
      Result<KeyExpression> expr = KeyExpression::Parse(text, fields, c.cases);
      ASSERT_TRUE(expr.IsOk()) << expr.status().Detail();
      Result<KeyValue> value = expr->Evaluate(record);
      ASSERT_TRUE(value.IsOk());
      EXPECT_EQ(value->text, expected) << text;
    }
  }
}

}  // namespace
}  // namespace engine
