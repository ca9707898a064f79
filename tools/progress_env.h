// A progress line for long work on one table, drawn from the engine's file
// traffic: an Env that forwards every call and watches which file is read
// or written. The phase follows from the file (the table read: reading
// records; a sort scratch file: sorting keys; a new index or table file:
// writing; a rename or the journal: committing), and the percentage from
// the bytes against the size of the file being replaced, where there is one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "engine/base/env.h"

namespace tools {

class ProgressEnv : public engine::Env {
 public:
  // Draws on `out` once a table has taken `delay`, at most every 100 ms.
  ProgressEnv(engine::Env* base, std::FILE* out, std::chrono::milliseconds delay);

  // The table whose work follows; End clears the line.
  void Begin(const std::string& table_path);
  void End();

  // Called by the files this Env opened.
  void Read(const std::string& path, std::uint64_t end_offset);
  void Wrote(const std::string& path, std::uint64_t bytes);

  engine::Result<std::unique_ptr<engine::File>> Open(const std::string& path,
                                                     engine::OpenMode mode) override;
  engine::Status Rename(const std::string& from, const std::string& to) override;
  engine::Status Remove(const std::string& path) override;
  engine::Status SyncDir(const std::string& dir) override;
  engine::Result<std::vector<std::string>> ListDir(const std::string& dir) override;
  engine::FileKind Kind(const std::string& path) override;
  engine::Result<engine::FileAttributes> Attributes(const std::string& path) override;
  engine::Status SetAttributes(const std::string& path,
                               const engine::FileAttributes& attributes) override;
  engine::Result<std::string> RealPath(const std::string& path) override;
  engine::Status CheckWritable(const std::string& path) override;
  engine::Status CopyFileData(engine::File& from, engine::File& to, std::uint64_t size) override;
  engine::Result<std::unique_ptr<engine::File>> OpenScratch(const std::string& dir,
                                                            const std::string& hint) override;

 private:
  void Show(const char* phase, std::uint64_t done, std::uint64_t total);
  std::uint64_t SizeOf(const std::string& path);

  engine::Env* base_;
  std::FILE* out_;
  // The engine may read and write from several threads at once.
  std::mutex mutex_;
  std::chrono::milliseconds delay_;
  std::string table_;
  std::uint64_t table_size_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_drawn_;
  bool drawn_ = false;
  const char* phase_ = nullptr;  // the phase last drawn
  // Bytes written to the file being made, and the size of the one it replaces.
  std::string writing_;
  std::uint64_t written_ = 0;
  std::uint64_t replaced_size_ = 0;
};

}  // namespace tools
