// In progress: until written, these operations answer kNotSupported.
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

Result<std::vector<std::string>> FamilyFiles(Env&, const std::string& path) { return Status::Error(kNotSupported, path); }

}  // namespace engine::paradox
