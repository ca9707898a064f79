// The order of index keys: the primary key of a .DB, the key of an .Xnn.
//
// Values other than alpha are stored so that their bytes sort like the
// values (big-endian, sign bit flipped, all zeros for blank), so they
// compare bytewise under every sort order. Alpha fields follow the
// collation of the file's sort order (engine/collation/collation.h): byte
// order for "ascii" and "DBWINUS0", a weighted language order for the
// others. Where the sort order has no model, two different alpha values
// have no known order. BCD fields are not compared either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/collation/collation.h"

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
  // `alpha`: the collation of the alpha fields; nullptr when the sort order
  // has no model.
  KeyOrder(std::vector<KeyField> fields, const collation::Collation* alpha);

  // The order of two keys, kUnknown when it depends on a collation that is
  // not modelled.
  KeyCompare Compare(const std::uint8_t* a, const std::uint8_t* b) const;
  // A strict weak order that agrees with Compare wherever Compare knows;
  // fields whose order is unknown compare bytewise.
  bool Less(const std::uint8_t* a, const std::uint8_t* b) const;

  std::uint32_t Size() const { return size_; }
  const std::vector<KeyField>& Fields() const { return fields_; }
  const collation::Collation* Alpha() const { return alpha_; }
  bool HasAlpha() const;
  // The first field whose order is not modelled ("" when every field is).
  std::string UnmodelledField() const;

  // Sort keys: fixed-size byte strings whose memcmp order is this order,
  // made once per key (as strxfrm does). Only needed where an alpha field
  // sorts by a weighted collation; elsewhere the key's own bytes (descending
  // fields inverted) sort the same.
  bool NeedsSortKey() const;
  std::uint32_t SortKeySize() const { return sort_key_size_; }
  // Writes SortKeySize() bytes. A field whose order is unknown (BCD) gives
  // its bytes, so that memcmp of sort keys agrees with Less.
  void MakeSortKey(const std::uint8_t* key, std::uint8_t* out) const;

  // The same fields under another collation of their alpha fields.
  KeyOrder WithAlpha(const collation::Collation* alpha) const {
    return KeyOrder(fields_, alpha);
  }

 private:
  bool Known(const KeyField& field) const;

  std::vector<KeyField> fields_;
  const collation::Collation* alpha_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t sort_key_size_ = 0;
};

// How the order of a sort order reads in messages: "PXW_INTL (sort order
// ANSIINTL)", "byte order (sort order ascii)".
std::string DescribeOrder(const collation::Collation* order, const std::string& sort_order_name,
                          std::uint8_t sort_order_id);

}  // namespace engine::paradox
