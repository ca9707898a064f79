// The registered drivers. A further format is a folder of its own and one
// line here. Each claims its tables by their headers (ChooseDriver).
#include "engine/base/names.h"
#include "engine/core/driver.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/foxpro/foxpro_driver.h"
#include "engine/paradox/paradox_driver.h"

namespace engine {

const std::vector<const Driver*>& Drivers() {
  static const std::vector<const Driver*> drivers = {
      &dbase::TheDriver(),
      &paradox::TheDriver(),
      &foxpro::TheDriver(),
  };
  return drivers;
}

Result<const Driver*> ChooseDriver(Env& env, const std::string& path, const HeaderBytes& header) {
  // A few marking bytes cannot rule out every other format, so a driver of
  // the file's extension that claims it goes first.
  const std::string extension = Extension(BaseName(path));
  const auto named = [&](const Driver* driver) {
    return driver->IsTableExtension(extension);
  };
  for (const Driver* driver : Drivers()) {
    if (named(driver) && driver->Claims(env, path, header)) return driver;
  }
  for (const Driver* driver : Drivers()) {
    if (driver->Claims(env, path, header)) return driver;
  }
  for (const Driver* driver : Drivers()) {
    if (named(driver)) return driver;
  }
  return Status::Error(kUnknownTableType,
                       path + ": no table format claims the file, and its extension names none");
}

bool HasTableExtension(const std::string& name) {
  const std::string extension = Extension(BaseName(name));
  for (const Driver* driver : Drivers()) {
    if (driver->IsTableExtension(extension)) return true;
  }
  return false;
}

const Driver* DriverNamed(const std::string& name) {
  for (const Driver* driver : Drivers()) {
    if (name == driver->Name()) return driver;
  }
  return nullptr;
}

}  // namespace engine
