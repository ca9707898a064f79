// Tests of the external sort: runs merged in order in one pass or several,
// equal records in the order of their runs, a second reading the same as
// the first, no file left in the directory, and I/O failures reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/env.h"
#include "engine/testing/fault_injection_env.h"
#include "engine/storage/byte_key_sorter.h"
#include "engine/storage/sort_runs.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

using testing::ScratchDir;

// Records of 12 bytes: a 4-byte key that many records share, then the
// record's number. The order looks at the key only.
constexpr std::size_t kRecordSize = 12;

bool KeyLess(const std::uint8_t* a, const std::uint8_t* b) {
  return std::memcmp(a, b, 4) < 0;
}

using Record = std::vector<std::uint8_t>;

std::vector<Record> RandomRecords(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Record> records;
  for (std::size_t i = 0; i < count; ++i) {
    Record r(kRecordSize, 0);
    const std::uint32_t key = random() % 97;
    r[0] = static_cast<std::uint8_t>(key >> 24);
    r[1] = static_cast<std::uint8_t>(key >> 16);
    r[2] = static_cast<std::uint8_t>(key >> 8);
    r[3] = static_cast<std::uint8_t>(key);
    PutLe32(r.data() + 4, static_cast<std::uint32_t>(i));
    records.push_back(r);
  }
  return records;
}

Status ReadAll(SortRuns& runs, std::vector<Record>* out) {
  out->clear();
  TS_RETURN_IF_ERROR(runs.Rewind());
  while (true) {
    TS_ASSIGN_OR_RETURN(const std::uint8_t* record, runs.Next());
    if (record == nullptr) return Status::Ok();
    out->emplace_back(record, record + kRecordSize);
  }
}

TEST(SortRunsTest, MergesRunsInOrderKeepingEqualRecordsInRunOrder) {
  struct Case {
    std::size_t records;
    std::size_t run_length;
    std::size_t memory;  // 4 KB merges two runs at a time, 64 KB sixteen
  };
  const std::vector<Case> cases = {{0, 10, 4096},     {1, 10, 4096},     {500, 500, 4096},
                                   {5000, 333, 4096}, {5000, 333, 65536}, {20000, 700, 65536},
                                   {3000, 1, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records in runs of " +
                 std::to_string(c.run_length) + ", " + std::to_string(c.memory) + " bytes");
    ScratchDir dir;
    const std::vector<Record> records = RandomRecords(c.records, 5);
    SortRuns runs(*Env::Default(), dir.Path(), kRecordSize, KeyLess, c.memory);
    for (std::size_t first = 0; first < records.size(); first += c.run_length) {
      std::vector<Record> run(records.begin() + first,
                              records.begin() + std::min(records.size(), first + c.run_length));
      std::stable_sort(run.begin(), run.end(), [](const Record& a, const Record& b) {
        return KeyLess(a.data(), b.data());
      });
      for (const Record& r : run) ASSERT_TRUE(runs.Append(r.data()).IsOk());
      ASSERT_TRUE(runs.EndRun().IsOk());
    }
    EXPECT_EQ(runs.Records(), c.records);
    // The scratch file has no name in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

    std::vector<Record> expected = records;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Record& a, const Record& b) { return KeyLess(a.data(), b.data()); });
    std::vector<Record> merged;
    ASSERT_TRUE(ReadAll(runs, &merged).IsOk());
    EXPECT_EQ(merged, expected);
    std::vector<Record> again;
    ASSERT_TRUE(ReadAll(runs, &again).IsOk());
    EXPECT_EQ(again, expected);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

// RecordSorter holds what fits its memory and spills the rest in runs; in
// both cases the order is a stable sort's.
TEST(RecordSorterTest, SortsStablyInMemoryOrThroughRuns) {
  struct Case {
    std::size_t records;
    std::size_t memory;
    bool spilled;
  };
  const std::vector<Case> cases = {
      {0, 4096, false}, {1, 4096, false}, {200, 4096, false}, {5000, 4096, true}, {3, 16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.memory) + " bytes");
    ScratchDir dir;
    const std::vector<Record> records = RandomRecords(c.records, 11);
    RecordSorter sorter(*Env::Default(), dir.Path(), kRecordSize, KeyLess, c.memory);
    for (const Record& r : records) ASSERT_TRUE(sorter.Add(r.data()).IsOk());
    ASSERT_TRUE(sorter.Finish().IsOk());
    EXPECT_EQ(sorter.Spilled(), c.spilled);
    std::vector<Record> expected = records;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Record& a, const Record& b) { return KeyLess(a.data(), b.data()); });
    std::vector<Record> sorted;
    while (true) {
      auto next = sorter.Next();
      ASSERT_TRUE(next.IsOk()) << next.status().Message();
      if (next.Value() == nullptr) break;
      sorted.emplace_back(next.Value(), next.Value() + kRecordSize);
    }
    EXPECT_EQ(sorted, expected);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

TEST(SortRunsTest, FailuresOfTheScratchFileAreReported) {
  const std::vector<Record> records = RandomRecords(3000, 9);
  // Steps: create, remove, then the writes of the runs and of the merges.
  for (std::uint64_t step = 1; step <= 8; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ScratchDir dir;
    FaultInjectionEnv env(Env::Default());
    env.FailAt(step, kDiskFull, false);
    SortRuns runs(env, dir.Path(), kRecordSize, KeyLess, 4096);
    Status status = Status::Ok();
    for (std::size_t i = 0; i < records.size() && status.IsOk(); ++i) {
      status = runs.Append(records[i].data());
      if (status.IsOk() && i % 100 == 99) status = runs.EndRun();
    }
    std::vector<Record> merged;
    if (status.IsOk()) status = ReadAll(runs, &merged);
    EXPECT_TRUE(env.Failed());
    EXPECT_EQ(status.Code(), kDiskFull) << status.Message();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "a failed sort left its scratch file";
  }
  ScratchDir dir;
  SortRuns nowhere(*Env::Default(), dir.File("missing"), kRecordSize, KeyLess, 4096);
  EXPECT_FALSE(nowhere.Append(records[0].data()).IsOk());
}

// Keys of every width around the 16 bytes the radix sort looks at, many of
// them equal and many alike in their first bytes, in memory and spilled:
// the order is the bytes', then the record number.
using KeyedRecords = std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>>;

// Adds `pairs` to `sorter`, finishes it on `threads`, and expects it to
// hand them out as std::sort orders them, then no more.
void ExpectSortedAsStdSort(ByteKeySorter& sorter, KeyedRecords pairs, unsigned threads) {
  for (const auto& [key, record] : pairs) ASSERT_TRUE(sorter.Add(key.data(), record).IsOk());
  ASSERT_TRUE(sorter.Finish(threads).IsOk());
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [key, record] : pairs) {
    const std::uint8_t* got = nullptr;
    std::uint32_t got_record = 0;
    auto more = sorter.Next(&got, &got_record);
    ASSERT_TRUE(more.IsOk() && more.Value());
    ASSERT_EQ(std::vector<std::uint8_t>(got, got + key.size()), key) << "record " << record;
    ASSERT_EQ(got_record, record);
  }
  auto end = sorter.Next(nullptr, nullptr);
  ASSERT_TRUE(end.IsOk());
  EXPECT_FALSE(end.Value());
}

TEST(ByteKeySorterTest, OrdersByKeyBytesThenRecordInMemoryAndSpilled) {
  // How the keys differ decides how they are sorted: by a few varying bytes
  // (radix), by many (leading bytes and a comparison), or not at all when
  // they come in order.
  enum class Keys { kFewBytesVary, kManyBytesVary, kInOrder };
  for (const Keys shape : {Keys::kFewBytesVary, Keys::kManyBytesVary, Keys::kInOrder}) {
    for (const std::size_t width : {std::size_t{1}, std::size_t{4}, std::size_t{16},
                                    std::size_t{17}, std::size_t{40}}) {
      for (const std::size_t memory : {std::size_t{1} << 20, std::size_t{2048}}) {
        SCOPED_TRACE("shape " + std::to_string(static_cast<int>(shape)) + ", width " +
                     std::to_string(width) + ", memory " + std::to_string(memory));
        std::mt19937 random(static_cast<std::uint32_t>(width * 31 + memory));
        KeyedRecords pairs;
        for (std::uint32_t record = 1; record <= 3000; ++record) {
          std::vector<std::uint8_t> key(width, 'a');
          if (shape == Keys::kFewBytesVary) {
            // The last byte varies most; a few keys differ early.
            key[width - 1] = static_cast<std::uint8_t>(random() % 7);
            if (random() % 5 == 0) key[0] = static_cast<std::uint8_t>(random() % 256);
          } else if (shape == Keys::kManyBytesVary) {
            // Few values, so that equal keys are ordered by record too.
            const unsigned value = random() % 500;
            for (std::size_t b = 0; b < width; ++b) {
              key[b] = static_cast<std::uint8_t>((value * 2654435761u) >> (b % 24));
            }
          } else {
            for (std::size_t b = 0; b < width && b < 4; ++b) {
              key[b] = static_cast<std::uint8_t>((record / 3) >> (8 * (std::min<std::size_t>(width, 4) - 1 - b)));
            }
          }
          pairs.emplace_back(std::move(key), record);
        }
        ScratchDir dir;
        EngineOptions options;
        PathsTaken taken;
        options.taken = &taken;
        ByteKeySorter sorter(*Env::Default(), dir.Path(), width, pairs.size(), memory, options);
        ASSERT_NO_FATAL_FAILURE(ExpectSortedAsStdSort(sorter, pairs, 1));
        EXPECT_EQ(taken.spilled_sort.load(), memory < (std::size_t{1} << 20) ? 1u : 0u);
      }
    }
  }
}

TEST(ByteKeySorterTest, ALargeSortOnTwoThreadsOrdersAsOnOne) {
  // Enough pairs that the radix sort shares its passes between threads;
  // few distinct keys, so that equal keys must keep their records' order.
  for (const std::size_t width : {std::size_t{4}, std::size_t{8}, std::size_t{20}}) {
    SCOPED_TRACE("width " + std::to_string(width));
    std::mt19937 random(static_cast<std::uint32_t>(width));
    KeyedRecords pairs;
    for (std::uint32_t record = 1; record <= 150000; ++record) {
      std::vector<std::uint8_t> key(width, ' ');
      const unsigned value = random() % 40000;
      key[0] = static_cast<std::uint8_t>(value >> 8);
      key[width - 1] = static_cast<std::uint8_t>(value);
      pairs.emplace_back(std::move(key), record);
    }
    ScratchDir dir;
    EngineOptions options;
    ByteKeySorter sorter(*Env::Default(), dir.Path(), width, pairs.size(), std::size_t{64} << 20,
                         options);
    ASSERT_NO_FATAL_FAILURE(ExpectSortedAsStdSort(sorter, std::move(pairs), 2));
  }
}

}  // namespace
}  // namespace engine
