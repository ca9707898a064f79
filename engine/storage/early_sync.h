// Syncing files ahead of their family commit, on a thread of its own, so
// that the disk takes them while other work goes on; the commit syncs them
// again, then at little cost.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/engine_options.h"

namespace engine {

// How large a file grows before it is synced behind its writer (smaller
// files are left to the commit's syncs alone), and how much more a writer
// writes before the next sync behind it starts, once the last has ended:
// EngineOptions::sync_behind_bytes and sync_step_bytes.
class EarlySync {
 public:
  explicit EarlySync(const EngineOptions& options) : options_(options) {}
  EarlySync(const EarlySync&) = delete;
  EarlySync& operator=(const EarlySync&) = delete;
  ~EarlySync() {
    if (thread_.joinable()) thread_.join();
  }

  // Syncs `files` in turn; a sync still running is waited for first, and
  // its failure kept for Wait. REQUIRES: the files outlive the sync.
  void Start(std::vector<File*> files) {
    if (thread_.joinable()) thread_.join();
    if (!status_.IsOk()) return;
    options_.Took(&PathsTaken::sync_behind);
    running_ = true;
    thread_ = std::thread([this, files = std::move(files)] {
      for (File* file : files) {
        status_ = file->Sync();
        if (!status_.IsOk()) break;
      }
      running_ = false;
    });
  }
  // Start, unless a sync is still running: for a file still being written,
  // so that the disk takes what is written so far behind the writer.
  void StartIfIdle(std::vector<File*> files) {
    if (!running_) Start(std::move(files));
  }
  // Syncs `files` behind a writer that has written `written` bytes of
  // them: once they are Large, whenever no sync is running and the step
  // more were written since the last began.
  void Behind(std::initializer_list<File*> files, std::uint64_t written) {
    if (!Large(written) || written < behind_ + options_.sync_step_bytes || running_) return;
    behind_ = written;
    Start(std::vector<File*>(files));
  }
  // True for files of `bytes` large enough to be synced behind their writer.
  bool Large(std::uint64_t bytes) const { return bytes >= options_.sync_behind_bytes; }
  // The first failure of the syncs, once they are done.
  Status Wait() {
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  const EngineOptions& options_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  Status status_;
  std::uint64_t behind_ = 0;  // bytes written when the last sync behind began
};

}  // namespace engine
