// Independent pieces of work shared among a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace engine {

// Calls work(i) for every i below `count`, on the calling thread and on up
// to `threads` - 1 others, each taking the next i when it is done with one.
// Returns when every call has returned. `work` must not throw.
template <typename Work>
void ForEachOnThreads(std::size_t count, unsigned threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t extra = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, count > 0 ? count - 1 : 0);
  for (std::size_t t = 0; t < extra; ++t) helpers.emplace_back(take);
  take();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace engine
