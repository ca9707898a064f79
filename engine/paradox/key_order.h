// The order of index keys: the primary key of a .DB, the key of an .Xnn.
//
// Values other than alpha are stored so that their bytes sort like the
// values (big-endian, sign bit flipped, all zeros for blank), so they
// compare bytewise under every sort order. Alpha fields compare bytewise
// only under the "ascii" sort order in an index known to be case-sensitive;
// the language sort orders ("intl", "ANSII850", ...) and case-insensitive
// indexes weigh letters in ways not modelled here, so two different alpha
// values there have no known order. BCD fields are not compared either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine::paradox {

enum class KeyCompare { kLess, kEqual, kGreater, kUnknown };

struct KeyField {
  std::uint32_t offset = 0;  // within the key bytes
  std::uint32_t size = 0;
  std::uint8_t type = 0;     // field type byte
  bool descending = false;
  std::string name;
};

class KeyOrder {
 public:
  KeyOrder() = default;
  // `alpha_bytewise`: alpha fields sort by their bytes (ascii sort order,
  // case-sensitive index).
  KeyOrder(std::vector<KeyField> fields, bool alpha_bytewise);

  // The order of two keys, kUnknown when it depends on a collation that is
  // not modelled.
  KeyCompare Compare(const std::uint8_t* a, const std::uint8_t* b) const;
  // A strict weak order that agrees with Compare wherever Compare knows:
  // bytewise per field, descending fields reversed.
  bool Less(const std::uint8_t* a, const std::uint8_t* b) const;

  std::uint32_t Size() const { return size_; }
  const std::vector<KeyField>& Fields() const { return fields_; }
  // The first field whose order is not modelled ("" when every field is).
  std::string UnmodelledField() const;

 private:
  bool Known(const KeyField& field) const;

  std::vector<KeyField> fields_;
  bool alpha_bytewise_ = true;
  std::uint32_t size_ = 0;
};

// True when a sort order id and name stand for the bytewise "ascii" order.
bool IsAsciiSortOrder(std::uint8_t sort_order_id, const std::string& sort_order_name);

}  // namespace engine::paradox
