#include "engine/testing/fault_injection_env.h"

#include <random>
#include <utility>

namespace engine {
namespace {

// Counts the writes, syncs and truncates of a file opened through the Env;
// reads, sizes and locks pass straight through.
class FaultInjectionFile final : public File {
 public:
  FaultInjectionFile(FaultInjectionEnv& env, std::unique_ptr<File> base)
      : File(base->Path()), env_(env), base_(std::move(base)) {}

  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n,
                std::size_t* bytes_read) override {
    if (env_.CountsReads()) TS_RETURN_IF_ERROR(env_.Step("read " + Path()));
    return base_->ReadAt(offset, buf, n, bytes_read);
  }
  Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    TS_RETURN_IF_ERROR(env_.Step("write " + Path()));
    return base_->WriteAt(offset, buf, n);
  }
  Status Sync() override {
    const std::string what = "sync " + Path();
    TS_RETURN_IF_ERROR(env_.Step(what));
    if (!env_.SyncReaches(what)) return Status::Ok();
    TS_RETURN_IF_ERROR(base_->Sync());
    env_.Synced(Path());
    return Status::Ok();
  }
  Result<std::uint64_t> Size() override { return base_->Size(); }
  Status Truncate(std::uint64_t size) override {
    TS_RETURN_IF_ERROR(env_.Step("truncate " + Path()));
    return base_->Truncate(size);
  }
  Status TryLock(LockMode mode) override { return base_->TryLock(mode); }

 private:
  FaultInjectionEnv& env_;
  std::unique_ptr<File> base_;
};

}  // namespace

FaultInjectionEnv::FaultInjectionEnv(Env* base) : base_(base) {}

void FaultInjectionEnv::FailAt(std::uint64_t n, ResultCode code, bool crash) {
  const std::lock_guard<std::mutex> lock(mutex_);
  fail_at_ = n;
  code_ = code;
  crash_ = crash;
  failed_ = false;
  steps_ = 0;
  log_.clear();
}

Status FaultInjectionEnv::Step(const std::string& what) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++steps_;
  log_.push_back(what);
  // After a crash nothing reaches the disk any more.
  if (failed_ && crash_) return Status::Error(code_, "after the injected failure: " + what);
  if (fail_at_ != 0 && steps_ == fail_at_) {
    failed_ = true;
    return Status::Error(code_, "injected at step " + std::to_string(steps_) + ": " + what);
  }
  return Status::Ok();
}

void FaultInjectionEnv::TrackDurability(bool on) {
  const std::lock_guard<std::mutex> lock(mutex_);
  track_ = on;
  durable_.clear();
  pending_.clear();
}

void FaultInjectionEnv::SkipSyncs(std::function<bool(const std::string&)> skip) {
  const std::lock_guard<std::mutex> lock(mutex_);
  skip_syncs_ = std::move(skip);
}

bool FaultInjectionEnv::SyncReaches(const std::string& what) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !skip_syncs_ || !skip_syncs_(what);
}

Result<std::string> FaultInjectionEnv::ReadWhole(const std::string& path) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_->Open(path, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, file->Size());
  std::string content(static_cast<std::size_t>(size), '\0');
  TS_RETURN_IF_ERROR(ReadExactly(*file, 0, content.data(), content.size(), "durable content"));
  return content;
}

Status FaultInjectionEnv::WriteWhole(const std::string& path, const std::string& content) {
  const bool exists = base_->Kind(path) != FileKind::kMissing;
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file,
                      base_->Open(path, exists ? OpenMode::kReadWrite : OpenMode::kCreateExclusive));
  TS_RETURN_IF_ERROR(file->Truncate(0));
  if (!content.empty()) TS_RETURN_IF_ERROR(file->WriteAt(0, content.data(), content.size()));
  return Status::Ok();
}

std::optional<FaultInjectionEnv::Durable> FaultInjectionEnv::DurableOf(const std::string& path) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = durable_.find(path); found != durable_.end()) return found->second;
  }
  if (base_->Kind(path) != FileKind::kRegular) return std::nullopt;
  auto content = ReadWhole(path);
  if (!content.IsOk()) return std::nullopt;
  return Durable{std::move(content).Value()};
}

void FaultInjectionEnv::Synced(const std::string& path) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!track_) return;
  }
  // The file may have been renamed since it was opened under `path`.
  std::string now = path;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto moved = renamed_.find(now); moved != renamed_.end(); moved = renamed_.find(now)) {
      now = moved->second;
    }
  }
  auto content = ReadWhole(now);
  if (!content.IsOk()) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  durable_[now] = Durable{std::move(content).Value()};
}

void FaultInjectionEnv::OpenedForWriting(const std::string& path, bool created) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!track_) return;
    if (created) {
      durable_[path] = Durable{};
      pending_.push_back({DirectoryChange::Kind::kCreate, DirName(path), path, "", {}, {}, {}});
      renamed_.erase(path);
      return;
    }
    if (durable_.count(path) != 0) return;
  }
  if (std::optional<Durable> durable = DurableOf(path)) {
    const std::lock_guard<std::mutex> lock(mutex_);
    durable_.emplace(path, std::move(*durable));
  }
}

Result<std::unique_ptr<File>> FaultInjectionEnv::Open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kCreateExclusive) TS_RETURN_IF_ERROR(Step("create " + path));
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_->Open(path, mode));
  if (mode != OpenMode::kRead) OpenedForWriting(path, mode == OpenMode::kCreateExclusive);
  return std::unique_ptr<File>(new FaultInjectionFile(*this, std::move(file)));
}

Result<std::unique_ptr<File>> FaultInjectionEnv::OpenScratch(const std::string& dir,
                                                             const std::string& hint) {
  TS_RETURN_IF_ERROR(Step("create scratch " + JoinPath(dir, hint)));
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_->OpenScratch(dir, hint));
  return std::unique_ptr<File>(new FaultInjectionFile(*this, std::move(file)));
}

Status FaultInjectionEnv::Rename(const std::string& from, const std::string& to) {
  TS_RETURN_IF_ERROR(Step("rename " + from + " -> " + to));
  bool track;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    track = track_;
  }
  if (!track) return base_->Rename(from, to);
  std::optional<Durable> moved = DurableOf(from), replaced = DurableOf(to);
  TS_RETURN_IF_ERROR(base_->Rename(from, to));
  const std::lock_guard<std::mutex> lock(mutex_);
  durable_.erase(from);
  if (moved) durable_[to] = *moved;
  pending_.push_back(
      {DirectoryChange::Kind::kRename, DirName(to), to, from, moved, replaced, {}});
  renamed_[from] = to;
  return Status::Ok();
}

Status FaultInjectionEnv::Remove(const std::string& path) {
  TS_RETURN_IF_ERROR(Step("remove " + path));
  bool track;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    track = track_;
  }
  if (!track) return base_->Remove(path);
  std::optional<Durable> removed = DurableOf(path);
  TS_RETURN_IF_ERROR(base_->Remove(path));
  const std::lock_guard<std::mutex> lock(mutex_);
  durable_.erase(path);
  pending_.push_back({DirectoryChange::Kind::kRemove, DirName(path), path, "", {}, {}, removed});
  return Status::Ok();
}

Status FaultInjectionEnv::SyncDir(const std::string& dir) {
  const std::string what = "sync directory " + dir;
  TS_RETURN_IF_ERROR(Step(what));
  if (!SyncReaches(what)) return Status::Ok();
  TS_RETURN_IF_ERROR(base_->SyncDir(dir));
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::erase_if(pending_, [&](const DirectoryChange& change) { return change.dir == trimmed; });
  return Status::Ok();
}

Status FaultInjectionEnv::CutPower(PowerLoss loss, std::uint32_t seed) {
  std::vector<DirectoryChange> pending;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending.swap(pending_);
    track_ = false;
  }
  // The directory changes that were never made durable, newest first.
  for (auto change = pending.rbegin(); change != pending.rend(); ++change) {
    const bool there = base_->Kind(change->path) != FileKind::kMissing;
    switch (change->kind) {
      case DirectoryChange::Kind::kCreate:
        if (there) TS_RETURN_IF_ERROR(base_->Remove(change->path));
        durable_.erase(change->path);
        break;
      case DirectoryChange::Kind::kRename:
        if (there) TS_RETURN_IF_ERROR(base_->Rename(change->path, change->from));
        durable_.erase(change->path);
        if (change->moved) durable_[change->from] = *change->moved;
        if (change->replaced) {
          TS_RETURN_IF_ERROR(WriteWhole(change->path, change->replaced->content));
          durable_[change->path] = *change->replaced;
        }
        break;
      case DirectoryChange::Kind::kRemove:
        if (change->removed) {
          TS_RETURN_IF_ERROR(WriteWhole(change->path, change->removed->content));
          durable_[change->path] = *change->removed;
        }
        break;
    }
  }
  // Each file's content: its last sync, with a random prefix of what was
  // written since over it when torn.
  std::mt19937 random(seed);
  for (const auto& [path, durable] : durable_) {
    if (base_->Kind(path) != FileKind::kRegular) continue;
    TS_ASSIGN_OR_RETURN(const std::string current, ReadWhole(path));
    std::string kept = durable.content;
    if (loss == PowerLoss::kTornUnsynced && current != durable.content) {
      const std::size_t prefix = std::uniform_int_distribution<std::size_t>(0, current.size())(random);
      kept = current.substr(0, prefix) + (kept.size() > prefix ? kept.substr(prefix) : "");
    }
    if (kept != current) TS_RETURN_IF_ERROR(WriteWhole(path, kept));
  }
  durable_.clear();
  renamed_.clear();
  return Status::Ok();
}

Result<std::vector<std::string>> FaultInjectionEnv::ListDir(const std::string& dir) {
  return base_->ListDir(dir);
}

FileKind FaultInjectionEnv::Kind(const std::string& path) { return base_->Kind(path); }

Result<FileAttributes> FaultInjectionEnv::Attributes(const std::string& path) {
  return base_->Attributes(path);
}

Status FaultInjectionEnv::SetAttributes(const std::string& path,
                                        const FileAttributes& attributes) {
  TS_RETURN_IF_ERROR(Step("set attributes " + path));
  return base_->SetAttributes(path, attributes);
}

Result<std::string> FaultInjectionEnv::RealPath(const std::string& path) {
  return base_->RealPath(path);
}

Status FaultInjectionEnv::CheckWritable(const std::string& path) {
  return base_->CheckWritable(path);
}

}  // namespace engine
