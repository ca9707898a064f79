// A scratch directory, a copy of a folder and a snapshot of a folder's
// files, for the tests of the engine and of the tools. Header only, so
// that a test that does not link the engine can use it too.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>

namespace engine::testing {

// A fresh directory under the system's temporary folder ($TMPDIR or /tmp),
// removed with everything in it when the object goes. Throws when no
// directory can be made.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tablesmith-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a scratch directory " + pattern);
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` in the directory; `dir / name` is the same.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return File(name); }

 private:
  std::string path_;
};

// Copies every file and folder of `from` into the existing folder `to`,
// and lets the owner read and write each copy (fixtures may be read-only).
inline void CopyFolder(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(to)) {
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add);
  }
}

// Every file under a folder, hidden ones (temporaries, journals) and those
// of its subfolders included, by its path relative to the folder, with its
// bytes read through any link. A link to a folder is not followed.
struct FolderSnapshot : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
};

// Prints each name with its bytes when they are a short line of text, and
// with their size and a hash otherwise: a test that compares snapshots
// shows which files differ, not pages of bytes.
inline void PrintTo(const FolderSnapshot& files, std::ostream* os) {
  *os << "{";
  for (const auto& [name, bytes] : files) {
    *os << " " << name;
    bool text = bytes.size() <= 60;
    for (unsigned char c : bytes) text = text && c >= ' ' && c < 0x7F;
    if (text) {
      *os << " \"" << bytes << "\"";
      continue;
    }
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
    *os << " (" << bytes.size() << " bytes, " << hex << ")";
  }
  *os << " }";
}

inline void AddToSnapshot(const std::string& dir, const std::string& prefix,
                          FolderSnapshot* files) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = prefix + entry.path().filename().string();
    if (entry.is_directory()) {
      if (!entry.is_symlink()) AddToSnapshot(entry.path().string(), name + "/", files);
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    (*files)[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
}

// Throws when `dir` cannot be listed: a missing folder is no empty one.
inline FolderSnapshot Snapshot(const std::string& dir) {
  FolderSnapshot files;
  AddToSnapshot(dir, "", &files);
  return files;
}

// The names of a snapshot, each followed by a space.
inline std::string Names(const FolderSnapshot& files) {
  std::string names;
  for (const auto& entry : files) names += entry.first + " ";
  return names;
}

// The names whose bytes differ between two snapshots, or that only `now`
// has, and "(gone)" after those that only `expected` has; empty when the
// snapshots are equal.
inline std::string Differences(const FolderSnapshot& now, const FolderSnapshot& expected) {
  std::string names;
  for (const auto& [name, bytes] : now) {
    auto other = expected.find(name);
    if (other == expected.end() || other->second != bytes) names += name + " ";
  }
  for (const auto& entry : expected) {
    if (now.count(entry.first) == 0) names += entry.first + "(gone) ";
  }
  return names;
}

}  // namespace engine::testing
