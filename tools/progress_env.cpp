#include "tools/progress_env.h"

#include <algorithm>

#include "engine/base/names.h"

namespace tools {
namespace {

using engine::File;
using engine::Result;
using engine::Status;

// A file whose reads and writes the ProgressEnv hears of.
class ProgressFile : public File {
 public:
  ProgressFile(std::unique_ptr<File> inner, ProgressEnv* env)
      : File(inner->Path()), inner_(std::move(inner)), env_(env) {}

  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* bytes_read) override {
    Status status = inner_->ReadAt(offset, buf, n, bytes_read);
    env_->Read(Path(), offset + *bytes_read);
    return status;
  }
  Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    Status status = inner_->WriteAt(offset, buf, n);
    env_->Wrote(Path(), n);
    return status;
  }
  Status Sync() override { return inner_->Sync(); }
  Result<std::uint64_t> Size() override { return inner_->Size(); }
  Status Truncate(std::uint64_t size) override { return inner_->Truncate(size); }
  Status TryLock(engine::LockMode mode) override { return inner_->TryLock(mode); }

  File& Inner() { return *inner_; }

 private:
  std::unique_ptr<File> inner_;
  ProgressEnv* env_;
};

File& Unwrapped(File& file) {
  auto* wrapped = dynamic_cast<ProgressFile*>(&file);
  return wrapped != nullptr ? wrapped->Inner() : file;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The file a temporary ".<target>.ts-<table>-<random>.tmp" will become.
std::string TargetOfTemporary(const std::string& path) {
  const std::string name = engine::BaseName(path);
  const auto tag = name.find(".ts-");
  if (name.empty() || name[0] != '.' || tag == std::string::npos || tag < 2) return "";
  return engine::JoinPath(engine::DirName(path), name.substr(1, tag - 1));
}

bool IsIndexFile(const std::string& path) {
  std::string extension = engine::Extension(path);
  std::transform(extension.begin(), extension.end(), extension.begin(), ::toupper);
  for (const char* index : {"MDX", "NDX", "NTX", "CDX", "DCX", "IDX", "PX"}) {
    if (extension == index) return true;
  }
  return extension.size() == 3 && (extension[0] == 'X' || extension[0] == 'Y');
}

}  // namespace

ProgressEnv::ProgressEnv(engine::Env* base, std::FILE* out, std::chrono::milliseconds delay)
    : base_(base), out_(out), delay_(delay) {}

void ProgressEnv::Begin(const std::string& table_path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  table_ = table_path;
  table_size_ = SizeOf(table_path);
  started_ = std::chrono::steady_clock::now();
  drawn_ = false;
  phase_ = nullptr;
  writing_.clear();
  written_ = replaced_size_ = 0;
}

void ProgressEnv::End() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
  drawn_ = false;
  table_.clear();
}

std::uint64_t ProgressEnv::SizeOf(const std::string& path) {
  auto file = base_->Open(path, engine::OpenMode::kRead);
  if (!file.IsOk()) return 0;
  auto size = file.Value()->Size();
  return size.IsOk() ? size.Value() : 0;
}

void ProgressEnv::Read(const std::string& path, std::uint64_t end_offset) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!table_.empty() && path == table_) Show("reading records", end_offset, table_size_);
}

void ProgressEnv::Wrote(const std::string& path, std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (table_.empty()) return;
  const std::string name = engine::BaseName(path);
  if (StartsWith(name, ".tablesmith-sort-")) {
    Show("sorting keys", 0, 0);
    return;
  }
  if (name.find(".ts-journal") != std::string::npos) {
    Show("committing", 0, 0);
    return;
  }
  if (path != writing_) {
    writing_ = path;
    written_ = 0;
    const std::string target = TargetOfTemporary(path);
    replaced_size_ = target.empty() ? 0 : SizeOf(target);
  }
  written_ += bytes;
  const std::string target = TargetOfTemporary(path);
  const char* phase = target.empty() ? "copying" : IsIndexFile(target) ? "writing the index"
                                                                     : "writing the table";
  Show(phase, written_, replaced_size_);
}

void ProgressEnv::Show(const char* phase, std::uint64_t done, std::uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (now - started_ < delay_) return;
  // A new phase shows at once; within one, at most ten lines a second.
  if (drawn_ && phase == phase_ && now - last_drawn_ < std::chrono::milliseconds(100)) return;
  last_drawn_ = now;
  phase_ = phase;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  std::string percent;
  if (total > 0) {
    percent = " " + std::to_string(std::min<std::uint64_t>(99, done * 100 / total)) + "%";
  }
  std::fprintf(out_, "\r\033[K%s: %s%s %.0fs", engine::BaseName(table_).c_str(), phase,
               percent.c_str(), seconds);
  std::fflush(out_);
}

Result<std::unique_ptr<File>> ProgressEnv::Open(const std::string& path, engine::OpenMode mode) {
  auto file = base_->Open(path, mode);
  if (!file.IsOk()) return file.status();
  return std::unique_ptr<File>(new ProgressFile(std::move(file.Value()), this));
}

Result<std::unique_ptr<File>> ProgressEnv::OpenScratch(const std::string& dir,
                                                       const std::string& hint) {
  auto file = base_->OpenScratch(dir, hint);
  if (!file.IsOk()) return file.status();
  return std::unique_ptr<File>(new ProgressFile(std::move(file.Value()), this));
}

Status ProgressEnv::Rename(const std::string& from, const std::string& to) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!table_.empty()) Show("committing", 0, 0);
  }
  return base_->Rename(from, to);
}

Status ProgressEnv::Remove(const std::string& path) { return base_->Remove(path); }
Status ProgressEnv::SyncDir(const std::string& dir) { return base_->SyncDir(dir); }
Result<std::vector<std::string>> ProgressEnv::ListDir(const std::string& dir) {
  return base_->ListDir(dir);
}
engine::FileKind ProgressEnv::Kind(const std::string& path) { return base_->Kind(path); }
Result<engine::FileAttributes> ProgressEnv::Attributes(const std::string& path) {
  return base_->Attributes(path);
}
Status ProgressEnv::SetAttributes(const std::string& path,
                                  const engine::FileAttributes& attributes) {
  return base_->SetAttributes(path, attributes);
}
Result<std::string> ProgressEnv::RealPath(const std::string& path) {
  return base_->RealPath(path);
}
Status ProgressEnv::CheckWritable(const std::string& path) { return base_->CheckWritable(path); }

Status ProgressEnv::CopyFileData(File& from, File& to, std::uint64_t size) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!table_.empty()) Show("copying", 0, 0);
  }
  return base_->CopyFileData(Unwrapped(from), Unwrapped(to), size);
}

}  // namespace tools
