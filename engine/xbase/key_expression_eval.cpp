// Evaluation of a parsed key expression over one record: the fields
// decoded from their bytes, then the tree walked. No locale-dependent call
// (strtod, printf) touches a number: the window's toolkit sets the process
// locale.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "engine/xbase/key_expression_tree.h"

namespace engine {
namespace key_expression_detail {

constexpr std::int64_t kMinJulianDay = 1721060;  // 0000-01-01
constexpr std::int64_t kMaxJulianDay = 5373484;  // 9999-12-31

bool IsBlankByte(std::uint8_t c) { return c == ' ' || c == 0; }

// `digits` is "ddd", "ddd.ddd" or ".ddd". Too many digits for a double give infinity.
double DigitsValue(std::string_view digits) {
  // Up to 15 digits: their whole number and the power of ten are exact
  // doubles, and one division rounds the quotient as from_chars rounds.
  if (digits.size() <= 16) {
    static constexpr double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::uint64_t whole = 0;
    int count = 0;
    int after_point = -1;
    for (const char c : digits) {
      if (c == '.') {
        after_point = 0;
        continue;
      }
      whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
      ++count;
      if (after_point >= 0) ++after_point;
    }
    if (count <= 15) return static_cast<double>(whole) / kTens[std::max(after_point, 0)];
  }
  double value = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (res.ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  return value;
}


// A date value in range, or 0 (the empty date).
double NormalizeDate(double jdn) {
  if (!std::isfinite(jdn)) return 0;
  jdn = std::trunc(jdn);
  if (jdn < kMinJulianDay || jdn > kMaxJulianDay) return 0;
  return jdn;
}

void CivilFromJulianDay(std::int64_t jdn, int* year, int* month, int* day) {
  std::int64_t a = jdn + 32044;
  std::int64_t b = (4 * a + 3) / 146097;
  std::int64_t c = a - 146097 * b / 4;
  std::int64_t d = (4 * c + 3) / 1461;
  std::int64_t e = c - 1461 * d / 4;
  std::int64_t m = (5 * e + 2) / 153;
  *day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  *month = static_cast<int>(m + 3 - 12 * (m / 10));
  *year = static_cast<int>(100 * b + d - 4800 + m / 10);
}

// Leading blanks, an optional sign, digits, an optional point and digits;
// parsing stops at the first other byte. Nothing numeric gives 0.
double ParseDecimal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlankByte(static_cast<std::uint8_t>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  // The digits, a point and the fraction's digits: text from_chars reads.
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  bool any = i > start;
  if (i < s.size() && s[i] == '.') {
    const std::size_t point = i++;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i > point + 1) {
      any = true;
    } else {
      i = point;  // a point without digits after it adds nothing
    }
  }
  if (!any) return 0;
  const double value = DigitsValue(s.substr(start, i - start));
  return negative ? -value : value;
}

double DecodeDate(const std::uint8_t* p) {
  int digits[8];
  for (int i = 0; i < 8; ++i) {
    if (p[i] < '0' || p[i] > '9') return 0;
    digits[i] = p[i] - '0';
  }
  int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  int month = digits[4] * 10 + digits[5];
  int day = digits[6] * 10 + digits[7];
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  return NormalizeDate(static_cast<double>(GregorianToJulianDay(year, month, day)));
}

std::uint64_t GetBe(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Decodes into `v`, whose text keeps its storage for the next record.
void DecodeFieldInto(const Node& node, const std::uint8_t* record, KeyValue& v) {
  const std::uint8_t* p = record + node.offset;
  v.type = node.type;
  v.number = 0;
  v.logical = false;
  if (node.field_type != 'C') v.text.clear();
  switch (node.field_type) {
    case 'C':
      v.text.assign(reinterpret_cast<const char*>(p), node.length);
      break;
    case 'N':
    case 'F':
      v.number = ParseDecimal(std::string_view(reinterpret_cast<const char*>(p), node.length));
      break;
    case 'D':
      v.number = DecodeDate(p);
      break;
    case 'L':
      v.logical = p[0] == 'T' || p[0] == 't' || p[0] == 'Y' || p[0] == 'y';
      break;
    case 'I':
    case '+': {
      // Big-endian with the sign bit flipped, so that bytes sort as numbers.
      auto raw = static_cast<std::uint32_t>(GetBe(p, 4)) ^ 0x80000000u;
      v.number = static_cast<std::int32_t>(raw);
      break;
    }
    case 'i':  // FoxPro integer: little-endian two's complement
      v.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) |
                                           (static_cast<std::uint32_t>(p[1]) << 8) |
                                           (static_cast<std::uint32_t>(p[2]) << 16) |
                                           (static_cast<std::uint32_t>(p[3]) << 24));
      break;
    case 'y': {  // FoxPro currency: little-endian, in ten-thousandths
      std::uint64_t raw = 0;
      for (int i = 7; i >= 0; --i) raw = (raw << 8) | p[i];
      v.number = static_cast<double>(static_cast<std::int64_t>(raw)) / 10000.0;
      break;
    }
    case 'b': {  // FoxPro double: little-endian IEEE
      std::uint64_t raw = 0;
      for (int i = 7; i >= 0; --i) raw = (raw << 8) | p[i];
      double d;
      std::memcpy(&d, &raw, sizeof d);
      v.number = d;
      break;
    }
    case 'O': {
      // Big-endian IEEE double; positives have the sign bit flipped,
      // negatives every bit inverted. All-zero bytes are an empty field.
      std::uint64_t raw = GetBe(p, 8);
      if (raw == 0) {
        v.number = 0;
        break;
      }
      raw = (raw & 0x8000000000000000ull) ? (raw & 0x7FFFFFFFFFFFFFFFull) : ~raw;
      double d;
      std::memcpy(&d, &raw, sizeof d);
      v.number = d;
      break;
    }
    default:
      break;
  }
}

KeyValue DecodeField(const Node& node, const std::uint8_t* record) {
  KeyValue v;
  DecodeFieldInto(node, record, v);
  return v;
}

// Fixed-point text of |value| with `decimals` digits after the point,
// rounded half away from zero on the value's 15 significant decimal digits
// (so 2.675 rounds to 2.68, as it does in decimal arithmetic).
std::string FixedText(double value, int decimals) {
  const double magnitude = std::fabs(value);
  if (decimals == 0 && magnitude < 1e15 && magnitude == std::trunc(magnitude)) {
    // A whole number has all its digits among the 15: nothing to round.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits,
                                   static_cast<std::uint64_t>(magnitude)).ptr;
    return std::string(digits, end);
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 14);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // value = 0.digits * 10^(exponent + 1); keep `point + decimals` digits.
  long keep = static_cast<long>(exponent) + 1 + decimals;
  std::string kept;
  bool round_up = false;
  if (keep >= 0) {
    for (long i = 0; i < keep; ++i) {
      kept += i < static_cast<long>(digits.size()) ? digits[static_cast<std::size_t>(i)] : '0';
    }
    round_up = keep < static_cast<long>(digits.size()) && digits[static_cast<std::size_t>(keep)] >= '5';
  }
  if (round_up) {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  std::size_t first = kept.find_first_not_of('0');
  kept = first == std::string::npos ? std::string() : kept.substr(first);
  if (kept.size() < static_cast<std::size_t>(decimals) + 1) {
    kept.insert(0, static_cast<std::size_t>(decimals) + 1 - kept.size(), '0');
  }
  if (decimals > 0) kept.insert(kept.size() - static_cast<std::size_t>(decimals), 1, '.');
  return kept;
}

std::string FormatStr(double value, int length, int decimals) {
  const std::string overflow(static_cast<std::size_t>(length), '*');
  if (!std::isfinite(value)) return overflow;
  // Fewer decimals are tried when the asked-for ones do not fit; when even
  // the whole number does not fit, the result is asterisks.
  for (int dec = decimals; dec >= 0; --dec) {
    std::string text = FixedText(value, dec);
    if (value < 0 && text.find_first_not_of("0.") != std::string::npos) text.insert(0, 1, '-');
    if (text.size() <= static_cast<std::size_t>(length)) {
      text.insert(0, static_cast<std::size_t>(length) - text.size(), ' ');
      return text;
    }
  }
  return overflow;
}

std::string DateText(double jdn, bool dtos) {
  if (jdn < kMinJulianDay || jdn > kMaxJulianDay) return dtos ? "        " : "  /  /  ";
  int year, month, day;
  CivilFromJulianDay(static_cast<std::int64_t>(jdn), &year, &month, &day);
  char text[8];
  const auto two = [&text](int at, int n) {
    text[at] = static_cast<char>('0' + n / 10 % 10);
    text[at + 1] = static_cast<char>('0' + n % 10);
  };
  if (dtos) {
    two(0, year / 100);
    two(2, year);
    two(4, month);
    two(6, day);
  } else {
    two(0, month);
    text[2] = '/';
    two(3, day);
    text[5] = '/';
    two(6, year);
  }
  return std::string(text, 8);
}

// A count argument as an integer, clamped far beyond any string length.
long CountArg(double n) {
  if (std::isnan(n)) return 0;
  return static_cast<long>(std::clamp(std::trunc(n), -1e9, 1e9));
}

// dBASE comparison of character values with SET EXACT OFF: a longer left
// operand is cut to the right one's length; the shorter side counts as
// padded with blanks. `exact` (==) skips the cut.
int CompareText(std::string_view a, std::string_view b, bool exact) {
  if (!exact && a.size() > b.size()) a = a.substr(0, b.size());
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto ca = static_cast<std::uint8_t>(i < a.size() ? a[i] : ' ');
    auto cb = static_cast<std::uint8_t>(i < b.size() ? b[i] : ' ');
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

bool CompareResult(Cmp cmp, int order) {
  switch (cmp) {
    case Cmp::kEq:
    case Cmp::kExactEq:
      return order == 0;
    case Cmp::kNe:
      return order != 0;
    case Cmp::kLt:
      return order < 0;
    case Cmp::kGt:
      return order > 0;
    case Cmp::kLe:
      return order <= 0;
    case Cmp::kGe:
      return order >= 0;
  }
  return false;
}

KeyValue Character(std::string text) {
  KeyValue v;
  v.type = Type::kCharacter;
  v.text = std::move(text);
  return v;
}

KeyValue Number(Type type, double number) {
  KeyValue v;
  v.type = type;
  v.number = number;
  return v;
}

KeyValue Logical(bool b) {
  KeyValue v;
  v.type = Type::kLogical;
  v.logical = b;
  return v;
}

// UPPER() or LOWER() of `text`, in place.
void ChangeCase(const KeyExpression::Program& program, bool upper, std::string& text) {
  const collation::Collation* cases = program.cases;
  for (char& c : text) {
    const auto u = static_cast<std::uint8_t>(c);
    if (cases != nullptr) {
      c = static_cast<char>(upper ? cases->Upper(u) : cases->Lower(u));
    } else if (upper) {
      c = static_cast<char>(UpperAscii(u));
    } else {
      c = static_cast<char>(LowerAscii(u));
    }
  }
}

// REQUIRES: the record holds program.record_length bytes (null only for
// folding constant subtrees, which read no field).
KeyValue Eval(const KeyExpression::Program& program, int index, const std::uint8_t* record) {
  const Node& node = program.nodes[static_cast<std::size_t>(index)];
  auto arg = [&](int i) { return Eval(program, node.args[i], record); };
  switch (node.op) {
    case Op::kField:
      return DecodeField(node, record);
    case Op::kConstant:
      return node.constant;
    case Op::kDeleted:
      return Logical(record[0] == '*');
    case Op::kNegate:
      return Number(Type::kNumeric, -arg(0).number);
    case Op::kNot:
      return Logical(!arg(0).logical);
    case Op::kConcat:
      return Character(arg(0).text + arg(1).text);
    case Op::kConcatTrim: {
      std::string left = arg(0).text;
      std::size_t end = left.find_last_not_of(' ');
      std::size_t kept = end == std::string::npos ? 0 : end + 1;
      std::string blanks(left.size() - kept, ' ');
      left.resize(kept);
      return Character(left + arg(1).text + blanks);
    }
    case Op::kAdd:
      return Number(Type::kNumeric, arg(0).number + arg(1).number);
    case Op::kSub:
      return Number(Type::kNumeric, arg(0).number - arg(1).number);
    case Op::kMul:
      return Number(Type::kNumeric, arg(0).number * arg(1).number);
    case Op::kDiv:
      return Number(Type::kNumeric, arg(0).number / arg(1).number);
    case Op::kDatePlus:
    case Op::kDateMinus: {
      KeyValue a = arg(0);
      KeyValue b = arg(1);
      double date = a.type == Type::kDate ? a.number : b.number;
      double days = std::trunc(a.type == Type::kDate ? b.number : a.number);
      if (date == 0) return Number(Type::kDate, 0);
      return Number(Type::kDate, NormalizeDate(node.op == Op::kDatePlus ? date + days : date - days));
    }
    case Op::kDateDiff:
      return Number(Type::kNumeric, arg(0).number - arg(1).number);
    case Op::kCompare: {
      KeyValue a = arg(0);
      KeyValue b = arg(1);
      int order = 0;
      if (a.type == Type::kCharacter) {
        order = CompareText(a.text, b.text, node.cmp == Cmp::kExactEq);
      } else if (a.type == Type::kLogical) {
        order = a.logical == b.logical ? 0 : (a.logical ? 1 : -1);
      } else if (a.number != b.number) {
        // NaN (0/0) equals nothing and orders after every number.
        order = a.number < b.number ? -1 : 1;
      }
      return Logical(CompareResult(node.cmp, order));
    }
    case Op::kContains: {
      KeyValue a = arg(0);
      KeyValue b = arg(1);
      return Logical(!a.text.empty() && b.text.find(a.text) != std::string::npos);
    }
    case Op::kAnd:
      return Logical(arg(0).logical && arg(1).logical);
    case Op::kOr:
      return Logical(arg(0).logical || arg(1).logical);
    case Op::kUpper:
    case Op::kLower: {
      std::string s = arg(0).text;
      ChangeCase(program, node.op == Op::kUpper, s);
      return Character(std::move(s));
    }
    case Op::kDtos:
    case Op::kDtoc:
      return Character(DateText(arg(0).number, node.op == Op::kDtos));
    case Op::kStr:
      return Character(FormatStr(arg(0).number, node.str_length, node.str_decimals));
    case Op::kSubstr: {
      std::string s = arg(0).text;
      long start = std::max(1L, CountArg(arg(1).number));
      long size = static_cast<long>(s.size());
      if (start > size) return Character({});
      long count = node.arg_count == 3 ? CountArg(arg(2).number) : size - start + 1;
      if (count <= 0) return Character({});
      return Character(s.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(count)));
    }
    case Op::kLeft:
    case Op::kRight: {
      std::string s = arg(0).text;
      long count = std::clamp(CountArg(arg(1).number), 0L, static_cast<long>(s.size()));
      auto n = static_cast<std::size_t>(count);
      return Character(node.op == Op::kLeft ? s.substr(0, n) : s.substr(s.size() - n));
    }
    case Op::kRtrim:
    case Op::kLtrim:
    case Op::kAlltrim: {
      std::string s = arg(0).text;
      if (node.op != Op::kLtrim) {
        std::size_t end = s.find_last_not_of(' ');
        s.resize(end == std::string::npos ? 0 : end + 1);
      }
      if (node.op != Op::kRtrim) {
        std::size_t begin = s.find_first_not_of(' ');
        s.erase(0, begin == std::string::npos ? s.size() : begin);
      }
      return Character(std::move(s));
    }
    case Op::kIif:
      return arg(0).logical ? arg(1) : arg(2);
    case Op::kVal:
      return Number(Type::kNumeric, ParseDecimal(arg(0).text));
  }
  return KeyValue{};
}


}  // namespace key_expression_detail

using namespace key_expression_detail;

std::string DateKeyText(double julian_day) { return DateText(julian_day, /*dtos=*/true); }

const char* KeyValueTypeName(KeyValueType type) {
  switch (type) {
    case KeyValueType::kCharacter:
      return "character";
    case KeyValueType::kNumeric:
      return "numeric";
    case KeyValueType::kDate:
      return "date";
    case KeyValueType::kLogical:
      return "logical";
  }
  return "unknown";
}

std::int64_t GregorianToJulianDay(int year, int month, int day) {
  std::int64_t a = (14 - month) / 12;
  std::int64_t y = static_cast<std::int64_t>(year) + 4800 - a;
  std::int64_t m = month + 12 * a - 3;
  return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

Result<KeyValue> KeyExpression::Evaluate(std::span<const std::uint8_t> record) const {
  if (record.size() < program_->record_length) {
    return Status::Error(kInvalidParameter, "record of " + std::to_string(record.size()) +
                                                " bytes, expression \"" + Printable(program_->text) +
                                                "\" needs " + std::to_string(program_->record_length));
  }
  return Eval(*program_, program_->root, record.data());
}


Status KeyExpression::EvaluateInto(std::span<const std::uint8_t> record, KeyValue* value) const {
  using key_expression_detail::Op;
  const Program& program = *program_;
  if (record.size() < program.record_length) return Evaluate(record).status();
  // A field, or a field's letters changed, is most keys: decoded into
  // `value` without a copy.
  const auto& root = program.nodes[static_cast<std::size_t>(program.root)];
  if (root.op == Op::kField) {
    key_expression_detail::DecodeFieldInto(root, record.data(), *value);
    return Status::Ok();
  }
  if (root.op == Op::kUpper || root.op == Op::kLower) {
    const auto& child = program.nodes[static_cast<std::size_t>(root.args[0])];
    if (child.op == Op::kField && child.field_type == 'C') {
      key_expression_detail::DecodeFieldInto(child, record.data(), *value);
      key_expression_detail::ChangeCase(program, root.op == Op::kUpper, value->text);
      return Status::Ok();
    }
  }
  *value = key_expression_detail::Eval(program, program.root, record.data());
  return Status::Ok();
}

}  // namespace engine
