// In progress: until written, these operations answer kNotSupported.
#include "engine/dbase/dbase_driver.h"

namespace engine::dbase {

Status RegenerateIndexes(Env&, LockedTable& table) { return Status::Error(kNotSupported, table.path); }
Status CheckTable(Env&, LockedTable& table, std::vector<std::string>*) { return Status::Error(kNotSupported, table.path); }

}  // namespace engine::dbase
