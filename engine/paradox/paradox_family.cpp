// The files of a Paradox table family: the .DB and every file beside it with
// the same base name (in any case) and a companion extension: PX, MB, VAL,
// TV, FAM, and the secondary indexes Xnn/Ynn and XGn/YGn.
#include <algorithm>
#include <cctype>

#include "engine/base/names.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

bool IsCompanionExtension(const std::string& extension) {
  static const char* const kFixed[] = {"PX", "MB", "VAL", "TV", "FAM"};
  for (const char* known : kFixed) {
    if (EqualsIgnoreCase(extension, known)) return true;
  }
  if (extension.size() != 3) return false;
  const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(extension[0])));
  // Secondary index numbers are written as they occur: 02, 0A, G0.
  auto index_char = [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == 'G' || c == 'g';
  };
  return (first == 'X' || first == 'Y') && index_char(extension[1]) && index_char(extension[2]);
}

Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& db_path) {
  const std::string dir = DirName(db_path);
  const std::string base = StripExtension(BaseName(db_path));
  if (env.Kind(db_path) != FileKind::kRegular) {
    return Status::Error(kFileNotFound, db_path);
  }
  TS_ASSIGN_OR_RETURN(std::vector<std::string> names, env.ListDir(dir));
  std::vector<std::string> companions;
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.') continue;
    if (!EqualsIgnoreCase(StripExtension(name), base)) continue;
    if (!IsCompanionExtension(Extension(name))) continue;
    if (env.Kind(JoinPath(dir, name)) != FileKind::kRegular) continue;
    companions.push_back(name);
  }
  // The directory's order is arbitrary; a fixed order keeps every run alike.
  std::sort(companions.begin(), companions.end());
  std::vector<std::string> files = {db_path};
  for (const std::string& name : companions) files.push_back(JoinPath(dir, name));
  return files;
}

}  // namespace engine::paradox
