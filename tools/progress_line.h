// A progress line for long work on one table, drawn from what the engine
// reports (engine/core/progress.h): the step and, where the engine knows
// the whole, the percentage of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/core/progress.h"

namespace tools {

class ProgressLine : public engine::ProgressListener {
 public:
  // Draws on `out` once a table has taken `delay`, at most every 100 ms.
  ProgressLine(std::FILE* out, std::chrono::milliseconds delay);

  // The table whose work follows; End clears the line.
  void Begin(const std::string& table_path);
  void End();

  void Progress(engine::ProgressStep step, std::uint64_t done, std::uint64_t total) override;

 private:
  std::FILE* out_;
  // The engine may report from several threads at once.
  std::mutex mutex_;
  std::chrono::milliseconds delay_;
  std::string table_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_drawn_;
  bool drawn_ = false;
  const char* phase_ = nullptr;  // the phase last drawn
};

}  // namespace tools
