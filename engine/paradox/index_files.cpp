#include "engine/paradox/index_files.h"

#include <cctype>

#include "engine/base/names.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {
namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool IsSecondaryExtension(const std::string& ext, char letter) {
  return ext.size() == 3 && Upper(ext[0]) == letter;
}

}  // namespace

Result<IndexFiles> FindIndexFiles(Env& env, const std::string& db_path) {
  IndexFiles files;
  TS_ASSIGN_OR_RETURN(files.all, FamilyFiles(env, db_path));
  std::vector<std::string> trees;
  for (std::size_t i = 1; i < files.all.size(); ++i) {
    const std::string& path = files.all[i];
    const std::string ext = Extension(BaseName(path));
    if (EqualsIgnoreCase(ext, "PX")) {
      files.px = path;
    } else if (IsSecondaryExtension(ext, 'X')) {
      files.secondaries.push_back({path, ""});
    } else if (IsSecondaryExtension(ext, 'Y')) {
      trees.push_back(path);
    }
  }
  for (const std::string& tree : trees) {
    const std::string suffix = Extension(BaseName(tree)).substr(1);
    bool matched = false;
    for (auto& pair : files.secondaries) {
      if (EqualsIgnoreCase(Extension(BaseName(pair.x)).substr(1), suffix)) {
        pair.y = tree;
        matched = true;
      }
    }
    if (!matched) files.orphan_trees.push_back(tree);
  }
  return files;
}

std::string CompanionPath(const std::string& db_path, const std::string& ext) {
  const std::string db_ext = Extension(BaseName(db_path));
  const bool lower = !db_ext.empty() && std::islower(static_cast<unsigned char>(db_ext[0]));
  std::string name = ext;
  for (char& c : name) {
    c = lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : Upper(c);
  }
  return JoinPath(DirName(db_path), StripExtension(BaseName(db_path)) + "." + name);
}

std::string TreePathFor(const std::string& x_path) {
  std::string name = BaseName(x_path);
  const std::size_t dot = name.rfind('.');
  name[dot + 1] = name[dot + 1] == 'x' ? 'y' : 'Y';
  return JoinPath(DirName(x_path), name);
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> PrimaryKeyFields(const DbTable& table) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> list;
  const std::size_t at = FieldListOffset(table.header[kFileVersionOffset]);
  for (std::size_t i = 0; i < table.description.key_field_count; ++i) {
    list.emplace_back(table.header[at + 2 * i], table.header[at + 2 * i + 1]);
  }
  return list;
}

}  // namespace engine::paradox
