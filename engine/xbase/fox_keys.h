// The keys of a FoxPro index tag, made from the records as FoxPro makes
// them: character keys padded with blanks to the key length; numbers and
// dates (as Julian day numbers) as 8-byte doubles, big-endian, with the sign
// bit flipped for a positive value and every bit inverted for a negative
// one, so that the bytes sort as the values; integer fields as 4 bytes,
// big-endian with the sign bit flipped; logicals as "T" or "F". A tag
// whose option bit 0x02 is set keys a field that may be null: each key
// starts with 0x80 for a value.
// docs/formats/cdx.md has the evidence from real files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/xbase/compact_index.h"
#include "engine/xbase/key_expression.h"

namespace engine::xbase {

// A tag's key and FOR expressions bound to a table.
struct TagKeys {
  KeyExpression key;
  std::optional<KeyExpression> filter;
  std::size_t key_length = 0;
  // What a leaf's trailing count stands for: blanks after a character key,
  // zeros after a binary one.
  std::uint8_t trailing_fill = ' ';
  bool integer_key = false;  // the key is an integer field alone
  // A key of a field that may be null: where its bit in _NullFlags is.
  struct NullBit {
    std::size_t offset = 0;  // of the _NullFlags byte in the record
    std::uint8_t mask = 0;
  };
  std::optional<NullBit> null_bit;
};

// Binds `tag` to the table's fields. kNotSupported, naming the index file
// (`path`) and the tag, for an expression this engine cannot evaluate, a
// collation other than MACHINE, or a key length that its expression cannot
// make.
Result<TagKeys> BindTag(const CompactTag& tag, const TableDescription& description,
                        const std::string& path);

// The key of `record` (deletion flag first), or nullopt when the FOR clause
// leaves the record out. A null value of a nullable key is kNotSupported:
// how FoxPro keys it is not settled.
Result<std::optional<std::string>> KeyOf(const TagKeys& keys, std::span<const std::uint8_t> record);
// The same into `key` (keys.key_length bytes): false when the FOR clause
// leaves the record out. `value` is scratch that keeps its storage from
// record to record.
Result<bool> KeyInto(const TagKeys& keys, std::span<const std::uint8_t> record, KeyValue* value,
                     std::uint8_t* key);

}  // namespace engine::xbase
