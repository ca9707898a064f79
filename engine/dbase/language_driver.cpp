/*
 * Decides which order a table's character keys follow, from the driver id and name in its
 * description. LanguageDriverOf asks ForDbaseDriver for a model and uses byte order when no driver
 * is named or the id is only a code page mark. A driver without a model keeps a null collation, so
 * callers check Modelled() before using it. Label and OrderName turn the outcome into text, and
 * OrderName accepts that null.
 */
#include "engine/dbase/language_driver.h"

#include <algorithm>
#include <cstdio>

namespace engine::dbase {
namespace {

// Ids that name a language driver (whether or not a model holds its order).
constexpr std::uint8_t kDriverIds[] = {0x01, 0x08, 0x0F, 0x10, 0x17, 0x19, 0x1A, 0x1B,
                                       0x22, 0x26, 0x37, 0x57, 0x58, 0x64, 0x65, 0x66};

std::string Hex(std::uint8_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", id);
  return text;
}

}  // namespace

std::string LanguageDriver::Label() const {
  switch (kind) {
    case Kind::kNone:
      return "none";
    case Kind::kCodePageMark:
      return "code page mark " + Hex(id);
    case Kind::kDriver:
      break;
  }
  return name.empty() ? "id " + Hex(id) : name + " (id " + Hex(id) + ")";
}

LanguageDriver LanguageDriverOf(const TableDescription& description) {
  LanguageDriver driver;
  driver.id = description.language_driver;
  driver.name = description.language_driver_name;
  if (driver.name.empty() && driver.id == 0) {
    driver.collation = &collation::ByteOrder();
    return driver;
  }
  driver.kind = LanguageDriver::Kind::kDriver;
  driver.collation = collation::ForDbaseDriver(driver.id, driver.name);
  // A missing model alone does not make a mark: 0x1B is in kDriverIds, so without a model it stays
  // a driver with a null order.
  if (driver.collation == nullptr && driver.name.empty() &&
      std::find(std::begin(kDriverIds), std::end(kDriverIds), driver.id) == std::end(kDriverIds)) {
    driver.kind = LanguageDriver::Kind::kCodePageMark;
    driver.collation = &collation::ByteOrder();
  }
  return driver;
}

std::string OrderName(const collation::Collation* order) {
  if (order == nullptr) return "no known order";
  return order->Bytewise() ? "byte order" : order->Name();
}

}  // namespace engine::dbase
