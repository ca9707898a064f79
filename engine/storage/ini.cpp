#include "engine/storage/ini.h"

#include "engine/base/names.h"

namespace engine {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

std::vector<IniLine> SplitIniLines(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::vector<IniLine> lines;
  int number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view raw = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    IniLine line;
    line.number = ++number;
    line.text = std::string(raw);
    const std::string_view trimmed = Trim(raw);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') {
      line.kind = IniLine::Kind::kBlank;
    } else if (trimmed.front() == '[') {
      const std::size_t close = trimmed.find(']');
      if (close == std::string_view::npos) {
        line.kind = IniLine::Kind::kOther;
        line.problem = "section name lacks its closing ']'";
      } else {
        line.kind = IniLine::Kind::kSection;
        line.name = std::string(Trim(trimmed.substr(1, close - 1)));
        if (!Trim(trimmed.substr(close + 1)).empty()) {
          line.problem = "text after the section's closing ']'";
        }
      }
    } else if (const std::size_t equals = trimmed.find('='); equals != std::string_view::npos) {
      line.kind = IniLine::Kind::kEntry;
      line.key = std::string(Trim(trimmed.substr(0, equals)));
      line.value = std::string(Trim(trimmed.substr(equals + 1)));
    } else {
      line.kind = IniLine::Kind::kOther;
      line.problem = "expected [SECTION] or KEY=VALUE, found \"" + std::string(trimmed) + "\"";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool OpensSection(const IniLine& line, std::string_view name) {
  return line.kind == IniLine::Kind::kSection && line.problem.empty() &&
         EqualsIgnoreCase(line.name, std::string(name));
}

Result<std::string> ReadIniFile(Env& env, const std::string& path, std::uint64_t max_bytes) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, file->Size());
  if (size > max_bytes) {
    return Status::Corrupt(kCorruptFile, path, max_bytes,
                           "a file of " + std::to_string(size) + " bytes; at most " +
                               std::to_string(max_bytes) + " are read as settings");
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t bytes_read = 0;
  TS_RETURN_IF_ERROR(file->ReadAt(0, text.data(), text.size(), &bytes_read));
  // The file may have shrunk since its size was taken.
  text.resize(bytes_read);
  return text;
}

}  // namespace engine
