// The language driver a .DBF header names, and the order it gives the
// table's character keys. Level 7 tables name the driver at offset 32 (the
// name decides); other tables give its id at byte 29. Id 0 names none.
// An id that no language driver has is a code page mark written by other
// programs: it names no order, and such tables keep byte order.
#pragma once

#include <cstdint>
#include <string>

#include "engine/collation/collation.h"
#include "engine/core/driver.h"

namespace engine::dbase {

struct LanguageDriver {
  enum class Kind { kNone, kDriver, kCodePageMark };
  Kind kind = Kind::kNone;
  std::uint8_t id = 0;
  std::string name;  // as the header has it, "" when it has none
  // The order of the driver's keys; byte order for kNone and kCodePageMark;
  // nullptr for a driver no model holds.
  const collation::Collation* collation = nullptr;

  bool Modelled() const { return collation != nullptr; }
  // "DB437US0 (id 0x00)", "id 0x1B", "code page mark 0x03", "none".
  std::string Label() const;
};

LanguageDriver LanguageDriverOf(const TableDescription& description);

// "DB_US437", or "byte order" for an order of the bytes themselves.
std::string OrderName(const collation::Collation* order);

}  // namespace engine::dbase
