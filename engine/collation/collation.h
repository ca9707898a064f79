// Language sort orders: the order in which a table's own program keeps the
// character keys of its indexes.
//
// Each order is a table of weights per byte, measured from a reference
// implementation by tools/collation (see docs/formats/collation.md):
//   - every byte has a primary weight and one or two lower weights (accent,
//     case); some bytes expand to two units ("ä" = "a" "e" at the primary
//     level);
//   - two strings compare by their primary weights over the whole string,
//     then by the first lower-level difference, level by level; a shorter
//     prefix sorts first.
// Byte order is the order of the bytes themselves.
//
// Each order also has its own case tables, measured per order from the same
// reference (UPPER() and LOWER() under the order): two orders of one code
// page may case its letters differently, and neither need follow Unicode.
// The byte orders without a reference order of their own change a-z and
// A-Z only, as real files written under their drivers show: no driver,
// DBWINUS0 and DB437US0.
//
// Callers strip the padding of their format (Paradox alpha: the NULs at the
// end, dBASE keys: the trailing blanks) before they ask for a key; the
// orders treat trailing blanks as padding too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::collation {

struct Weights;  // the measured tables of one order

class Collation {
 public:
  // The order's name as the measured model calls it ("PXW_INTL",
  // "DB_DEU437"); byte orders are "BYTES" (no driver), "PDOX_ASCII",
  // "WIN1252" (DBWINUS0) and "DOS437" (DB437US0).
  const std::string& Name() const { return name_; }
  // The code page whose letters the order weighs (437, 850, 1252, ...).
  int CodePage() const { return code_page_; }
  bool Bytewise() const { return weights_ == nullptr; }

  // Appends the sort key of `text`: memcmp of two keys orders them as the
  // collation orders the texts, and equal keys mean equal order. A key ends
  // itself, so the keys of several fields can be concatenated and still
  // compare field by field. Never longer than MaxSortKeySize(text.size()).
  void AppendSortKey(std::string_view text, std::string* out) const;
  // The same key written to `out`, which has room for MaxSortKeySize(
  // text.size()) bytes; its size.
  std::size_t WriteSortKey(std::string_view text, std::uint8_t* out) const;
  std::size_t MaxSortKeySize(std::size_t text_size) const;

  // <0, 0 or >0 as the order puts `a` before, level with or after `b`.
  int Compare(std::string_view a, std::string_view b) const;

  // The order's own case mapping; bytes without a case map to themselves.
  std::uint8_t Upper(std::uint8_t byte) const { return upper_[byte]; }
  std::uint8_t Lower(std::uint8_t byte) const { return lower_[byte]; }

  Collation(std::string name, int code_page, const Weights* weights,
            const std::uint8_t* upper, const std::uint8_t* lower);

 private:
  std::string name_;
  int code_page_ = 0;
  const Weights* weights_ = nullptr;
  std::size_t units_per_byte_ = 1;  // 2 where a byte expands
  std::uint8_t upper_[256] = {};
  std::uint8_t lower_[256] = {};
};

// Byte order with ASCII case, for a table that names no order.
const Collation& ByteOrder();

// The order a Paradox header names (id at 0x29, name after the field
// numbers; the name decides), or nullptr when no model is known for it.
const Collation* ForParadoxSortOrder(std::uint8_t id, const std::string& name);

// The order of a dBASE language driver: by name where the header has one
// (level 7, offset 32), else by the id at byte 29. Byte order where neither
// names a driver. nullptr when the driver is named but not modelled.
const Collation* ForDbaseDriver(std::uint8_t id, const std::string& name);

// A model by its name ("PXW_INTL"), nullptr when there is none.
const Collation* Named(std::string_view model_name);

// Every modelled order, byte order first, including measured orders that
// no header names.
std::vector<const Collation*> All();

}  // namespace engine::collation
