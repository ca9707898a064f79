// xBase index key expressions: parsing, static typing and evaluation. The
// dBASE dialect is modelled; ReferencedNames reads any dialect.
//
// An index tag or .NDX file stores the expression text of its key (and of its
// FOR clause). To regenerate the index from the table, the expression is
// parsed once against the table's fields and then evaluated over each raw
// record. The language, its types and the semantics chosen are described in
// docs/formats/dbase-key-expressions.md.
//
// Supported: fields of types C, N, F, D, L, I, + and O (with an optional
// "ALIAS->" prefix); character, numeric and logical literals; + - * /;
// comparisons = == <> # != < > <= >= $; .AND. .OR. .NOT. !; parentheses;
// the functions UPPER LOWER DTOS DTOC STR SUBSTR LEFT RIGHT TRIM RTRIM LTRIM
// ALLTRIM IIF VAL DELETED. Anything else is kUnsupportedExpression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/status.h"
#include "engine/collation/collation.h"
#include "engine/core/driver.h"

namespace engine {

enum class KeyValueType { kCharacter, kNumeric, kDate, kLogical };

// Whose fields an expression reads. FoxPro's I (integer), Y (currency) and
// B (double) fields are little-endian; dBASE's I is big-endian with its
// sign bit flipped, and its O is the double.
enum class ExpressionDialect { kDbase, kFoxPro };

// "character", "numeric", "date" or "logical".
const char* KeyValueTypeName(KeyValueType type);

// The value of an expression for one record. Only the member that belongs to
// `type` is meaningful.
struct KeyValue {
  KeyValueType type = KeyValueType::kCharacter;
  std::string text;     // kCharacter: the exact bytes, no padding added
  double number = 0;    // kNumeric; kDate: Julian day number, 0 = empty date
  bool logical = false; // kLogical
};

// The Julian day number of a Gregorian date (2000-01-01 is 2451545).
// REQUIRES: 1 <= month <= 12, 1 <= day <= 31; days past the end of a month
// count on into the next one.
std::int64_t GregorianToJulianDay(int year, int month, int day);

// A date (a Julian day number, 0 for none) as DTOS() gives it: "YYYYMMDD",
// or eight blanks for an empty date.
std::string DateKeyText(double julian_day);

// The names `text` uses as values, in upper case and in the order they
// first appear: the identifiers that call no function (none followed by
// "("), an alias in "ALIAS->NAME" or "ALIAS.NAME" left out. Strings, numbers
// and the dotted words (.AND., .T., ...) are skipped. Reads any xBase
// dialect's expression this way, whether or not Parse takes it.
std::vector<std::string> ReferencedNames(std::string_view text);

// A parsed key expression, bound to the fields of one table. Cheap to copy;
// immutable after Parse and safe to evaluate from several threads.
class KeyExpression {
 public:
  // Parses `text` against `fields`, the table's fields in record order. A
  // record is the deletion-flag byte followed by the fields' bytes, each
  // field `length` bytes long. Field and function names match without regard
  // to ASCII letter case; function names may be shortened to four letters.
  // Fails with kUnsupportedExpression for a syntax error, an unknown field or
  // function, a field type that cannot be used, a type mismatch or nesting
  // deeper than the parser allows; the detail quotes the text and gives the
  // 1-based position of the fault. Never reads past `text`.
  // UPPER() and LOWER() change letters by the case mapping of `cases` (the
  // code page of the table's language driver); without one, only a-z and
  // A-Z change.
  static Result<KeyExpression> Parse(std::string_view text, const std::vector<FieldInfo>& fields,
                                     const collation::Collation* cases = nullptr,
                                     ExpressionDialect dialect = ExpressionDialect::kDbase);

  // The expression as given to Parse.
  const std::string& Text() const;

  // The static type of the result.
  KeyValueType Type() const;

  // For character results, the largest number of bytes a value can have (the
  // key length when the index stores none). Shorter values, from TRIM or a
  // short IIF branch, are padded with blanks on the right to form a key.
  // 0 for the other types.
  std::size_t Width() const;

  // The number of record bytes Evaluate needs: 1 + the sum of field lengths.
  std::size_t RecordLength() const;

  // True when the value depends on the deletion flag (DELETED()).
  bool UsesDeletedFlag() const;

  // Which of UPPER() and LOWER() the expression calls: what of its value
  // depends on the case tables it was parsed with.
  enum class CaseUse { kNone, kUpper, kLower, kBoth };
  CaseUse CaseFunctions() const;

  // Evaluates the expression over one record (deletion flag first). A record
  // shorter than RecordLength() gives kInvalidParameter. Division by zero
  // gives an infinite or NaN number, which STR renders as asterisks.
  Result<KeyValue> Evaluate(std::span<const std::uint8_t> record) const;
  // The same into `value`, reusing its storage from record to record.
  Status EvaluateInto(std::span<const std::uint8_t> record, KeyValue* value) const;

  struct Program;  // the parsed tree; defined in key_expression.cpp

 private:
  explicit KeyExpression(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace engine
