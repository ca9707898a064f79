#include "tools/progress_line.h"

#include <algorithm>

#include "engine/base/names.h"

namespace tools {
namespace {

const char* PhaseOf(engine::ProgressStep step) {
  switch (step) {
    case engine::ProgressStep::kReadingRecords: return "reading records";
    case engine::ProgressStep::kSortingKeys: return "sorting keys";
    case engine::ProgressStep::kWritingTable: return "writing the table";
    case engine::ProgressStep::kWritingIndex: return "writing the index";
    case engine::ProgressStep::kCommitting: return "committing";
    case engine::ProgressStep::kCopying: return "copying";
  }
  return "";
}

}  // namespace

ProgressLine::ProgressLine(std::FILE* out, std::chrono::milliseconds delay)
    : out_(out), delay_(delay) {}

void ProgressLine::Begin(const std::string& table_path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  table_ = table_path;
  started_ = std::chrono::steady_clock::now();
  drawn_ = false;
  phase_ = nullptr;
}

void ProgressLine::End() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
  drawn_ = false;
  table_.clear();
}

void ProgressLine::Progress(engine::ProgressStep step, std::uint64_t done, std::uint64_t total) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (table_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - started_ < delay_) return;
  const char* phase = PhaseOf(step);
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

}  // namespace tools
