#include "engine/base/names.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace engine {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The position of the extension's dot, or npos when the name has none.
std::size_t ExtensionDot(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return dot;
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos && slash > dot) return std::string::npos;
  return dot;
}

}  // namespace

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string Extension(const std::string& name) {
  std::size_t dot = ExtensionDot(name);
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string StripExtension(const std::string& name) {
  std::size_t dot = ExtensionDot(name);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::optional<std::string> FindCompanion(Env& env, const std::string& dir,
                                         const std::string& base, const std::string& extension) {
  auto names = env.ListDir(dir);
  if (!names.IsOk()) return std::nullopt;
  const std::string wanted = base + "." + extension;
  std::optional<std::string> found;
  for (const std::string& name : names.Value()) {
    if (!EqualsIgnoreCase(name, wanted)) continue;
    if (found && !(name < *found)) continue;
    if (env.Kind(JoinPath(dir, name)) != FileKind::kRegular) continue;
    found = name;
  }
  return found;
}

Result<std::string> FindEntryIgnoringCase(Env& env, const std::string& dir,
                                          const std::string& name) {
  TS_ASSIGN_OR_RETURN(const std::vector<std::string> entries, env.ListDir(dir));
  std::vector<std::string> matches;
  for (const std::string& entry : entries) {
    if (entry == name) return JoinPath(dir, entry);
    if (EqualsIgnoreCase(entry, name)) matches.push_back(entry);
  }
  if (matches.empty()) return std::string();
  return JoinPath(dir, *std::min_element(matches.begin(), matches.end()));
}

}  // namespace engine
