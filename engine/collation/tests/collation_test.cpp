// The engine's sort orders against the ordering oracle (tools/collation/oracle,
// Firebird embedded): every single byte, every pair of a small alphabet and a
// few thousand random strings, sorted by both; and every byte upper- and
// lower-cased by both.
#include "engine/collation/collation.h"
#include "engine/collation/tests/oracle_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace engine::collation {
namespace {

// The oracle's character set for each model.
const std::map<std::string, std::string>& OracleCharsets() {
  static const std::map<std::string, std::string> charsets = {
      {"PDOX_ASCII", "DOS437"},   {"WIN1252", "WIN1252"},     {"DOS437", "DOS437"},
      {"PXW_INTL", "WIN1252"},
      {"PXW_INTL850", "WIN1252"}, {"PXW_SWEDFIN", "WIN1252"}, {"PXW_SPAN", "WIN1252"},
      {"PXW_NORDAN4", "WIN1252"}, {"PDOX_INTL", "DOS437"},    {"PDOX_NORDAN4", "DOS865"},
      {"PDOX_SWEDFIN", "DOS437"}, {"PDOX_CYRL", "CYRL"},      {"DB_US437", "DOS437"},
      {"DB_US850", "DOS850"},     {"DB_DEU437", "DOS437"},    {"DB_DEU850", "DOS850"},
      {"DB_UK437", "DOS437"},     {"DB_UK850", "DOS850"},     {"DB_DAN865", "DOS865"},
      {"DB_NOR865", "DOS865"},    {"DB_RUS", "CYRL"},         {"DB_CSY", "DOS852"},
      {"DB_FRA850", "DOS850"},
  };
  return charsets;
}

// Letters whose weights the oracle (version 3) wraps; they are tested
// against the intended order below, not against the oracle.
const std::map<std::string, std::string>& Wrapped() {
  static const std::map<std::string, std::string> wrapped = {
      {"PXW_INTL850", "\xC3\xC4\xE4"}, {"PXW_SPAN", "\xC5\xC6\xD8\xE6"}};
  return wrapped;
}

// The oracle's one fault in case: under its Russian orders it lowers
// Cyrillic A (0x80) to Latin a (0x61) while every other capital goes to its
// Cyrillic partner and 0xA0 upper-cases to 0x80. The series wins: 0xA0.
const std::map<std::string, std::pair<std::uint8_t, std::uint8_t>>& LowerFaults() {
  static const std::map<std::string, std::pair<std::uint8_t, std::uint8_t>> faults = {
      {"DB_RUS", {0x80, 0xA0}}, {"PDOX_CYRL", {0x80, 0xA0}}};
  return faults;
}

// The byte orders whose case is a-z and A-Z only, as real files written
// under their drivers show; the oracle's case for them is not theirs.
const std::set<std::string>& AsciiCaseOrders() {
  static const std::set<std::string> orders = {"BYTES", "WIN1252", "DOS437"};
  return orders;
}

using testing::Hex;
using testing::OracleCases;
using testing::OracleRanks;

// The strings in the oracle's order, each with its rank (equal ranks tie).
std::vector<std::pair<int, std::string>> OracleOrder(const std::string& collation,
                                                     const std::string& charset,
                                                     const std::set<std::string>& strings) {
  std::vector<std::pair<int, std::string>> order;
  for (const auto& [text, rank] : OracleRanks(collation, charset, strings)) {
    order.emplace_back(rank, text);
  }
  std::sort(order.begin(), order.end());
  return order;
}

std::set<std::string> TestStrings(const Collation& order) {
  const bool bytewise = order.Bytewise();
  const std::string wrapped = Wrapped().count(order.Name()) ? Wrapped().at(order.Name()) : "";
  auto usable = [&](unsigned char c) {
    if (wrapped.find(static_cast<char>(c)) != std::string::npos) return false;
    // Byte orders compare fixed-width fields; the oracle pads with blanks,
    // which only matters for the bytes below the blank.
    return !(bytewise && c < 0x20);
  };
  std::set<std::string> strings;
  for (int c = 1; c < 256; ++c) {
    if (usable(c) && c != ' ') strings.insert(std::string(1, static_cast<char>(c)));
  }
  // A small alphabet: letters of both cases, the order's own cased letters
  // above 0x7F (the first high bytes where it cases none), digits, blank and
  // punctuation.
  std::string alphabet = "aAbBcChHeElLsSzZ019 -.";
  for (int c = 0x80; c < 256 && alphabet.size() < 36; ++c) {
    if (usable(c) && (order.Upper(c) != c || order.Lower(c) != c)) alphabet += static_cast<char>(c);
  }
  for (int c = 0x80; c < 256 && alphabet.size() < 36; ++c) {
    if (usable(c) && alphabet.find(static_cast<char>(c)) == std::string::npos) {
      alphabet += static_cast<char>(c);
    }
  }
  for (char x : alphabet) {
    for (char y : alphabet) strings.insert(std::string{x, y});
  }
  std::mt19937 random(7);
  std::vector<char> bytes;
  for (int c = 1; c < 256; ++c) {
    if (usable(c)) bytes.push_back(static_cast<char>(c));
  }
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int length = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) {
      // Mostly the alphabet, so that strings share prefixes and lower levels decide.
      s += random() % 3 ? alphabet[random() % alphabet.size()] : bytes[random() % bytes.size()];
    }
    strings.insert(s);
  }
  std::set<std::string> kept;
  for (const std::string& s : strings) {
    if (!(bytewise && s.back() == ' ')) kept.insert(s);
  }
  return kept;
}

class OracleAgreement : public ::testing::TestWithParam<std::string> {};

TEST_P(OracleAgreement, SortsAsTheOracleDoes) {
  const Collation* order = Named(GetParam());
  ASSERT_NE(order, nullptr);
  const std::set<std::string> strings = TestStrings(*order);
  const auto sorted = OracleOrder(order->Name(), OracleCharsets().at(order->Name()), strings);
  ASSERT_EQ(sorted.size(), strings.size()) << "the oracle did not answer";
  int disagreements = 0;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const auto& [rank_a, a] = sorted[i - 1];
    const auto& [rank_b, b] = sorted[i];
    const int expected = rank_a == rank_b ? 0 : -1;
    const int got = order->Compare(a, b);
    if (got != expected && ++disagreements <= 10) {
      ADD_FAILURE() << order->Name() << ": " << Hex(a) << " against " << Hex(b) << ": oracle "
                    << expected << ", engine " << got;
    }
  }
  EXPECT_EQ(disagreements, 0) << "of " << sorted.size() << " strings";
  RecordProperty("strings", static_cast<int>(sorted.size()));
  std::printf("%s: %zu strings in the same order as the oracle\n", order->Name().c_str(),
              sorted.size());
}

std::vector<std::string> ModelNames() {
  std::vector<std::string> names;
  for (const Collation* c : All()) {
    if (c->Name() != "BYTES") names.push_back(c->Name());
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryModel, OracleAgreement, ::testing::ValuesIn(ModelNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

class CaseAgreement : public ::testing::TestWithParam<std::string> {};

// Every byte but NUL, upper- and lower-cased by the model and by the
// oracle's UPPER() and LOWER() under the same order. Where the oracle cannot
// convert a byte (its case partner is not in the character set) the byte
// has no case.
TEST_P(CaseAgreement, CasesEveryByteAsTheOracleDoes) {
  const Collation* order = Named(GetParam());
  ASSERT_NE(order, nullptr);
  std::vector<std::string> bytes;
  for (int c = 1; c < 256; ++c) bytes.emplace_back(1, static_cast<char>(c));
  const auto cases = OracleCases(order->Name(), OracleCharsets().at(order->Name()), bytes);
  ASSERT_EQ(cases.size(), bytes.size()) << "the oracle did not answer";
  int disagreements = 0;
  for (const auto& [text, oracle] : cases) {
    const auto byte = static_cast<std::uint8_t>(text[0]);
    const std::string upper(1, static_cast<char>(order->Upper(byte)));
    const std::string lower(1, static_cast<char>(order->Lower(byte)));
    const std::string want_upper = oracle.upper.value_or(text);
    std::string want_lower = oracle.lower.value_or(text);
    if (const auto fault = LowerFaults().find(order->Name());
        fault != LowerFaults().end() && byte == fault->second.first) {
      EXPECT_EQ(want_lower, "a") << "the oracle's known fault is gone: measure again";
      want_lower = std::string(1, static_cast<char>(fault->second.second));
    }
    if ((upper != want_upper || lower != want_lower) && ++disagreements <= 10) {
      ADD_FAILURE() << order->Name() << ": " << Hex(text) << " upper " << Hex(upper)
                    << " lower " << Hex(lower) << ", oracle " << Hex(want_upper) << " "
                    << Hex(want_lower);
    }
  }
  EXPECT_EQ(disagreements, 0);
}

std::vector<std::string> MeasuredCaseNames() {
  std::vector<std::string> names;
  for (const std::string& name : ModelNames()) {
    if (!AsciiCaseOrders().count(name)) names.push_back(name);
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryMeasuredCase, CaseAgreement, ::testing::ValuesIn(MeasuredCaseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The drivers whose real files show byte order and ASCII-only case, and a
// table that names no driver: only a-z and A-Z change case.
TEST(Collation, ByteOrderDriversCaseAsciiLettersOnly) {
  struct Case {
    const char* header;
    const Collation* order;
    int code_page;
  };
  const Case cases[] = {
      {"dBASE 0x01", ForDbaseDriver(0x01, ""), 437},
      {"dBASE 0x1B", ForDbaseDriver(0x1B, ""), 437},
      {"dBASE DB437US0", ForDbaseDriver(0, "DB437US0"), 437},
      {"dBASE db437us0 beside 0x1B", ForDbaseDriver(0x1B, "db437us0"), 437},
      {"dBASE 0x57", ForDbaseDriver(0x57, ""), 1252},
      {"Paradox DBWINUS0", ForParadoxSortOrder(76, "DBWINUS0"), 1252},
      {"no driver", ForDbaseDriver(0, ""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    ASSERT_NE(c.order, nullptr);
    EXPECT_TRUE(c.order->Bytewise()) << c.order->Name();
    EXPECT_EQ(c.order->CodePage(), c.code_page);
    int changed = 0;
    for (int b = 0; b < 256; ++b) {
      const bool lower_letter = b >= 'a' && b <= 'z';
      const bool upper_letter = b >= 'A' && b <= 'Z';
      EXPECT_EQ(c.order->Upper(b), lower_letter ? b - 32 : b) << Hex(std::string(1, b));
      EXPECT_EQ(c.order->Lower(b), upper_letter ? b + 32 : b) << Hex(std::string(1, b));
      changed += c.order->Upper(b) != b || c.order->Lower(b) != b;
    }
    EXPECT_EQ(changed, 52);
  }
}

TEST(Collation, EveryModelHasAnOracleCharset) {
  for (const std::string& name : ModelNames()) {
    EXPECT_TRUE(OracleCharsets().count(name)) << name;
  }
}

// The letters the oracle wraps sort after the other letters of their primary
// class, and keep their order among themselves.
TEST(Collation, WrappedLettersSortAfterTheirClass) {
  struct Case {
    const char* model;
    std::vector<std::string> ascending;
  };
  const Case cases[] = {
      {"PXW_INTL850", {"a", "A", "\xC5", "\xC3", "ae", "AE", "\xC5" "e", "\xE4", "\xC4", "\xC3" "e", "af"}},
      {"PXW_SPAN", {"a", "A", "\xC4", "\xC5", "b"}},
      {"PXW_SPAN", {"o", "O", "\xD6", "\xD8", "p"}},
      {"PXW_SPAN", {"ae", "AE", "\xE6", "\xC6", "af"}},
  };
  for (const Case& c : cases) {
    const Collation* order = Named(c.model);
    ASSERT_NE(order, nullptr) << c.model;
    for (std::size_t i = 1; i < c.ascending.size(); ++i) {
      EXPECT_LT(order->Compare(c.ascending[i - 1], c.ascending[i]), 0)
          << c.model << ": " << Hex(c.ascending[i - 1]) << " before " << Hex(c.ascending[i]);
    }
  }
}

// Keys of several fields concatenate and still compare field by field.
TEST(Collation, KeysEndThemselves) {
  for (const Collation* order : All()) {
    auto key = [&](const std::string& a, const std::string& b) {
      std::string k;
      order->AppendSortKey(a, &k);
      order->AppendSortKey(b, &k);
      return k;
    };
    EXPECT_LT(key("ab", "z"), key("abc", "a")) << order->Name();
    EXPECT_LT(key("", "z"), key("a", "a")) << order->Name();
    // Weighted orders end a text at its NUL padding; byte orders keep every
    // byte, as fixed-width fields compare.
    if (!order->Bytewise()) {
      EXPECT_EQ(key("ab", "c"), key(std::string("ab\0\0", 4), "c")) << order->Name();
    }
  }
}

TEST(Collation, HeadersNameTheirOrders) {
  EXPECT_EQ(ForParadoxSortOrder(0, "ascii")->Name(), "PDOX_ASCII");
  EXPECT_EQ(ForParadoxSortOrder(0, "")->Name(), "PDOX_ASCII");
  EXPECT_EQ(ForParadoxSortOrder(98, "ANSIINTL")->Name(), "PXW_INTL");
  EXPECT_TRUE(ForParadoxSortOrder(76, "DBWINUS0")->Bytewise());
  EXPECT_EQ(ForParadoxSortOrder(230, "nordan40")->Name(), "PDOX_NORDAN4");
  EXPECT_EQ(ForParadoxSortOrder(192, "cyrr")->Name(), "PDOX_CYRL");
  EXPECT_EQ(ForParadoxSortOrder(1, "nosuchorder"), nullptr);
  EXPECT_EQ(ForDbaseDriver(0x64, "db852hdc")->Name(), "DB_CSY");  // the name wins
  EXPECT_EQ(ForDbaseDriver(0x01, "")->Name(), "DOS437");  // byte order
  EXPECT_EQ(Named("DB_US437")->Name(), "DB_US437");        // measured, named by no header
  EXPECT_TRUE(ForDbaseDriver(0x57, "")->Bytewise());
  EXPECT_TRUE(ForDbaseDriver(0, "")->Bytewise());
  EXPECT_EQ(ForDbaseDriver(0x58, "DBWINWE0"), nullptr);
  EXPECT_EQ(ForDbaseDriver(0x01, "")->Upper(0x84), 0x84);  // ASCII case only
  EXPECT_EQ(ForDbaseDriver(0x0F, "")->Upper(0x84), 0x8E);  // ä to Ä under DB_DEU437
  EXPECT_EQ(ForDbaseDriver(0x0F, "")->Upper(0x83), 'A');   // â to A under DB_DEU437
  EXPECT_EQ(ForParadoxSortOrder(98, "ANSIINTL")->Upper(0xE4), 0xC4);  // ä to Ä under PXW_INTL
}

}  // namespace
}  // namespace engine::collation
