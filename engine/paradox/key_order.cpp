#include "engine/paradox/key_order.h"

#include <cstring>

#include "engine/paradox/db_header.h"

namespace engine::paradox {

KeyOrder::KeyOrder(std::vector<KeyField> fields, bool alpha_bytewise)
    : fields_(std::move(fields)), alpha_bytewise_(alpha_bytewise) {
  for (const KeyField& f : fields_) size_ = std::max(size_, f.offset + f.size);
}

bool KeyOrder::Known(const KeyField& field) const {
  if (field.type == kTypeAlpha) return alpha_bytewise_;
  return field.type != kTypeBcd;
}

KeyCompare KeyOrder::Compare(const std::uint8_t* a, const std::uint8_t* b) const {
  for (const KeyField& f : fields_) {
    const int c = std::memcmp(a + f.offset, b + f.offset, f.size);
    if (c == 0) continue;
    if (!Known(f)) return KeyCompare::kUnknown;
    const bool less = f.descending ? c > 0 : c < 0;
    return less ? KeyCompare::kLess : KeyCompare::kGreater;
  }
  return KeyCompare::kEqual;
}

bool KeyOrder::Less(const std::uint8_t* a, const std::uint8_t* b) const {
  for (const KeyField& f : fields_) {
    const int c = std::memcmp(a + f.offset, b + f.offset, f.size);
    if (c != 0) return f.descending ? c > 0 : c < 0;
  }
  return false;
}

std::string KeyOrder::UnmodelledField() const {
  for (const KeyField& f : fields_) {
    if (!Known(f)) return f.name;
  }
  return "";
}

bool IsAsciiSortOrder(std::uint8_t sort_order_id, const std::string& sort_order_name) {
  // Every table with sort order id 0 names "ascii"; a name alone decides
  // where the id is missing (version 3 headers).
  return sort_order_id == 0 && (sort_order_name.empty() || sort_order_name == "ascii");
}

}  // namespace engine::paradox
