// Keying and sorting the indexes of a table on two threads, and the feed
// of records that a pack writes while they are keyed.
#include "engine/dbase/index_plan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/base/byte_order.h"
#include "engine/base/names.h"
#include "engine/core/key_evidence.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/index_plan.h"
#include "engine/dbase/nearby_indexes.h"
#include "engine/storage/early_sync.h"
#include "engine/xbase/compact_check.h"

namespace engine::dbase {

// Sorts the keys of each of `indexes` and hands them, in their order, to
// `write` on the calling thread. The sorts run on two threads, and at most
// two indexes' keys are held at a time (each sort within the options'
// sort memory), so
// that the memory stays bounded however many indexes there are. With a
// `feed`, the records are keyed as they arrive while `produce`, on the
// calling thread, writes them and then ends the feed. The first error
// stops the rest.
Status SortEachInOrder(Env& env, File& data, const TableDescription& description,
                       const std::vector<const PreparedIndex*>& indexes,
                       const std::string& scratch_dir, RecordFeed* feed,
                       const std::function<Status()>& produce,
                       const std::function<Status(std::size_t, KeySorter&)>& write,
                       const EngineOptions& options) {
  const std::size_t count = indexes.size();
  const auto sort = [&](std::size_t i) {
    auto keys = std::make_unique<KeySorter>(indexes[i]->format, env, scratch_dir,
                                            description.record_count, options);
    // Records written by a pack tell their progress there.
    Status status =
        SortKeys(data, description, *indexes[i], feed, *keys, feed == nullptr ? &options : nullptr);
    return std::make_pair(std::move(status), std::move(keys));
  };
  // On one thread the records are written first, then each index keyed.
  if ((count < 2 && feed == nullptr) || options.threads < 2) {
    if (produce) TS_RETURN_IF_ERROR(produce());
    for (std::size_t i = 0; i < count; ++i) {
      auto [status, keys] = sort(i);
      TS_RETURN_IF_ERROR(status);
      options.Report(ProgressStep::kWritingIndex, i + 1, count);
      options.Report(ProgressStep::kWritingIndex, i + 1, count);
    TS_RETURN_IF_ERROR(write(i, *keys));
    }
    return Status::Ok();
  }
  options.Took(&PathsTaken::sorts_on_threads);
  const std::size_t held_most = options.threads;  // sorts held at a time, and their threads
  struct Sorted {
    bool done = false;
    Status status;
    std::unique_ptr<KeySorter> keys;
  };
  std::vector<Sorted> sorted(count);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;  // the next index to sort
  std::size_t held = 0;  // sorts started and not yet written
  bool stop = false;
  const auto work = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stop || next == count || held < held_most; });
      if (stop || next == count) return;
      const std::size_t i = next++;
      ++held;
      lock.unlock();
      auto [status, keys] = sort(i);
      lock.lock();
      sorted[i] = {true, std::move(status), std::move(keys)};
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  // Ends the feed, stops and joins the threads whichever way this returns.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    RecordFeed* feed;
    ~Joiner() {
      if (feed != nullptr) feed->End(Status::Error(kInvalidParameter, "the rebuild stopped"));
      {
        const std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      changed.notify_all();
      for (std::thread& thread : threads) thread.join();
    }
  } joiner{threads, mutex, changed, stop, feed};
  for (std::size_t t = 0; t < std::min(held_most, count); ++t) threads.emplace_back(work);
  if (produce) TS_RETURN_IF_ERROR(produce());
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_ptr<KeySorter> keys;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return sorted[i].done; });
      TS_RETURN_IF_ERROR(sorted[i].status);
      keys = std::move(sorted[i].keys);
    }
    options.Report(ProgressStep::kWritingIndex, i + 1, count);
    TS_RETURN_IF_ERROR(write(i, *keys));
    keys.reset();
    {
      const std::lock_guard<std::mutex> lock(mutex);
      --held;
    }
    changed.notify_all();
  }
  return Status::Ok();
}


void RecordFeed::Publish(std::uint64_t records) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (records <= records_) return;
    records_ = records;
  }
  changed_.notify_all();
}

void RecordFeed::End(const Status& status) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    ended_ = true;
    failure_ = status;
  }
  changed_.notify_all();
}

Result<RecordFeed::State> RecordFeed::WaitBeyond(std::uint64_t seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return ended_ || records_ > seen; });
  if (ended_ && !failure_.IsOk()) return failure_;
  return State{records_, ended_};
}


}  // namespace engine::dbase
