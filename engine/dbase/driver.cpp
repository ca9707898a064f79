#include "engine/dbase/dbase_driver.h"

#include "engine/base/names.h"
#include "engine/dbase/dbf_header.h"

namespace engine::dbase {
namespace {

class DbaseDriver final : public Driver {
 public:
  TableKind Kind() const override { return TableKind::kDbase; }
  const char* Name() const override { return "DBASE"; }
  const char* TableExtension() const override { return "DBF"; }
  bool IsCompanionExtension(const std::string& extension) const override {
    for (const char* known : {"DBF", "DBT", "MDX", "INF"}) {
      if (EqualsIgnoreCase(extension, known)) return true;
    }
    return false;
  }
  Result<TableDescription> Probe(File& file) const override { return ProbeDbf(file); }
  Result<std::vector<std::string>> FamilyFiles(Env& env,
                                               const std::string& table_path) const override {
    return dbase::FamilyFiles(env, table_path);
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
  static const DbaseDriver driver;
  return driver;
}

Result<TableDescription> ProbeDbf(File& file) {
  TS_ASSIGN_OR_RETURN(const HeaderBytes header, ReadHeaderBytes(file));
  return ParseDbfHeader(file.Path(), header.bytes.data(), header.bytes.size(), header.file_size);
}

}  // namespace engine::dbase
