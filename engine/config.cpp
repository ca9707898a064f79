#include "engine/config.h"

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/catalog.h"
#include "engine/storage/ini.h"

namespace engine {
namespace {

class Parser {
 public:
  explicit Parser(const std::string& file_name) : file_name_(file_name) {}

  Result<std::vector<Alias>> Parse(std::string_view text) {
    for (const IniLine& line : SplitIniLines(text)) TS_RETURN_IF_ERROR(ParseLine(line));
    TS_RETURN_IF_ERROR(FinishSection());
    return std::move(aliases_);
  }

 private:
  Status ParseLine(const IniLine& line) {
    switch (line.kind) {
      case IniLine::Kind::kBlank:
        return Status::Ok();
      case IniLine::Kind::kOther:
        return Malformed(line.number, line.problem);
      case IniLine::Kind::kSection:
        return OpenSection(line);
      case IniLine::Kind::kEntry:
        break;
    }
    const std::string& key = line.key;
    if (!section_line_) {
      return Malformed(line.number, "key \"" + key + "\" comes before any [ALIAS] section");
    }
    Alias& alias = aliases_.back();
    std::string* target = nullptr;
    bool* seen = nullptr;
    if (EqualsIgnoreCase(key, "PATH")) {
      target = &alias.path;
      seen = &seen_path_;
    } else if (EqualsIgnoreCase(key, "DEFAULT DRIVER")) {
      target = &alias.default_driver;
      seen = &seen_driver_;
    } else if (EqualsIgnoreCase(key, "USER NAME")) {
      target = &alias.user_name;
      seen = &seen_user_;
    } else {
      return Malformed(line.number, "unknown key \"" + key + "\"");
    }
    if (*seen) {
      return Malformed(line.number,
                       "key \"" + key + "\" given twice in [" + alias.name + "]");
    }
    *seen = true;
    *target = line.value;
    return Status::Ok();
  }

  Status OpenSection(const IniLine& line) {
    if (!line.problem.empty()) return Malformed(line.number, line.problem);
    const std::string& name = line.name;
    if (name.empty()) return Malformed(line.number, "empty section name");
    TS_RETURN_IF_ERROR(FinishSection());
    for (const Alias& alias : aliases_) {
      if (EqualsIgnoreCase(alias.name, name)) {
        return Malformed(line.number, "alias \"" + name + "\" given twice");
      }
    }
    aliases_.push_back(Alias{name, {}, {}, {}});
    section_line_ = line.number;
    seen_path_ = seen_driver_ = seen_user_ = false;
    return Status::Ok();
  }

  // Checks the section that ends here.
  Status FinishSection() {
    if (!section_line_) return Status::Ok();
    const Alias& alias = aliases_.back();
    if (alias.path.empty()) {
      return Malformed(*section_line_, "alias \"" + alias.name + "\" has no PATH");
    }
    return Status::Ok();
  }

  Status Malformed(int line_number, const std::string& what) const {
    return Status::Error(kConfigMalformed,
                         file_name_ + ", line " + std::to_string(line_number) + ": " + what);
  }

  const std::string& file_name_;
  std::vector<Alias> aliases_;
  std::optional<int> section_line_;
  bool seen_path_ = false;
  bool seen_driver_ = false;
  bool seen_user_ = false;
};

}  // namespace

Result<std::vector<Alias>> ParseAliases(const std::string& text, const std::string& file_name) {
  return Parser(file_name).Parse(text);
}

Result<std::vector<Alias>> LoadAliases(Env& env, const std::string& path) {
  // An alias file is a few lines; anything past this is no alias file.
  constexpr std::uint64_t kMaxAliasFileBytes = 16 << 20;
  auto text = ReadIniFile(env, path, kMaxAliasFileBytes);
  if (text.Code() == kFileNotFound) return std::vector<Alias>{};
  if (!text.IsOk()) return text.status();
  return ParseAliases(text.Value(), path);
}

}  // namespace engine
