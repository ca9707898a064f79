/*
 * Turns a FoxPro tag's key and FOR expressions into the bytes that its index stores. BindTag does
 * the work that is the same for a whole table: it parses both expressions, locates the null bit
 * and settles the key's layout in a TagKeys. KeyInto then takes one record at a time, asks the
 * filter first and writes the key into the caller's buffer; KeyOf wraps it for callers that want a
 * string. KeyInto checks no lengths itself: it relies on BindTag having refused a tag whose key
 * length differs from what its expression makes.
 */
#include "engine/xbase/fox_keys.h"

#include <algorithm>
#include <cstring>

namespace engine::xbase {
namespace {

// The eight bytes that order `value` as FoxPro orders numbers.
void PutNumberKey(double value, std::uint8_t* key) {
  if (value == 0) value = 0;  // -0 orders as 0
  std::uint64_t raw;
  std::memcpy(&raw, &value, sizeof raw);
  // Setting the top bit lifts positive values above negative ones, and inverting a negative value
  // reverses the order of its magnitude. 1.0, 3FF0000000000000, becomes BFF0000000000000; -1.0
  // becomes 400FFFFFFFFFFFFF; 0 becomes 8000000000000000, between them.
  raw = (raw & 0x8000000000000000ull) ? ~raw : (raw | 0x8000000000000000ull);
  for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>((raw >> (8 * (7 - i))) & 0xFF);
}

// The two masks have the same value but test different bytes: this one the tag's options, the next
// one a field's flags.
constexpr std::uint8_t kOptionNullable = 0x02;
constexpr std::uint8_t kFieldMayBeNull = 0x02;

std::string UpperTrimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The field that `expression` names alone, or null.
const FieldInfo* SoleField(const std::string& expression, const TableDescription& description,
                           std::size_t* offset) {
  // The whole expression has to be the name, blanks at the ends aside: " id " finds ID, but "id+0"
  // finds nothing and the caller gets null.
  const std::string name = UpperTrimmed(expression);
  // Offsets count from 1 because byte 0 of a record is its deletion flag.
  std::size_t at = 1;
  for (const FieldInfo& field : description.fields) {
    if (UpperTrimmed(field.name) == name ||
        (!field.long_name.empty() && UpperTrimmed(field.long_name) == name)) {
      *offset = at;
      return &field;
    }
    at += field.length;
  }
  return nullptr;
}

// The key bytes of a value of the tag's type, `key_length` of them at `key`.
void Encode(const KeyValue& value, std::size_t key_length, std::uint8_t* key) {
  switch (value.type) {
    case KeyValueType::kCharacter: {
      // Text longer than the key is cut and shorter text is padded with blanks: "AB" in a key of 4
      // becomes "AB" and two blanks.
      const std::size_t copied = std::min(value.text.size(), key_length);
      std::memcpy(key, value.text.data(), copied);
      std::memset(key + copied, ' ', key_length - copied);
      return;
    }
    case KeyValueType::kNumeric:
    case KeyValueType::kDate:
      // Writes 8 bytes whatever key_length says, so it depends on the length check in BindTag.
      PutNumberKey(value.number, key);
      return;
    case KeyValueType::kLogical:
      key[0] = value.logical ? 'T' : 'F';
      return;
  }
}

}  // namespace

Result<TagKeys> BindTag(const CompactTag& tag, const TableDescription& description,
                        const std::string& path) {
  const std::string where = path + ": tag " + (tag.name.empty() ? "(single)" : tag.name);
  // A tag that names no collation is taken as MACHINE, which is plain byte order.
  if (!tag.collation.empty() && tag.collation != "MACHINE") {
    return Status::Error(kNotSupported, where + " orders its keys by the collation " +
                                            tag.collation +
                                            ", which this engine does not model; only MACHINE");
  }
  auto key = KeyExpression::Parse(tag.expression, description.fields, nullptr,
                                  ExpressionDialect::kFoxPro);
  if (!key.IsOk()) {
    return Status::Error(kNotSupported, where + ": its key " + key.status().Message());
  }
  TagKeys keys{std::move(key).Value(), std::nullopt, tag.key_length, ' ', false, std::nullopt};
  if (!tag.filter.empty()) {
    auto filter = KeyExpression::Parse(tag.filter, description.fields, nullptr,
                                       ExpressionDialect::kFoxPro);
    if (!filter.IsOk()) {
      return Status::Error(kNotSupported, where + ": its FOR clause " + filter.status().Message());
    }
    // KeyInto reads nothing but the logical member of the filter's result, so another type has to
    // be refused here.
    if (filter.Value().Type() != KeyValueType::kLogical) {
      return Status::Error(kNotSupported, where + ": its FOR clause is no logical expression");
    }
    keys.filter = std::move(filter).Value();
  }
  std::size_t field_offset = 0;
  const FieldInfo* sole = SoleField(tag.expression, description, &field_offset);
  // An integer field keyed by itself takes 4 bytes; an expression over it, such as id+0, is a
  // number like others and takes 8.
  keys.integer_key = sole != nullptr && (sole->type == 'I' || sole->type == 'i');
  if (tag.options & kOptionNullable) {
    // Where the field's bit is in _NullFlags: one bit per field that may be
    // null, in field order, when no varchar or varbinary field takes bits too.
    if (sole == nullptr || !(sole->flags & kFieldMayBeNull)) {
      return Status::Error(kNotSupported, where + " keys nulls of an expression, \"" +
                                              tag.expression +
                                              "\", which this engine does not model");
    }
    std::size_t bit = 0;
    std::optional<std::size_t> flags_offset;
    std::size_t at = 1;
    bool before_sole = true;
    // The loop runs on past the key's field, since a varchar field or _NullFlags may stand after
    // it.
    for (const FieldInfo& field : description.fields) {
      if (field.type == 'V' || field.type == 'Q') {
        return Status::Error(kNotSupported, where + " keys a field that may be null in a table "
                                                    "with varchar fields, whose null bits this "
                                                    "engine does not model");
      }
      if (field.type == '0') flags_offset = at;
      // Cleared before the count below, so that the key's own field is not counted among those
      // ahead of it.
      if (&field == sole) before_sole = false;
      if (before_sole && (field.flags & kFieldMayBeNull)) ++bit;
      at += field.length;
    }
    if (!flags_offset) {
      return Status::Error(kNotSupported, where + " keys a field that may be null, and the "
                                                  "table has no _NullFlags field");
    }
    // With nine nullable fields ahead, bit is 9: the second byte of _NullFlags, mask 0x02.
    keys.null_bit = TagKeys::NullBit{*flags_offset + bit / 8,
                                     static_cast<std::uint8_t>(1u << (bit % 8))};
  }
  std::size_t made = 0;
  switch (keys.key.Type()) {
    case KeyValueType::kCharacter: made = keys.key.Width(); break;
    case KeyValueType::kNumeric:
    case KeyValueType::kDate:
      made = keys.integer_key ? 4 : 8;
      keys.trailing_fill = 0;
      break;
    case KeyValueType::kLogical: made = 1; break;
  }
  // The leading 0x80 takes a byte of its own, so a nullable integer key is 5 bytes long.
  if (keys.null_bit) ++made;
  if (made != tag.key_length) {
    return Status::Error(kNotSupported, where + " keeps keys of " +
                                            std::to_string(tag.key_length) + " bytes; its " +
                                            KeyValueTypeName(keys.key.Type()) + " key \"" +
                                            tag.expression + "\" makes " + std::to_string(made));
  }
  return keys;
}

Result<bool> KeyInto(const TagKeys& keys, std::span<const std::uint8_t> record, KeyValue* value,
                     std::uint8_t* key) {
  // The filter runs first and its answer is read at once, because the key's evaluation reuses the
  // same `value`. When it leaves the record out, `key` is untouched.
  if (keys.filter) {
    TS_RETURN_IF_ERROR(keys.filter->EvaluateInto(record, value));
    if (!value->logical) return false;
  }
  TS_RETURN_IF_ERROR(keys.key.EvaluateInto(record, value));
  std::size_t at = 0;
  if (keys.null_bit) {
    if (keys.null_bit->offset < record.size() &&
        (record[keys.null_bit->offset] & keys.null_bit->mask) != 0) {
      return Status::Error(kNotSupported, "a null value, whose key this engine does not model");
    }
    key[at++] = 0x80;
  }
  if (keys.integer_key) {
    // Flipping the sign bit makes the unsigned bytes sort as the signed numbers: 5 becomes
    // 80000005 and -1 becomes 7FFFFFFF.
    const auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(value->number)) ^ 0x80000000u;
    for (int i = 3; i >= 0; --i) key[at++] = static_cast<std::uint8_t>((raw >> (8 * i)) & 0xFF);
  } else {
    // The value gets what the null marker left over, so a character key is padded to the full key
    // length and not one byte past it.
    Encode(*value, keys.key_length - at, key + at);
  }
  return true;
}

Result<std::optional<std::string>> KeyOf(const TagKeys& keys, std::span<const std::uint8_t> record) {
  KeyValue value;
  // Sized beforehand, because KeyInto writes in place and does not grow the string.
  std::string key(keys.key_length, '\0');
  TS_ASSIGN_OR_RETURN(const bool kept,
                      KeyInto(keys, record, &value, reinterpret_cast<std::uint8_t*>(key.data())));
  if (!kept) return std::optional<std::string>();
  return std::optional<std::string>(std::move(key));
}

}  // namespace engine::xbase
