// The registered drivers. A further format is a folder of its own and one
// line here.
#include "engine/base/names.h"
#include "engine/core/driver.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/paradox/paradox_driver.h"

namespace engine {

const std::vector<const Driver*>& Drivers() {
  static const std::vector<const Driver*> drivers = {
      &dbase::TheDriver(),
      &paradox::TheDriver(),
  };
  return drivers;
}

const Driver* DriverForPath(const std::string& path) {
  const std::string extension = Extension(BaseName(path));
  for (const Driver* driver : Drivers()) {
    if (EqualsIgnoreCase(extension, driver->TableExtension())) return driver;
  }
  return nullptr;
}

const Driver* DriverForKind(TableKind kind) {
  for (const Driver* driver : Drivers()) {
    if (driver->Kind() == kind) return driver;
  }
  return nullptr;
}

const Driver* DriverNamed(const std::string& name) {
  for (const Driver* driver : Drivers()) {
    if (name == driver->Name()) return driver;
  }
  return nullptr;
}

}  // namespace engine
