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

namespace engine {

// How large a file grows before it is synced behind its writer; smaller
// files are left to the commit's syncs alone.
constexpr std::uint32_t kSyncBehindBytes = std::uint32_t{8} << 20;
// How much more a writer writes before the next sync behind it starts,
// once the last has ended: small enough to keep the disk busy.
constexpr std::uint32_t kSyncStepBytes = std::uint32_t{2} << 20;

class EarlySync {
 public:
  EarlySync() = default;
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
  // them: once they hold kSyncBehindBytes, whenever no sync is running and
  // kSyncStepBytes more were written since the last began.
  void Behind(std::initializer_list<File*> files, std::uint64_t written) {
    if (written < kSyncBehindBytes || written < behind_ + kSyncStepBytes || running_) return;
    behind_ = written;
    Start(std::vector<File*>(files));
  }
  // The first failure of the syncs, once they are done.
  Status Wait() {
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> running_{false};
  Status status_;
  std::uint64_t behind_ = 0;  // bytes written when the last sync behind began
};

}  // namespace engine
