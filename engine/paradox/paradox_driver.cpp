// In progress: the operations below are being written; until then they
// answer kNotSupported.
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

namespace {
Status NotYet(const std::string& path) { return Status::Error(kNotSupported, path); }
}  // namespace

Result<FamilyInfo> DescribeFamily(Env&, LockedTable& table) { return NotYet(table.path); }
Status PackTable(Env&, LockedTable& table, bool) { return NotYet(table.path); }
Status RegenerateIndexes(Env&, LockedTable& table) { return NotYet(table.path); }
Status CheckTable(Env&, LockedTable& table, std::vector<std::string>*) { return NotYet(table.path); }
Result<std::vector<std::string>> FamilyFiles(Env&, const std::string& path) { return NotYet(path); }

}  // namespace engine::paradox
