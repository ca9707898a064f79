// INI-style text: the alias file and a dBASE table's .INF.
//
//   ; comment            (';' or '#' first on the line)
//   [SECTION]
//   KEY=VALUE
//
// SplitIniLines keeps every line, so that a writer can add to a file and
// leave the rest of it as it was. Keys and section names are compared by
// the caller, without regard to letter case; blanks around keys, values and
// section names are dropped. Lines may end in LF or CR LF; a leading UTF-8
// byte order mark is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine {

// `text` without the blanks (space, tab, CR, LF) at either end.
std::string_view Trim(std::string_view text);

struct IniLine {
  enum class Kind {
    kBlank,    // empty, blanks only, or a comment
    kSection,  // "[NAME]"; `name` is NAME
    kEntry,    // "KEY=VALUE"
    kOther,    // anything else; `problem` says what is wrong with it
  };
  Kind kind = Kind::kBlank;
  int number = 0;        // 1-based line number
  std::string text;      // the line as written, without its line end
  std::string name;      // kSection
  std::string key;       // kEntry
  std::string value;     // kEntry
  std::string problem;   // kOther, and a kSection with text after its ']'
};

std::vector<IniLine> SplitIniLines(std::string_view text);

// True when `line` opens the section `name` (any letter case).
bool OpensSection(const IniLine& line, std::string_view name);

// The whole text of a small INI file, at most `max_bytes` long; a longer
// one is kCorruptFile naming the file and the limit. A missing file is
// kFileNotFound.
Result<std::string> ReadIniFile(Env& env, const std::string& path, std::uint64_t max_bytes);

}  // namespace engine
