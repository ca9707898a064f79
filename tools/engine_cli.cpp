// tablesmith-engine: the table engine's maintenance operations from the
// command line, for scripts, benchmarks and checks.
//
//   tablesmith-engine info TABLE
//   tablesmith-engine pack TABLE
//   tablesmith-engine reindex TABLE
//   tablesmith-engine copy [--overwrite] TABLE DIR
//   tablesmith-engine check TABLE
//
// TABLE is the path of a .DBF or .DB file. The table is held exclusively
// while the command runs, as the maintenance runs hold it.
// Exit status: 0 done, 1 an engine error (on stderr as "error CODE: TEXT"),
// 2 a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/table_ops.h"

namespace {

using engine::Env;
using engine::Status;

constexpr int kExitOk = 0;
constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: tablesmith-engine info TABLE\n"
    "       tablesmith-engine pack TABLE\n"
    "       tablesmith-engine reindex TABLE\n"
    "       tablesmith-engine copy [--overwrite] TABLE DIR\n"
    "       tablesmith-engine check TABLE\n"
    "\n"
    "  info     driver type, record count, family files and indexes\n"
    "  pack     remove deleted records, compact memos, regenerate indexes\n"
    "  reindex  regenerate every index of the table\n"
    "  copy     copy the table's family into DIR under the same name\n"
    "  check    verify the table and every index against the data\n";

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tablesmith-engine: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int Fail(const Status& status) {
  std::fprintf(stderr, "error %u: %s\n", static_cast<unsigned>(status.Code()),
               status.Message().c_str());
  return kExitEngineError;
}

int Info(Env& env, engine::LockedTable& table) {
  auto info = engine::DescribeFamily(env, table);
  if (!info.IsOk()) return Fail(info.status());
  const engine::FamilyInfo& family = info.Value();
  std::printf("%s\n", engine::DriverName(family.description.kind));
  std::printf("records: %u\n", family.description.record_count);
  std::printf("live records: %llu\n", static_cast<unsigned long long>(family.live_records));
  std::printf("level: %d\n", family.description.level);
  if (!family.collation.empty()) std::printf("collation: %s\n", family.collation.c_str());
  for (const std::string& file : family.files) std::printf("file: %s\n", file.c_str());
  for (const engine::IndexSummary& index : family.indexes) {
    std::printf("index: %s\n", index.file.c_str());
    for (const std::string& tag : index.tags) std::printf("  tag: %s\n", tag.c_str());
  }
  return kExitOk;
}

int Check(Env& env, engine::LockedTable& table) {
  std::vector<std::string> findings;
  const Status status = engine::CheckTable(env, table, &findings);
  for (const std::string& finding : findings) std::printf("%s\n", finding.c_str());
  if (!status.IsOk()) return Fail(status);
  std::printf("clean\n");
  return kExitOk;
}

// The table's file name without its extension.
std::string Stem(const std::string& path) {
  const std::string base = engine::BaseName(path);
  const auto dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("");
  const std::string& command = args[0];
  std::vector<std::string> operands;
  bool overwrite = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (command == "copy" && args[i] == "--overwrite") {
      overwrite = true;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return Usage("unknown option " + args[i]);
    } else {
      operands.push_back(args[i]);
    }
  }
  const bool known = command == "info" || command == "pack" || command == "reindex" ||
                     command == "check" || command == "copy";
  if (!known) return Usage("unknown command " + command);
  const std::size_t wanted = command == "copy" ? 2 : 1;
  if (operands.size() != wanted) return Usage(command + " takes " + (wanted == 2 ? "TABLE DIR" : "TABLE"));

  Env& env = *Env::Default();
  const std::string& path = operands[0];
  auto kind = engine::KindFromExtension(path);
  if (!kind.IsOk()) return Fail(kind.status());
  auto table = engine::LockTableExclusive(env, path);
  if (!table.IsOk()) return Fail(table.status());

  if (command == "info") return Info(env, table.Value());
  if (command == "check") return Check(env, table.Value());
  Status status;
  if (command == "pack") {
    status = engine::PackTable(env, table.Value(), /*regenerate_indexes=*/true);
  } else if (command == "reindex") {
    status = engine::RegenerateIndexes(env, table.Value());
  } else {
    const std::string destination = engine::JoinPath(operands[1], Stem(path));
    status = engine::CopyTable(env, path, kind.Value(), destination, overwrite);
  }
  if (!status.IsOk()) return Fail(status);
  // A success may say how it went, such as an order the table's files chose.
  if (!status.Detail().empty()) std::printf("note: %s\n", status.Detail().c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(std::vector<std::string>(argv + 1, argv + argc));
}
