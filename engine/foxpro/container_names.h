// The long field names of a table that belongs to a database container.
// Visual FoxPro keeps a field's name up to 10 characters in the table's
// header and its whole name in the container (.DBC): a record of type
// "Field" whose parent is the table's "Table" record. Index keys use the
// long names (`contact_type_id` for the header's CONTACT_TY).
#pragma once

#include <string>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine::foxpro {

// Gives the fields of the table at `path` (read into `description`) the
// long names that its container holds, when the header's backlink names a
// container that can be read and that lists the table once, with a long
// name for each field in the header's order, each beginning with its
// header name (a number that the header adds taken off). Changes nothing
// otherwise: a key that uses a long name then names an unknown field.
Status AddContainerNames(Env& env, const std::string& path, TableDescription* description);

}  // namespace engine::foxpro
