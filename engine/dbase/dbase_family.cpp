// In progress: until written, these operations answer kNotSupported.
#include "engine/dbase/dbase_driver.h"

namespace engine::dbase {

Result<std::vector<std::string>> FamilyFiles(Env&, const std::string& path) { return Status::Error(kNotSupported, path); }
Result<FamilyInfo> DescribeFamily(Env&, LockedTable& table) { return Status::Error(kNotSupported, table.path); }

}  // namespace engine::dbase
