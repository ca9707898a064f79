// The registered drivers by name, for tests that pick one.
#pragma once

#include "engine/core/driver.h"

namespace engine {

inline const Driver* DbaseDriver() { return DriverNamed("DBASE"); }
inline const Driver* ParadoxDriver() { return DriverNamed("PARADOX"); }

}  // namespace engine
