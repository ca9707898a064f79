// The knobs of the paths that large tables take, in one value that the
// entry points hand down to every operation: how large a file grows before
// it is synced behind its writer, how much of a shuffled Paradox chain is
// read at a time, how much one sort may hold, and on how many threads the
// work is shared. The defaults are the product's, measured on the bench
// (bench/README.md); tests set them small, so that small tables take every
// threaded, windowed and spilling path, and count the paths taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/core/progress.h"

namespace engine {

// How often a run took each path that large tables take.
struct PathsTaken {
  std::atomic<std::uint64_t> sync_behind{0};       // files synced behind their writer
  std::atomic<std::uint64_t> windowed_chain{0};    // shuffled chains read a window at a time
  std::atomic<std::uint64_t> spilled_sort{0};      // sorts that went through their scratch file
  std::atomic<std::uint64_t> sorts_on_threads{0};  // indexes keyed and sorted on other threads
  std::atomic<std::uint64_t> hints_on_thread{0};   // Paradox hints streamed on a second thread
};

struct EngineOptions {
  // A file is synced behind its writer once it holds this many bytes, and
  // again each time this many more are written (sync_step_bytes).
  std::uint64_t sync_behind_bytes = std::uint64_t{8} << 20;
  std::uint64_t sync_step_bytes = std::uint64_t{2} << 20;
  // The window in which a shuffled chain is read: half the chain's
  // blocks, within these bounds.
  std::size_t least_window_bytes = std::size_t{16} << 20;
  std::size_t most_window_bytes = std::size_t{64} << 20;
  // The bytes one sort may hold; past them it sorts in runs through a
  // scratch file.
  std::size_t sort_memory = std::size_t{64} << 20;
  // Threads that share the work, the caller's included; 1 does all on the
  // caller's.
  unsigned threads = 2;
  // Counts the paths taken, where a test asks; not owned.
  PathsTaken* taken = nullptr;
  // Hears how far an operation is, where a front end shows it; not owned.
  ProgressListener* progress = nullptr;

  void Took(std::atomic<std::uint64_t> PathsTaken::*path) const {
    if (taken != nullptr) ++(taken->*path);
  }
  void Report(ProgressStep step, std::uint64_t done, std::uint64_t total) const {
    if (progress != nullptr) progress->Progress(step, done, total);
  }
  // An operation reports how far it is at its first record and every 4096
  // records after it (numbered from 1).
  static bool ReportsAt(std::uint64_t record) { return record % 4096 == 1; }
};

}  // namespace engine
