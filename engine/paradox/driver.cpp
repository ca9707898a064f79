#include "engine/base/names.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {
namespace {

class ParadoxDriver final : public Driver {
 public:
  TableKind Kind() const override { return TableKind::kParadox; }
  const char* Name() const override { return "PARADOX"; }
  const char* TableExtension() const override { return "DB"; }
  bool IsCompanionExtension(const std::string& extension) const override {
    return EqualsIgnoreCase(extension, "DB") || paradox::IsCompanionExtension(extension);
  }
  Result<TableDescription> Probe(File& file) const override { return ProbeDb(file); }
  Result<std::vector<std::string>> FamilyFiles(Env& env,
                                               const std::string& table_path) const override {
    return paradox::FamilyFiles(env, table_path);
  }
  Result<FamilyInfo> Describe(Env& env, LockedTable& table) const override {
    return DescribeFamily(env, table);
  }
  Status Pack(Env& env, LockedTable& table, bool regenerate_indexes) const override {
    return PackTable(env, table, regenerate_indexes);
  }
  Status Reindex(Env& env, LockedTable& table) const override {
    return RegenerateIndexes(env, table);
  }
  Status Check(Env& env, LockedTable& table, std::vector<std::string>* findings) const override {
    return CheckTable(env, table, findings);
  }
};

}  // namespace

const Driver& TheDriver() {
  static const ParadoxDriver driver;
  return driver;
}

Result<TableDescription> ProbeDb(File& file) {
  TS_ASSIGN_OR_RETURN(const HeaderBytes header, ReadHeaderBytes(file));
  return ParseDbHeader(file.Path(), header.bytes.data(), header.bytes.size(), header.file_size);
}

}  // namespace engine::paradox
