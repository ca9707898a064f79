#include "engine/core/driver.h"

#include <algorithm>

#include "engine/storage/family_commit.h"

namespace engine {

Result<HeaderBytes> ReadHeaderBytes(File& file) {
  HeaderBytes header;
  TS_ASSIGN_OR_RETURN(header.file_size, file.Size());
  header.bytes.resize(
      static_cast<std::size_t>(std::min<std::uint64_t>(header.file_size, kMaxHeaderBytes)));
  if (!header.bytes.empty()) {
    TS_RETURN_IF_ERROR(
        ReadExactly(file, 0, header.bytes.data(), header.bytes.size(), "table header"));
  }
  return header;
}

Result<LockedTable> LockTable(Env& env, const Driver& driver, const std::string& path,
                              const EngineOptions& options) {
  LockedTable table;
  table.path = path;
  table.kind = driver.Kind();
  table.options = options;
  TS_ASSIGN_OR_RETURN(table.file, OpenSettled(env, path, LockMode::kExclusive));
  TS_RETURN_IF_ERROR(driver.Probe(*table.file).status());
  return table;
}

}  // namespace engine
