// An Env for tests that fails the Nth I/O step.
//
// The steps counted are the ones that change the file system: creating a
// file, a write, a truncate, a sync (file or directory), a rename, a
// remove and setting a file's attributes; with CountReads, each read of a
// file too. Lookups and locks pass through. CopyFileData copies in 1 MB chunks through the counted files. Step N (1-based) fails with the
// chosen code; in crash mode every step after it fails too, as if the
// process had stopped there, so that a test can then reopen the files with
// a healthy Env and check what recovery makes of them.
//
// Power loss. A crash of the process keeps every byte written; a machine
// that stops keeps only what was synced. With TrackDurability on, the Env
// keeps, per file, its content as of its last sync (a file it first opens
// for writing is durable as it is then), and, per directory, the creates,
// renames and removes made since that directory's last sync. CutPower then
// rewrites the folder as a file system would find it after the power went:
// every such create, rename and remove undone, newest first, and each
// file's content back to its last sync (kDropUnsynced), or with a random
// prefix of what was written since kept over it (kTornUnsynced), as
// LevelDB's and SQLite's crash tests model it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/env.h"

namespace engine {

enum class PowerLoss { kDropUnsynced, kTornUnsynced };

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

  // Counts each read of a file too, so that it can be the step that fails.
  void CountReads(bool on) {
    const std::lock_guard<std::mutex> lock(mutex_);
    count_reads_ = on;
  }
  bool CountsReads() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_reads_;
  }

  // Keeps what is durable from now on (see above). REQUIRES: set before the
  // files to be tracked are opened.
  void TrackDurability(bool on);
  // The counted sync steps (file or directory) for which `skip` holds
  // answer success and make nothing durable: a change that forgot that
  // sync. Empty: none.
  void SkipSyncs(std::function<bool(const std::string& what)> skip);
  // Rewrites the tracked files and directories through the base Env as
  // `loss` leaves them; `seed` chooses the torn prefixes. Forgets what was
  // tracked. REQUIRES: TrackDurability(true) before the change.
  Status CutPower(PowerLoss loss, std::uint32_t seed);

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  Result<std::unique_ptr<File>> OpenScratch(const std::string& dir,
                                            const std::string& hint) override;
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
  // For the files of this Env: a sync of `path` as step `what`; false when
  // SkipSyncs skips it, which the caller then answers with success.
  bool SyncReaches(const std::string& what);
  // A write or sync of a tracked file reached the base file.
  void Synced(const std::string& path);
  void OpenedForWriting(const std::string& path, bool created);

 private:
  // What a file system keeps of a file: its content at its last sync.
  struct Durable {
    std::string content;
  };
  // A create, rename or remove in `dir` not yet made durable by a sync of
  // `dir`; what undoing it needs.
  struct DirectoryChange {
    enum class Kind { kCreate, kRename, kRemove } kind;
    std::string dir;
    std::string path;                  // created, removed, or renamed to
    std::string from;                  // renamed from
    std::optional<Durable> moved;      // kRename: the moved file's state
    std::optional<Durable> replaced;   // kRename: what `path` held before
    std::optional<Durable> removed;    // kRemove: what the file held
  };
  // The durable content of `path`: tracked, or as it is on disk now.
  std::optional<Durable> DurableOf(const std::string& path);
  Result<std::string> ReadWhole(const std::string& path);
  Status WriteWhole(const std::string& path, const std::string& content);

  Env* base_;
  // Steps may come from several threads (index sorts spill on their own).
  mutable std::mutex mutex_;
  std::uint64_t fail_at_ = 0;
  ResultCode code_ = kIoError;
  bool crash_ = true;
  bool failed_ = false;
  std::uint64_t steps_ = 0;
  std::vector<std::string> log_;
  bool track_ = false;
  bool count_reads_ = false;
  std::function<bool(const std::string&)> skip_syncs_;
  std::map<std::string, Durable> durable_;  // by the file's current path
  std::vector<DirectoryChange> pending_;    // oldest first
  std::map<std::string, std::string> renamed_;  // a path a file left, and where to
};

}  // namespace engine
