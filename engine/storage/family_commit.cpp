#include "engine/storage/family_commit.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <utility>

namespace engine {
namespace {

// The journal is a small text file:
//
//   tablesmith-journal 1
//   rename <TAB> temporary <TAB> target      one line per staged file
//   remove <TAB> path                        one line per file to remove
//   crc32 <TAB> 8 hex digits                 CRC-32 of every byte before this line
//
// A path without '/' names a file in the journal's directory; others are
// absolute (targets reached through a link elsewhere). '%', TAB and LF in
// paths are written as %25, %09 and %0A. A journal whose last line does not
// carry the right checksum is torn and means "not decided".
constexpr char kJournalMagic[] = "tablesmith-journal 1";
constexpr char kJournalSuffix[] = ".ts-journal";
constexpr std::uint64_t kMaxJournalSize = 1 << 20;

std::uint32_t Crc32(const std::string& bytes) {
  static const std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string Hex32(std::uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", value);
  return buf;
}

std::string RandomHex() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(generator()));
  return buf;
}

std::string JournalPath(const std::string& table_path) {
  return JoinPath(DirName(table_path), "." + BaseName(table_path) + kJournalSuffix);
}

// ".<target name>.ts-<table name>-<random>.tmp": hidden, and tied to the
// table so that recovery finds the strays of this family and no other.
std::string TemporaryName(const std::string& target_name, const std::string& table_name) {
  return "." + target_name + ".ts-" + table_name + "-" + RandomHex() + ".tmp";
}

bool IsTemporaryOf(const std::string& name, const std::string& table_name) {
  const std::string suffix = ".tmp";
  if (name.size() < 2 + suffix.size() || name[0] != '.' ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string stem = name.substr(0, name.size() - suffix.size());
  std::size_t dash = stem.rfind('-');
  if (dash == std::string::npos || dash + 1 == stem.size()) return false;
  for (std::size_t i = dash + 1; i < stem.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(stem[i]))) return false;
  }
  const std::string tag = ".ts-" + table_name;
  return dash >= tag.size() && stem.compare(dash - tag.size(), tag.size(), tag) == 0;
}

std::string Escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\t') {
      out += "%09";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      std::string code = text.substr(i + 1, 2);
      if (code == "25" || code == "09" || code == "0A") {
        out += code == "25" ? '%' : code == "09" ? '\t' : '\n';
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

struct Journal {
  std::vector<std::pair<std::string, std::string>> renames;  // temporary, target
  std::vector<std::string> removals;
};

// Resolves a journal path against the journal's directory.
std::string FromJournal(const std::string& dir, const std::string& entry) {
  return entry.find('/') == std::string::npos ? JoinPath(dir, entry) : entry;
}

// Nothing when the text is no complete journal.
std::optional<Journal> ParseJournal(const std::string& text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  std::size_t last = text.rfind('\n', text.size() - 2);
  if (last == std::string::npos) return std::nullopt;
  std::string body = text.substr(0, last + 1);
  std::string check = text.substr(last + 1, text.size() - last - 2);
  if (check != "crc32\t" + Hex32(Crc32(body))) return std::nullopt;
  std::vector<std::string> lines = Split(body.substr(0, body.size() - 1), '\n');
  if (lines.empty() || lines[0] != kJournalMagic) return std::nullopt;
  Journal journal;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields = Split(lines[i], '\t');
    if (fields.size() == 3 && fields[0] == "rename") {
      journal.renames.emplace_back(Unescape(fields[1]), Unescape(fields[2]));
    } else if (fields.size() == 2 && fields[0] == "remove") {
      journal.removals.push_back(Unescape(fields[1]));
    } else {
      return std::nullopt;
    }
  }
  return journal;
}

Result<std::string> ReadWholeFile(Env& env, const std::string& path) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(std::uint64_t size, file->Size());
  // Anything this large is no journal of ours; read only the start.
  if (size > kMaxJournalSize) size = kMaxJournalSize;
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  TS_RETURN_IF_ERROR(file->ReadAt(0, text.data(), text.size(), &got));
  text.resize(got);
  return text;
}

Status RemoveIfPresent(Env& env, const std::string& path) {
  Status status = env.Remove(path);
  if (status.Code() == kFileNotFound) return Status::Ok();
  return status;
}

Status RemoveStrayTemporaries(Env& env, const std::string& table_path) {
  const std::string dir = DirName(table_path);
  TS_ASSIGN_OR_RETURN(std::vector<std::string> names, env.ListDir(dir));
  for (const std::string& name : names) {
    if (IsTemporaryOf(name, BaseName(table_path))) {
      TS_RETURN_IF_ERROR(RemoveIfPresent(env, JoinPath(dir, name)));
    }
  }
  return Status::Ok();
}

// The directory of `path` with links resolved where the Env can.
std::string RealDir(Env& env, const std::string& path) {
  auto real = env.RealPath(DirName(path));
  return real.IsOk() ? real.Value() : DirName(path);
}

}  // namespace

struct FamilyCommit::Staged {
  std::string target;       // as the caller named it
  std::string destination;  // where the new content goes: links resolved
  std::string temporary;
  std::unique_ptr<File> file;
};

FamilyCommit::FamilyCommit(Env& env, std::string table_path)
    : env_(env), table_path_(std::move(table_path)) {}

FamilyCommit::~FamilyCommit() {
  // Once the journal is in place the temporaries belong to recovery.
  if (!committed_) Abandon();
}

void FamilyCommit::Abandon() {
  for (auto& staged : staged_) {
    staged->file.reset();
    env_.Remove(staged->temporary);
  }
  staged_.clear();
}

Result<File*> FamilyCommit::Stage(const std::string& target_path) {
  if (committed_) {
    return Status::Error(kInvalidParameter, "the change is already committed: " + target_path);
  }
  for (const auto& staged : staged_) {
    if (staged->target == target_path) {
      return Status::Error(kInvalidParameter, "staged twice: " + target_path);
    }
  }
  auto staged = std::make_unique<Staged>();
  staged->target = target_path;
  staged->destination = target_path;
  const bool exists = env_.Kind(target_path) != FileKind::kMissing;
  if (exists) {
    // A link stays a link: the new content replaces the file it points to.
    auto real = env_.RealPath(target_path);
    if (real.IsOk()) staged->destination = real.Value();
  }
  staged->temporary = JoinPath(DirName(staged->destination),
                               TemporaryName(BaseName(staged->destination),
                                             BaseName(table_path_)));
  TS_ASSIGN_OR_RETURN(staged->file, env_.Open(staged->temporary, OpenMode::kCreateExclusive));
  if (exists) {
    auto attributes = env_.Attributes(staged->destination);
    Status status = attributes.IsOk() ? env_.SetAttributes(staged->temporary, attributes.Value())
                                      : attributes.status();
    if (!status.IsOk() && status.Code() != kNotSupported) {
      staged->file.reset();
      env_.Remove(staged->temporary);
      return status;
    }
  }
  File* file = staged->file.get();
  staged_.push_back(std::move(staged));
  return file;
}

void FamilyCommit::RemoveWithCommit(const std::string& path) {
  for (const auto& removal : removals_) {
    if (removal == path) return;
  }
  removals_.push_back(path);
}

Status FamilyCommit::Commit() {
  if (committed_) return Status::Error(kInvalidParameter, "committed twice: " + table_path_);
  for (auto& staged : staged_) {
    Status status = staged->file->Sync();
    if (!status.IsOk()) {
      Abandon();
      return status;
    }
  }

  // The journal names files relative to its directory where it can, so a
  // directory that is moved before recovery keeps its journal valid.
  const std::string journal_path = JournalPath(table_path_);
  const std::string journal_dir = DirName(journal_path);
  const std::string journal_real_dir = RealDir(env_, journal_path);
  auto for_journal = [&](const std::string& path) {
    if (DirName(path) == journal_dir || DirName(path) == journal_real_dir) {
      return Escape(BaseName(path));
    }
    if (!path.empty() && path[0] == '/') return Escape(path);
    auto real_dir = env_.RealPath(DirName(path));
    return Escape(real_dir.IsOk() ? JoinPath(real_dir.Value(), BaseName(path)) : path);
  };
  std::string body = std::string(kJournalMagic) + "\n";
  for (const auto& staged : staged_) {
    body += "rename\t" + for_journal(staged->temporary) + "\t" +
            for_journal(staged->destination) + "\n";
  }
  for (const auto& removal : removals_) body += "remove\t" + for_journal(removal) + "\n";
  const std::string text = body + "crc32\t" + Hex32(Crc32(body)) + "\n";

  const std::string journal_temporary =
      JoinPath(journal_dir, TemporaryName(BaseName(journal_path), BaseName(table_path_)));
  Status status;
  {
    auto journal = env_.Open(journal_temporary, OpenMode::kCreateExclusive);
    status = journal.status();
    if (status.IsOk()) status = journal.Value()->WriteAt(0, text.data(), text.size());
    if (status.IsOk()) status = journal.Value()->Sync();
  }
  if (status.IsOk()) status = env_.Rename(journal_temporary, journal_path);
  if (!status.IsOk()) {
    env_.Remove(journal_temporary);
    Abandon();
    return status;
  }

  // The journal is in place: from here the change is decided, and a
  // failure leaves it to RecoverFamily to finish.
  committed_ = true;
  status = env_.SyncDir(journal_dir);
  std::set<std::string> dirs = {journal_dir};
  for (const auto& staged : staged_) {
    if (!status.IsOk()) break;
    status = env_.Rename(staged->temporary, staged->destination);
    dirs.insert(DirName(staged->destination));
  }
  for (const auto& removal : removals_) {
    if (!status.IsOk()) break;
    status = RemoveIfPresent(env_, removal);
    dirs.insert(DirName(removal));
  }
  for (const auto& dir : dirs) {
    if (!status.IsOk()) break;
    status = env_.SyncDir(dir);
  }
  if (status.IsOk()) status = env_.Remove(journal_path);
  if (status.IsOk()) return status;
  // A passing fault may let the change be finished right away.
  if (RecoverFamily(env_, table_path_).IsOk()) return Status::Ok();
  return status;
}

std::unique_ptr<File> FamilyCommit::TakeFile(const std::string& target_path) {
  if (!committed_) return nullptr;
  for (auto& staged : staged_) {
    if (staged->target == target_path) return std::move(staged->file);
  }
  return nullptr;
}

Status RecoverFamily(Env& env, const std::string& table_path) {
  const std::string journal_path = JournalPath(table_path);
  const std::string dir = DirName(journal_path);
  if (env.Kind(journal_path) != FileKind::kMissing) {
    TS_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(env, journal_path));
    std::optional<Journal> journal = ParseJournal(text);
    if (journal) {
      std::set<std::string> dirs = {dir};
      for (const auto& [temporary_entry, target_entry] : journal->renames) {
        const std::string temporary = FromJournal(dir, temporary_entry);
        const std::string target = FromJournal(dir, target_entry);
        // A temporary that is gone was renamed before the interruption.
        if (env.Kind(temporary) == FileKind::kMissing) continue;
        TS_RETURN_IF_ERROR(env.Rename(temporary, target));
        dirs.insert(DirName(target));
      }
      for (const auto& removal_entry : journal->removals) {
        const std::string removal = FromJournal(dir, removal_entry);
        TS_RETURN_IF_ERROR(RemoveIfPresent(env, removal));
        dirs.insert(DirName(removal));
      }
      for (const auto& synced : dirs) TS_RETURN_IF_ERROR(env.SyncDir(synced));
    } else {
      // A torn journal was never decided: its temporaries go first, so that
      // an interruption here still finds an invalid journal next time.
      TS_RETURN_IF_ERROR(RemoveStrayTemporaries(env, table_path));
    }
    TS_RETURN_IF_ERROR(RemoveIfPresent(env, journal_path));
  }
  return RemoveStrayTemporaries(env, table_path);
}

bool HasPendingCommit(Env& env, const std::string& table_path) {
  if (env.Kind(JournalPath(table_path)) != FileKind::kMissing) return true;
  auto names = env.ListDir(DirName(table_path));
  if (!names.IsOk()) return false;
  for (const std::string& name : names.Value()) {
    if (IsTemporaryOf(name, BaseName(table_path))) return true;
  }
  return false;
}

Result<std::unique_ptr<File>> OpenSettled(Env& env, const std::string& table_path,
                                          LockMode mode) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(table_path, OpenMode::kRead));
  TS_RETURN_IF_ERROR(file->TryLock(mode));
  if (!HasPendingCommit(env, table_path)) return file;
  if (mode != LockMode::kExclusive) {
    // Two descriptors of one file exclude each other: the shared lock goes
    // before the exclusive one is taken.
    file.reset();
    TS_ASSIGN_OR_RETURN(file, env.Open(table_path, OpenMode::kRead));
    TS_RETURN_IF_ERROR(file->TryLock(LockMode::kExclusive));
  }
  TS_RETURN_IF_ERROR(RecoverFamily(env, table_path));
  // Recovery may have put a new file at the path.
  file.reset();
  TS_ASSIGN_OR_RETURN(file, env.Open(table_path, OpenMode::kRead));
  TS_RETURN_IF_ERROR(file->TryLock(mode));
  return file;
}

}  // namespace engine
