// An Env for tests that fails the Nth I/O step.
//
// The steps counted are the ones that change the file system: creating a
// file, a write, a truncate, a sync (file or directory), a rename, a
// remove and setting a file's attributes. Reads, lookups and locks pass
// through. CopyFileData copies in 1 MB chunks through the counted files. Step N (1-based) fails with the
// chosen code; in crash mode every step after it fails too, as if the
// process had stopped there, so that a test can then reopen the files with
// a healthy Env and check what recovery makes of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/env.h"

namespace engine {

class FaultInjectionEnv : public Env {
 public:
  // `base` is not owned and must outlive this Env.
  explicit FaultInjectionEnv(Env* base);

  // Fails step `n` (1-based) with `code`; 0 fails none. Resets the count.
  void FailAt(std::uint64_t n, ResultCode code = kIoError, bool crash = true);
  // Steps counted since the last FailAt (or construction).
  std::uint64_t Steps() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  // True once the chosen step has failed.
  bool Failed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  // A description of each counted step ("write /x/T.DBF"), for messages.
  const std::vector<std::string>& Log() const { return log_; }

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncDir(const std::string& dir) override;
  Result<std::vector<std::string>> ListDir(const std::string& dir) override;
  FileKind Kind(const std::string& path) override;
  Result<FileAttributes> Attributes(const std::string& path) override;
  Status SetAttributes(const std::string& path, const FileAttributes& attributes) override;
  Result<std::string> RealPath(const std::string& path) override;
  Status CheckWritable(const std::string& path) override;

  // Counts one step; returns the injected failure when it is the chosen one.
  Status Step(const std::string& what);

 private:
  Env* base_;
  // Steps may come from several threads (index sorts spill on their own).
  mutable std::mutex mutex_;
  std::uint64_t fail_at_ = 0;
  ResultCode code_ = kIoError;
  bool crash_ = true;
  bool failed_ = false;
  std::uint64_t steps_ = 0;
  std::vector<std::string> log_;
};

}  // namespace engine
