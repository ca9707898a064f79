// In progress: until written, these operations answer kNotSupported.
#include "engine/dbase/dbase_driver.h"

namespace engine::dbase {

Status PackTable(Env&, LockedTable& table, bool) { return Status::Error(kNotSupported, table.path); }

}  // namespace engine::dbase
