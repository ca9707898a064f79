#include "engine/testing/fault_injection_env.h"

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
    return base_->ReadAt(offset, buf, n, bytes_read);
  }
  Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    TS_RETURN_IF_ERROR(env_.Step("write " + Path()));
    return base_->WriteAt(offset, buf, n);
  }
  Status Sync() override {
    TS_RETURN_IF_ERROR(env_.Step("sync " + Path()));
    return base_->Sync();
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

Result<std::unique_ptr<File>> FaultInjectionEnv::Open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kCreateExclusive) TS_RETURN_IF_ERROR(Step("create " + path));
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_->Open(path, mode));
  return std::unique_ptr<File>(new FaultInjectionFile(*this, std::move(file)));
}

Status FaultInjectionEnv::Rename(const std::string& from, const std::string& to) {
  TS_RETURN_IF_ERROR(Step("rename " + from + " -> " + to));
  return base_->Rename(from, to);
}

Status FaultInjectionEnv::Remove(const std::string& path) {
  TS_RETURN_IF_ERROR(Step("remove " + path));
  return base_->Remove(path);
}

Status FaultInjectionEnv::SyncDir(const std::string& dir) {
  TS_RETURN_IF_ERROR(Step("sync directory " + dir));
  return base_->SyncDir(dir);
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
