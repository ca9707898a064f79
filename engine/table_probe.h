// Recognising a table from its header.
//
// ProbeTable reads the header of a table file, chooses the driver that
// claims it, checks it against the file's real length and returns what it
// says. It only reads. A truncated or
// inconsistent header gives kCorruptHeader, a version byte it does not know
// kUnsupportedVersion (kUnknownTableType when the bytes are no table of the
// expected kind at all); the detail names the file, the offset and the fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine {

// REQUIRES: `file` is open for reading.
Result<TableDescription> ProbeTable(Env& env, File& file);

}  // namespace engine
