#include "engine/core/driver.h"

#include <algorithm>

#include "engine/base/names.h"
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

bool Driver::IsTableExtension(const std::string& extension) const {
  return EqualsIgnoreCase(extension, parts_.table_extension) ||
         (parts_.other_table_extension != nullptr &&
          EqualsIgnoreCase(extension, parts_.other_table_extension));
}

Result<TableDescription> Driver::Probe(File& file) const {
  TS_ASSIGN_OR_RETURN(const HeaderBytes header, ReadHeaderBytes(file));
  return Probe(file.Path(), header);
}

Result<ProbedTable> ProbeTableFile(Env& env, const std::string& path, File& file) {
  TS_ASSIGN_OR_RETURN(const HeaderBytes header, ReadHeaderBytes(file));
  ProbedTable probed;
  TS_ASSIGN_OR_RETURN(probed.driver, ChooseDriver(env, path, header));
  TS_ASSIGN_OR_RETURN(probed.description, probed.driver->Probe(path, header));
  return probed;
}

Result<LockedTable> LockTable(Env& env, const std::string& path, const EngineOptions& options) {
  if (!HasTableExtension(path)) {
    return Status::Error(kUnknownTableType, path + ": the extension names no table type");
  }
  LockedTable table;
  table.path = path;
  table.options = options;
  TS_ASSIGN_OR_RETURN(table.file, OpenSettled(env, path, LockMode::kExclusive));
  TS_ASSIGN_OR_RETURN(ProbedTable probed, ProbeTableFile(env, path, *table.file));
  table.driver = probed.driver;
  table.description = std::move(probed.description);
  return table;
}

}  // namespace engine
