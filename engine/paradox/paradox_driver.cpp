// In progress: until written, these operations answer kNotSupported.
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

Result<FamilyInfo> DescribeFamily(Env&, LockedTable& table) { return Status::Error(kNotSupported, table.path); }
Status PackTable(Env&, LockedTable& table, bool) { return Status::Error(kNotSupported, table.path); }
Status RegenerateIndexes(Env&, LockedTable& table) { return Status::Error(kNotSupported, table.path); }
Status CheckTable(Env&, LockedTable& table, std::vector<std::string>*) { return Status::Error(kNotSupported, table.path); }

}  // namespace engine::paradox
