#include "engine/catalog.h"

#include <algorithm>

#include "engine/core/driver.h"

namespace engine {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Ignoring case first keeps "a.db", "B.DB", "c.db" together as a user reads
// them; the bytewise tie-break makes the order total, so it never depends on
// the order in which the directory returns its entries.
bool NameBefore(const std::string& a, const std::string& b) {
  auto lower_less = [](char x, char y) {
    return static_cast<unsigned char>(LowerAscii(x)) < static_cast<unsigned char>(LowerAscii(y));
  };
  if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), lower_less)) {
    return true;
  }
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), lower_less)) {
    return false;
  }
  return a < b;
}

}  // namespace

Result<std::vector<std::string>> ListTableFiles(Env& env, const std::string& dir) {
  TS_ASSIGN_OR_RETURN(std::vector<std::string> names, env.ListDir(dir));
  std::vector<std::string> tables;
  for (std::string& name : names) {
    // The engine's temporary files are hidden, so this leaves them out too.
    if (name.empty() || name.front() == '.') continue;
    if (!HasTableExtension(name)) continue;
    if (env.Kind(JoinPath(dir, name)) != FileKind::kRegular) continue;
    tables.push_back(std::move(name));
  }
  std::sort(tables.begin(), tables.end(), NameBefore);
  return tables;
}

}  // namespace engine
