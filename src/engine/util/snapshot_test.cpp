#include "engine/util/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vt::snapshot {
namespace {

struct Record {
  explicit Record(int v, std::atomic<int>* freed = nullptr) : value(v), freed(freed) {}
  ~Record() {
    if (freed) freed->fetch_add(1);
  }
  int value;
  std::atomic<int>* freed;
};

TEST(Snapshot, EmptyCellGivesAnEmptyGuard) {
  SnapshotCell<Record> cell;
  EXPECT_FALSE(cell.load());
  cell.store(std::make_unique<Record>(4));
  EXPECT_EQ(cell.load()->value, 4);
}

TEST(Snapshot, ReplaceReturnsTheOldRecordToTheWriter) {
  std::atomic<int> freed{0};
  SnapshotCell<Record> cell(std::make_unique<Record>(1, &freed));
  std::unique_ptr<Record> old = cell.replace(std::make_unique<Record>(2, &freed));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->value, 1);
  EXPECT_EQ(freed, 0);  // nothing is freed by the cell itself
  EXPECT_EQ(cell.load()->value, 2);
}

TEST(Snapshot, WriterWaitsForAReaderOfTheOldRecord) {
  std::atomic<int> freed{0};
  SnapshotCell<Record> cell(std::make_unique<Record>(1, &freed));
  std::atomic<bool> replaced{false};
  std::thread writer;
  {
    auto guard = cell.load();
    writer = std::thread([&] {
      cell.store(std::make_unique<Record>(2, &freed));
      replaced = true;
    });
    // A new reader already sees the new record while the old one is still held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cell.load()->value != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(guard->value, 1);
  }
  writer.join();
  EXPECT_TRUE(replaced);
  EXPECT_EQ(freed, 1);
}

// Records are replaced under a reader's feet; under AddressSanitizer a record freed while
// still borrowed would show up here. A reader sees the values in order.
TEST(Snapshot, ReadersAndWritersTogether) {
  SnapshotCell<Record> cell(std::make_unique<Record>(0));
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  std::atomic<bool> in_order{true};
  std::thread reader([&] {
    int last = 0;
    while (!stop) {
      auto g = cell.load();
      if (g->value < last) in_order = false;
      last = g->value;
      ++seen;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int i = 0;
  while ((i < 2000 || seen < 1000) && std::chrono::steady_clock::now() < deadline)
    cell.store(std::make_unique<Record>(++i));
  stop = true;
  reader.join();
  EXPECT_EQ(cell.load()->value, i);
  EXPECT_GE(seen, 1000);
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace vt::snapshot
