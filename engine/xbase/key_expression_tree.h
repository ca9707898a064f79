// The parsed form of a key expression, shared by its parser
// (key_expression.cpp) and its evaluator (key_expression_eval.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/xbase/key_expression.h"

namespace engine {
namespace key_expression_detail {


// The parser's own recursion (parentheses, function arguments, unary
// operators) and the depth of the finished tree are both bounded, so no
// input can exhaust the stack while parsing or evaluating.
constexpr int kMaxNesting = 48;
constexpr int kMaxTreeDepth = 200;
constexpr int kMaxStrLength = 255;

enum class Op : std::uint8_t {
  kField,
  kConstant,
  kDeleted,
  kNegate,
  kNot,
  kConcat,      // C + C
  kConcatTrim,  // C - C
  kAdd,
  kSub,
  kMul,
  kDiv,
  kDatePlus,   // D + N, N + D
  kDateMinus,  // D - N
  kDateDiff,   // D - D
  kCompare,
  kContains,  // C $ C
  kAnd,
  kOr,
  kUpper,
  kLower,
  kDtos,
  kDtoc,
  kStr,
  kSubstr,
  kLeft,
  kRight,
  kRtrim,
  kLtrim,
  kAlltrim,
  kIif,
  kVal,
};

enum class Cmp : std::uint8_t { kEq, kExactEq, kNe, kLt, kGt, kLe, kGe };

struct Node {
  Op op = Op::kConstant;
  Cmp cmp = Cmp::kEq;
  KeyValueType type = KeyValueType::kCharacter;
  std::size_t width = 0;
  int depth = 1;
  int arg_count = 0;
  int args[3] = {-1, -1, -1};
  // kField
  std::size_t offset = 0;
  std::size_t length = 0;
  char field_type = 0;
  // kConstant
  KeyValue constant;
  // kStr
  int str_length = 10;
  int str_decimals = 0;
};

}  // namespace key_expression_detail

struct KeyExpression::Program {
  std::string text;
  std::vector<key_expression_detail::Node> nodes;
  int root = -1;
  std::size_t record_length = 1;
  bool uses_deleted = false;
  const collation::Collation* cases = nullptr;  // nullptr: ASCII letters only
  ExpressionDialect dialect = ExpressionDialect::kDbase;
};

namespace key_expression_detail {

using Type = KeyValueType;

// Values and the helpers that the parser's constant folding shares with
// the evaluator.
KeyValue Character(std::string text);
KeyValue Number(Type type, double number);
KeyValue Logical(bool b);
// `digits` is "ddd", "ddd.ddd" or ".ddd". Too many digits for a double give infinity.
double DigitsValue(std::string_view digits);
// A date as DTOS() ("YYYYMMDD") or DTOC() gives it.
std::string DateText(double jdn, bool dtos);
// A count argument of LEFT, RIGHT, SUBSTR or STR, clamped.
long CountArg(double n);
// The text with bytes outside printable ASCII shown as \xNN.
std::string Printable(std::string_view text);
inline std::uint8_t UpperAscii(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
inline std::uint8_t LowerAscii(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
// A field node's value for one record, into `value`.
void DecodeFieldInto(const Node& node, const std::uint8_t* record, KeyValue& value);
// UPPER() (`upper`) or LOWER() of `text`, in place.
void ChangeCase(const KeyExpression::Program& program, bool upper, std::string& text);
// The value of node `index` for one record.
KeyValue Eval(const KeyExpression::Program& program, int index, const std::uint8_t* record);

}  // namespace key_expression_detail
}  // namespace engine
