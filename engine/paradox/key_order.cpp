#include "engine/paradox/key_order.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/base/compare_bytes.h"
#include "engine/paradox/db_header.h"

namespace engine::paradox {
namespace {

bool Weighted(const KeyField& field, const collation::Collation* alpha) {
  return field.type == kTypeAlpha && alpha != nullptr && !alpha->Bytewise();
}

std::string_view Text(const std::uint8_t* key, const KeyField& f) {
  return std::string_view(reinterpret_cast<const char*>(key + f.offset), f.size);
}

// Compares two alpha values by their sort keys, in buffers kept per thread.
int CompareWeighted(const collation::Collation& order, std::string_view a, std::string_view b) {
  thread_local std::string key_a;
  thread_local std::string key_b;
  key_a.clear();
  key_b.clear();
  order.AppendSortKey(a, &key_a);
  order.AppendSortKey(b, &key_b);
  return key_a.compare(key_b);
}

}  // namespace

KeyOrder::KeyOrder(std::vector<KeyField> fields, const collation::Collation* alpha)
    : fields_(std::move(fields)), alpha_(alpha) {
  for (const KeyField& f : fields_) {
    size_ = std::max(size_, f.offset + f.size);
    sort_key_size_ += static_cast<std::uint32_t>(
        Weighted(f, alpha_) ? alpha_->MaxSortKeySize(f.size) : f.size);
  }
}

bool KeyOrder::Known(const KeyField& field) const {
  if (field.type == kTypeAlpha) return alpha_ != nullptr;
  return field.type != kTypeBcd;
}

bool KeyOrder::HasAlpha() const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [](const KeyField& f) { return f.type == kTypeAlpha; });
}

bool KeyOrder::NeedsSortKey() const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const KeyField& f) { return Weighted(f, alpha_); });
}

KeyCompare KeyOrder::Compare(const std::uint8_t* a, const std::uint8_t* b) const {
  for (const KeyField& f : fields_) {
    int c = CompareBytes(a + f.offset, b + f.offset, f.size);
    if (c == 0) continue;
    if (!Known(f)) return KeyCompare::kUnknown;
    // Different bytes may still weigh the same.
    if (Weighted(f, alpha_)) c = CompareWeighted(*alpha_, Text(a, f), Text(b, f));
    if (c == 0) continue;
    const bool less = f.descending ? c > 0 : c < 0;
    return less ? KeyCompare::kLess : KeyCompare::kGreater;
  }
  return KeyCompare::kEqual;
}

bool KeyOrder::Less(const std::uint8_t* a, const std::uint8_t* b) const {
  for (const KeyField& f : fields_) {
    int c = CompareBytes(a + f.offset, b + f.offset, f.size);
    if (c != 0 && Weighted(f, alpha_)) c = CompareWeighted(*alpha_, Text(a, f), Text(b, f));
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

void KeyOrder::MakeSortKey(const std::uint8_t* key, std::uint8_t* out) const {
  std::string weights;
  std::uint32_t at = 0;
  for (const KeyField& f : fields_) {
    const std::uint32_t start = at;
    if (Weighted(f, alpha_)) {
      // A weighted key ends itself, so the next field's bytes may follow it.
      weights.clear();
      alpha_->AppendSortKey(Text(key, f), &weights);
      std::memcpy(out + at, weights.data(), weights.size());
      at += static_cast<std::uint32_t>(weights.size());
    } else {
      std::memcpy(out + at, key + f.offset, f.size);
      at += f.size;
    }
    if (f.descending) {
      for (std::uint32_t i = start; i < at; ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
    }
  }
  // Keys that end themselves need no particular padding.
  std::memset(out + at, 0, sort_key_size_ - at);
}

std::string DescribeOrder(const collation::Collation* order, const std::string& sort_order_name,
                          std::uint8_t sort_order_id) {
  const std::string named =
      "sort order " + (sort_order_name.empty() ? std::to_string(sort_order_id) : sort_order_name);
  if (order == nullptr) return named + ", which has no model";
  return (order->Bytewise() ? std::string("byte order") : order->Name()) + " (" + named + ")";
}

}  // namespace engine::paradox
