#include "engine/config.h"

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/catalog.h"

namespace engine {
namespace {

std::string_view Trim(std::string_view s) {
  const char* kBlanks = " \t";
  std::size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

class Parser {
 public:
  explicit Parser(const std::string& file_name) : file_name_(file_name) {}

  Result<std::vector<Alias>> Parse(std::string_view text) {
    // An editor may have saved the file with a byte order mark.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

    int line_number = 0;
    while (!text.empty()) {
      std::size_t newline = text.find('\n');
      std::string_view line = text.substr(0, newline);
      text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
      ++line_number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      TS_RETURN_IF_ERROR(ParseLine(Trim(line), line_number));
    }
    TS_RETURN_IF_ERROR(FinishSection());
    return std::move(aliases_);
  }

 private:
  Status ParseLine(std::string_view line, int line_number) {
    if (line.empty() || line.front() == ';' || line.front() == '#') return Status::Ok();
    if (line.front() == '[') return OpenSection(line, line_number);

    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return Malformed(line_number, "expected [ALIAS] or KEY=VALUE, found \"" +
                                        std::string(line) + "\"");
    }
    std::string key(Trim(line.substr(0, equals)));
    std::string value(Trim(line.substr(equals + 1)));
    if (!section_line_) {
      return Malformed(line_number, "key \"" + key + "\" comes before any [ALIAS] section");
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
      return Malformed(line_number, "unknown key \"" + key + "\"");
    }
    if (*seen) {
      return Malformed(line_number,
                       "key \"" + key + "\" given twice in [" + alias.name + "]");
    }
    *seen = true;
    *target = std::move(value);
    return Status::Ok();
  }

  Status OpenSection(std::string_view line, int line_number) {
    std::size_t close = line.find(']');
    if (close == std::string_view::npos) {
      return Malformed(line_number, "section name lacks its closing ']'");
    }
    if (!Trim(line.substr(close + 1)).empty()) {
      return Malformed(line_number, "text after the section's closing ']'");
    }
    std::string name(Trim(line.substr(1, close - 1)));
    if (name.empty()) return Malformed(line_number, "empty section name");
    TS_RETURN_IF_ERROR(FinishSection());
    for (const Alias& alias : aliases_) {
      if (EqualsIgnoreCase(alias.name, name)) {
        return Malformed(line_number, "alias \"" + name + "\" given twice");
      }
    }
    aliases_.push_back(Alias{name, {}, {}, {}});
    section_line_ = line_number;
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
  auto file = env.Open(path, OpenMode::kRead);
  if (file.Code() == kFileNotFound) return std::vector<Alias>{};
  if (!file.IsOk()) return file.status();
  TS_ASSIGN_OR_RETURN(std::uint64_t size, file.Value()->Size());
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t bytes_read = 0;
  TS_RETURN_IF_ERROR(file.Value()->ReadAt(0, text.data(), text.size(), &bytes_read));
  // The file may have shrunk since its size was taken.
  text.resize(bytes_read);
  return ParseAliases(text, path);
}

}  // namespace engine
