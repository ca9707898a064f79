// Helpers shared by the table tests: whole-file reads and writes, and
// running the checking tools of the shared folder as subprocesses. Brings
// in the scratch directory and the folder snapshot.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/core/engine_options.h"
#include "engine/tests/scratch_dir.h"
#include "engine/tests/test_drivers.h"

namespace engine::testing {

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::string SharedDir() {
#ifdef TABLESMITH_SHARED_DIR
  return TABLESMITH_SHARED_DIR;
#else
  return "";
#endif
}

// The path of a checking tool, or "" when it is not there.
inline std::string ToolPath(const std::string& name) {
  const std::string path = SharedDir() + "/tools/" + name;
  return std::filesystem::exists(path) ? path : std::string();
}

struct ToolRun {
  int exit_code = -1;
  std::vector<std::string> lines;  // standard output, one entry per line
};

inline std::string ShellQuote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs `tool` with `args`; standard error goes to `stderr_path` when given.
inline ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args,
                       const std::string& stderr_path = "/dev/null") {
  std::string command = ShellQuote(tool);
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  command += " 2>" + ShellQuote(stderr_path);
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      run.lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) run.lines.push_back(line);
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Options whose sorts hold `bytes` at most, so that a small table takes
// the external sort of a large one.
inline EngineOptions SortMemoryOf(std::size_t bytes) {
  EngineOptions options;
  options.sort_memory = bytes;
  return options;
}

// The value of `"key": value` in a flat JSON line, as text ("" when absent).
// Enough for the tools' header lines, whose scalar values hold no commas.
inline std::string JsonScalar(const std::string& line, const std::string& key) {
  const std::string needle = "\"" + key + "\": ";
  const auto at = line.find(needle);
  if (at == std::string::npos) return "";
  const auto start = at + needle.size();
  auto end = line.find_first_of(",}", start);
  if (end == std::string::npos) end = line.size();
  return line.substr(start, end - start);
}

}  // namespace engine::testing
