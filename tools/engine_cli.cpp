// tablesmith-engine: the table engine's maintenance operations from the
// command line, for scripts, benchmarks and nightly jobs.
//
//   tablesmith-engine COMMAND [OPTIONS] TABLE...
//   tablesmith-engine copy [--overwrite] [OPTIONS] TABLE... DIR
//
// TABLE is the path of a .DBF or .DB file; --alias NAME stands for every
// table of the alias's directory, in the order the window lists them. Each
// table is held exclusively while its command runs, as the maintenance runs
// hold it, and a failed table does not stop the others.
// Exit status: 0 every table done, 1 any failed (each on stderr as
// "error CODE: TEXT", after the table's path when there are several),
// 2 a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/base/env.h"
#include "engine/base/names.h"
#include "engine/base/status.h"
#include "engine/catalog.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/table_ops.h"
#include "engine/table_probe.h"
#include "tools/progress_line.h"

#ifndef TABLESMITH_VERSION
#define TABLESMITH_VERSION "unknown"
#endif

namespace {

using engine::Env;
using engine::Status;

constexpr int kExitOk = 0;
constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: tablesmith-engine info [OPTIONS] TABLE...\n"
    "       tablesmith-engine pack [OPTIONS] TABLE...\n"
    "       tablesmith-engine reindex [OPTIONS] TABLE...\n"
    "       tablesmith-engine copy [--overwrite] [OPTIONS] TABLE... DIR\n"
    "       tablesmith-engine check [OPTIONS] TABLE...\n"
    "       tablesmith-engine --help | --version\n";

const char kHelp[] =
    "\n"
    "Keeps dBASE (.DBF) and Paradox (.DB) tables healthy.\n"
    "\n"
    "Commands:\n"
    "  info     driver type, record count, family files and indexes\n"
    "  pack     remove deleted records, compact memos, regenerate indexes\n"
    "  reindex  regenerate every index of the table\n"
    "  copy     copy the table's family into DIR under the same name\n"
    "  check    verify the table and every index against the data\n"
    "\n"
    "Options:\n"
    "  --alias NAME  every table of the alias's directory (alias file:\n"
    "                $TABLESMITH_ENGINE_CONFIG, else $XDG_CONFIG_HOME/tablesmith/engine.ini,\n"
    "                else ~/.config/tablesmith/engine.ini)\n"
    "  --json        one JSON object per table on standard output\n"
    "  --quiet       no progress line, closing line or notes of skipped tables\n"
    "  --overwrite   copy: replace a family already in DIR\n"
    "  -h, --help    this help\n"
    "  --version     the program's name and version\n"
    "\n"
    "Exit status: 0 when every table succeeded, 1 when any failed, 2 on a usage error.\n";

const char* const kCommands[] = {"info", "pack", "reindex", "copy", "check"};

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tablesmith-engine: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(kHelp, stdout);
  return kExitOk;
}

// Where an error line goes: plain for one table, after its path for several.
std::string g_error_prefix;
// The progress line, if one is drawn; cleared before anything else prints.
tools::ProgressLine* g_progress = nullptr;

void ClearProgress() {
  if (g_progress != nullptr) g_progress->End();
}

int Fail(const Status& status) {
  ClearProgress();
  std::fprintf(stderr, "%serror %u: %s\n", g_error_prefix.c_str(),
               static_cast<unsigned>(status.Code()), status.Message().c_str());
  return kExitEngineError;
}

int Info(Env& env, engine::LockedTable& table) {
  auto info = engine::DescribeFamily(env, table);
  if (!info.IsOk()) return Fail(info.status());
  ClearProgress();
  const engine::FamilyInfo& family = info.Value();
  std::printf("%s\n", family.description.type_name);
  std::printf("records: %u\n", family.description.record_count);
  std::printf("live records: %llu\n", static_cast<unsigned long long>(family.live_records));
  std::printf("level: %d\n", family.description.level);
  if (!family.sort_order.empty()) {
    std::printf("sort order: %s\n", family.sort_order.c_str());
    std::printf("sort order modelled: %s\n", family.sort_order_modelled ? "yes" : "no");
  }
  for (const std::string& file : family.files) std::printf("file: %s\n", file.c_str());
  for (const engine::IndexSummary& index : family.indexes) {
    std::printf("index: %s\n", index.file.c_str());
    if (!index.owner.empty()) std::printf("  belongs to: %s\n", index.owner.c_str());
    for (const std::string& tag : index.tags) std::printf("  tag: %s\n", tag.c_str());
  }
  return kExitOk;
}

int Check(Env& env, engine::LockedTable& table) {
  std::vector<std::string> findings;
  const Status status = engine::CheckTable(env, table, &findings);
  ClearProgress();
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

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// A JSON string of `text`, valid UTF-8 whatever its bytes: a byte that is
// no part of well-formed UTF-8 becomes \udcXX (XX the byte), the escape
// that Python's "surrogateescape" error handler reads back to that byte.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escaped[8];
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        std::snprintf(escaped, sizeof escaped, "\\udc%02x", c);
        out += escaped;
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

struct Options {
  std::string command;
  std::vector<std::string> tables;
  std::string destination;  // copy
  std::string alias;
  bool overwrite = false;
  bool json = false;
  bool quiet = false;
  engine::ProgressListener* progress = nullptr;  // the progress line, when drawn
};

enum class Outcome { kSucceeded, kFailed, kSkipped };

struct TableReport {
  Outcome outcome = Outcome::kSucceeded;
  Status status;
  std::optional<std::uint64_t> records_before;
  std::optional<std::uint64_t> records_after;
  std::string note;
};

// The header's count, as the handle last read it.
std::optional<std::uint64_t> RecordCount(engine::LockedTable& table) {
  if (!table.file) return std::nullopt;
  return table.description.record_count;
}

// Runs the command on one table. With `quiet_output` the commands that
// print (info, check) keep their lines to themselves: --json owns stdout.
TableReport RunOne(Env& env, const Options& options, const std::string& path) {
  TableReport report;
  auto fail = [&](const Status& status) {
    report.outcome = Outcome::kFailed;
    report.status = status;
    if (!options.json) Fail(status);
    return report;
  };
  engine::EngineOptions engine_options;
  engine_options.progress = options.progress;
  auto locked = engine::LockTableExclusive(env, path, engine_options);
  if (!locked.IsOk()) return fail(locked.status());
  engine::LockedTable& table = locked.Value();
  report.records_before = RecordCount(table);
  const std::string& command = options.command;
  Status status;
  if (command == "info" || command == "check") {
    if (options.json) {
      std::vector<std::string> findings;
      status = command == "check" ? engine::CheckTable(env, table, &findings)
                                  : engine::DescribeFamily(env, table).status();
      for (const std::string& finding : findings) report.note += finding + "\n";
    } else if (command == "info" ? Info(env, table) : Check(env, table)) {
      report.outcome = Outcome::kFailed;
      return report;
    }
  } else if (command == "pack") {
    status = engine::PackTable(env, table, /*regenerate_indexes=*/true);
  } else if (command == "reindex") {
    status = engine::RegenerateIndexes(env, table);
  } else {
    const std::string destination = engine::JoinPath(options.destination, Stem(path));
    status = engine::CopyTable(env, path, *table.driver, destination, options.overwrite,
                               engine_options);
  }
  if (!status.IsOk()) return fail(status);
  // A success may say how it went, such as an order the table's own files chose.
  if (!status.Detail().empty()) {
    report.note += status.Detail();
    if (!options.json) {
      ClearProgress();
      std::printf("%snote: %s\n", g_error_prefix.c_str(), status.Detail().c_str());
    }
  }
  report.records_after = RecordCount(table);
  return report;
}

void PrintJson(const Options& options, const std::string& path, const TableReport& report) {
  const char* outcome = report.outcome == Outcome::kSucceeded ? "succeeded"
                        : report.outcome == Outcome::kFailed  ? "failed"
                                                              : "skipped";
  auto count = [](const std::optional<std::uint64_t>& n) {
    return n ? std::to_string(*n) : std::string("null");
  };
  const bool failed = report.outcome == Outcome::kFailed;
  std::printf(
      "{\"table\": %s, \"command\": %s, \"outcome\": \"%s\", \"error_code\": %s, "
      "\"error\": %s, \"records_before\": %s, \"records_after\": %s, \"note\": %s}\n",
      JsonString(path).c_str(), JsonString(options.command).c_str(), outcome,
      failed ? std::to_string(report.status.Code()).c_str() : "null",
      failed ? JsonString(report.status.Message()).c_str() : "null",
      count(report.records_before).c_str(), count(report.records_after).c_str(),
      JsonString(report.note).c_str());
  std::fflush(stdout);
}

// The tables of an alias, as the window lists them.
int AliasTables(Env& env, const std::string& name, std::vector<std::string>* tables) {
  auto aliases = engine::LoadAliases(env, engine::DefaultConfigPath());
  if (!aliases.IsOk()) return Fail(aliases.status());
  for (const engine::Alias& alias : aliases.Value()) {
    if (!engine::EqualsIgnoreCase(alias.name, name)) continue;
    auto files = engine::ListTableFiles(env, alias.path);
    if (!files.IsOk()) return Fail(files.status());
    for (const std::string& file : files.Value()) {
      tables->push_back(engine::JoinPath(alias.path, file));
    }
    return kExitOk;
  }
  return Fail(Status::Error(engine::kUnknownAlias,
                            "\"" + name + "\" is not in " + engine::DefaultConfigPath()));
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("");
  if (args[0] == "--help" || args[0] == "-h") return Help();
  if (args[0] == "--version") {
    std::printf("tablesmith-engine %s\n", TABLESMITH_VERSION);
    return kExitOk;
  }
  Options options;
  options.command = args[0];
  bool known = false;
  for (const char* command : kCommands) known = known || options.command == command;
  if (!known) return Usage("unknown command " + options.command);
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return Help();
    if (options.command == "copy" && arg == "--overwrite") {
      options.overwrite = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--alias") {
      if (i + 1 == args.size()) return Usage("--alias takes a NAME");
      options.alias = args[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (options.command == "copy") {
    if (operands.empty()) return Usage("copy takes TABLE... DIR");
    options.destination = operands.back();
    operands.pop_back();
  }
  if (operands.empty() && options.alias.empty()) {
    return Usage(options.command + (options.command == "copy" ? " takes TABLE... DIR"
                                                              : " takes TABLE..."));
  }

  // A progress line on a terminal for a table that takes more than a second
  // (TABLESMITH_PROGRESS_DELAY_MS changes the second).
  std::unique_ptr<tools::ProgressLine> progress;
  if (!options.quiet && ::isatty(STDERR_FILENO)) {
    const char* delay = std::getenv("TABLESMITH_PROGRESS_DELAY_MS");
    progress = std::make_unique<tools::ProgressLine>(
        stderr, std::chrono::milliseconds(delay ? std::atol(delay) : 1000));
  }
  Env& env = *Env::Default();
  g_progress = progress.get();
  options.progress = progress.get();
  options.tables = operands;
  if (!options.alias.empty()) {
    const int status = AliasTables(env, options.alias, &options.tables);
    if (status != kExitOk) return status;
  }
  const bool several = options.tables.size() > 1 || !options.alias.empty();
  int succeeded = 0, failed = 0, skipped = 0;
  std::vector<std::string> done;
  for (const std::string& path : options.tables) {
    g_error_prefix = several ? path + ": " : "";
    if (std::find(done.begin(), done.end(), path) != done.end()) {
      // Named twice (a table and its alias, say): once is enough.
      TableReport report;
      report.outcome = Outcome::kSkipped;
      report.note = "named before";
      ++skipped;
      if (options.json) PrintJson(options, path, report);
      if (!options.json && !options.quiet) std::fprintf(stderr, "%s: skipped (named before)\n", path.c_str());
      continue;
    }
    done.push_back(path);
    if (several && !options.json && (options.command == "info" || options.command == "check")) {
      std::printf("%s:\n", path.c_str());
    }
    if (progress) progress->Begin(path);
    const TableReport report = RunOne(env, options, path);
    if (progress) progress->End();
    if (options.json) PrintJson(options, path, report);
    if (report.outcome == Outcome::kSucceeded) ++succeeded;
    if (report.outcome == Outcome::kFailed) ++failed;
  }
  if (several && !options.quiet) {
    std::fprintf(stderr, "%s: %d succeeded, %d failed, %d skipped\n", options.command.c_str(),
                 succeeded, failed, skipped);
  }
  return failed == 0 ? kExitOk : kExitEngineError;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(std::vector<std::string>(argv + 1, argv + argc));
}
