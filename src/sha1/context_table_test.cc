// Tests of the context table: slots handed out from one and reused last
// released first, descriptors taken only as -init writes them, 64-bit counts,
// growth that fails for want of memory, and threads that use the table at
// once (run these under ThreadSanitizer too).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sha1/sha1_int.h"

namespace packshell::sha1 {
namespace {

TEST(ContextTableTest, SlotsAreHandedOutFromOneAndTheLastReleasedFirst) {
  ContextTable table;
  EXPECT_EQ(table.size(), 1);
  for (int slot = 1; slot <= 4; ++slot) EXPECT_EQ(table.Acquire(), slot);
  table.Release(1);
  table.Release(3);
  table.Release(2);
  EXPECT_EQ(table.Acquire(), 2);
  EXPECT_EQ(table.Acquire(), 3);
  EXPECT_EQ(table.Acquire(), 1);
  EXPECT_EQ(table.Acquire(), 5);
  EXPECT_EQ(table.size(), 6);
}

TEST(ContextTableTest, ASlotReleasedTwiceIsHandedOutOnce) {
  ContextTable table;
  table.Acquire();
  table.Acquire();
  table.Release(2);
  table.Release(2);
  table.Release(7);  // never handed out
  EXPECT_EQ(table.Acquire(), 2);
  EXPECT_EQ(table.Acquire(), 3);
  EXPECT_EQ(table.Acquire(), 4);
}

TEST(ContextTableTest, SlotZeroIsNeverADescriptor) {
  ContextTable table;
  table.Release(0);
  EXPECT_EQ(table.Lookup("sha10"), -1);
  EXPECT_FALSE(table.InUse(0));
  EXPECT_EQ(table.Acquire(), 1);
}

TEST(ContextTableTest, AHundredThousandSlotsAreHandedOutAndBackInOrder) {
  const int kCount = 100000;
  ContextTable table;
  for (int slot = 1; slot <= kCount; ++slot) ASSERT_EQ(table.Acquire(), slot);
  for (int slot = 1; slot <= kCount; ++slot) table.Release(slot);
  for (int slot = kCount; slot >= 1; --slot) ASSERT_EQ(table.Acquire(), slot);
  EXPECT_EQ(table.Acquire(), kCount + 1);
  EXPECT_EQ(table.Lookup("sha1100000"), kCount);
}

TEST(ContextTableTest, DescriptorsAreTakenOnlyAsWrittenAndInUse) {
  ContextTable table;
  for (int i = 0; i < 12; ++i) table.Acquire();  // slots 1 to 12
  table.Release(5);
  // Slot 5 released, 13 never handed out, 0 never a descriptor.
  // clang-format off
  struct Case {
    const char* descriptor;
    int slot;
  } const cases[] = {
      {"sha11", 1},     {"sha112", 12},   {"sha110", 10},
      {"sha15", -1},    {"sha113", -1},   {"sha10", -1},
      {"sha1-0", -1},   {"sha1+0", -1},   {"sha1 +0", -1},
      {"sha1 3", -1},   {"sha1\t+4", -1}, {"sha1+4", -1},
      {"sha104", -1},   {"sha1004", -1},  {"sha14 ", -1},
      {"sha17x", -1},   {"sha111.5", -1}, {"sha1-1", -1},
      {"sha1", -1},     {"sha1x", -1},    {"sha1+", -1},
      {"SHA11", -1},    {"sha", -1},      {"", -1},
      {" sha11", -1},   {"md51", -1},     {"sha199999999999999999999999", -1},
      {"sha14294967297", -1}, {"sha1\n12", -1}, {"sha112\n", -1},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(table.Lookup(c.descriptor), c.slot) << c.descriptor;
  }
}

// The count a descriptor holds, read through a checkout that is then ended.
uint64_t CountOf(ContextTable* table, const char* descriptor) {
  int slot;
  Sha1Context context;
  uint64_t total = 0;
  EXPECT_EQ(table->Checkout(descriptor, &slot, &context, &total),
            ContextTable::Checked::kOk);
  table->Checkin(slot, context, total);
  return total;
}

TEST(ContextTableTest, ACountPast2GiBLeavesTheSlotInUse) {
  ContextTable table;
  int slot = table.Acquire();
  for (uint64_t add : {0x7FFFFFFFull, 0x90000000ull}) {
    int out;
    Sha1Context context;
    uint64_t total;
    ASSERT_EQ(table.Checkout("sha11", &out, &context, &total),
              ContextTable::Checked::kOk);
    table.Checkin(out, context, total + add);
  }
  EXPECT_EQ(table.Lookup("sha11"), slot);
  EXPECT_EQ(CountOf(&table, "sha11"), 0x7FFFFFFFull + 0x90000000ull);
  EXPECT_EQ(table.Acquire(), 2);
}

TEST(ContextTableTest, ACheckedOutSlotIsRefusedUntilCheckedIn) {
  ContextTable table;
  table.Acquire();
  int slot;
  Sha1Context context;
  uint64_t total;
  ASSERT_EQ(table.Checkout("sha11", &slot, &context, &total),
            ContextTable::Checked::kOk);
  EXPECT_EQ(slot, 1);
  EXPECT_TRUE(table.Busy(1));
  EXPECT_TRUE(table.InUse(1));
  EXPECT_EQ(table.Lookup("sha11"), 1);
  int again = 0;
  Sha1Context other;
  EXPECT_EQ(table.Checkout("sha11", &again, &other, &total),
            ContextTable::Checked::kBusy);
  EXPECT_EQ(again, 1);
  EXPECT_EQ(table.Checkout("sha12", &again, &other, &total),
            ContextTable::Checked::kInvalid);
  EXPECT_EQ(again, -1);
  // Only a busy slot takes a checkin: a second one changes nothing.
  context.state[0] = 777;
  table.Checkin(1, context, 5);
  EXPECT_FALSE(table.Busy(1));
  context.state[0] = 888;
  table.Checkin(1, context, 6);
  ASSERT_EQ(table.Checkout("sha11", &slot, &other, &total),
            ContextTable::Checked::kOk);
  EXPECT_EQ(other.state[0], 777u);
  EXPECT_EQ(total, 5u);
  // Releasing the busy slot (as -final does) frees it for the next -init.
  table.Release(1);
  EXPECT_FALSE(table.InUse(1));
  EXPECT_EQ(table.Checkout("sha11", &slot, &other, &total),
            ContextTable::Checked::kInvalid);
  EXPECT_EQ(table.Acquire(), 1);
  EXPECT_FALSE(table.Busy(1));
}

// Fails the allocation whose number (from 1) is `failAt`; counts every call.
int allocations = 0;
int failAt = 0;
void* FailingRealloc(void* block, size_t size) {
  if (++allocations == failAt) return nullptr;
  return std::realloc(block, size);
}

TEST(ContextTableTest, FailedGrowthLeavesTheTableAsItWasAndUsable) {
  // Making the table takes three allocations; each growth three more, and
  // the second -init grows it. Fail each of the three of that growth in turn.
  for (int which = 1; which <= 3; ++which) {
    allocations = 0;
    failAt = 0;
    ContextTable table(FailingRealloc);
    ASSERT_EQ(table.Acquire(), 1);
    int slot;
    Sha1Context context;
    uint64_t total;
    ASSERT_EQ(table.Checkout("sha11", &slot, &context, &total),
              ContextTable::Checked::kOk);
    context.state[0] = 12345;
    table.Checkin(slot, context, 99);
    failAt = allocations + which;
    EXPECT_EQ(table.Acquire(), -1) << which;
    EXPECT_EQ(table.size(), 2) << which;
    EXPECT_EQ(table.Lookup("sha12"), -1) << which;
    EXPECT_EQ(table.Lookup("sha11"), 1) << which;
    ASSERT_EQ(table.Checkout("sha11", &slot, &context, &total),
              ContextTable::Checked::kOk);
    EXPECT_EQ(context.state[0], 12345u) << which;
    EXPECT_EQ(total, 99u) << which;
    table.Checkin(slot, context, total);
    // With memory again the next -init succeeds.
    EXPECT_EQ(table.Acquire(), 2) << which;
    EXPECT_EQ(CountOf(&table, "sha11"), 99u) << which;
  }
}

TEST(ContextTableTest, ATableWhoseFirstAllocationFailedHandsOutNothing) {
  allocations = 0;
  failAt = 1;
  ContextTable table(FailingRealloc);
  EXPECT_EQ(table.size(), 0);
  EXPECT_FALSE(table.usable());
  EXPECT_EQ(table.Acquire(), -1);
  EXPECT_EQ(table.Lookup("sha10"), -1);
}

// ---------------------------------------------------------------------------
// Threads. The table is shared by every thread of the process; these run
// the table's own calls from several std::threads at once, as the sha1
// command does from several Tcl threads.

std::string Hex(const uint8_t digest[20]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

std::string Finish(Sha1Context* context) {
  uint8_t digest[20];
  SHA1Final(context, digest);
  return Hex(digest);
}

std::string Oracle(const std::string& message) {
  uint8_t digest[20];
  SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       digest);
  return Hex(digest);
}

TEST(ContextTableTest, ThreadsWithDescriptorsOfTheirOwnGetTheirOwnDigests) {
  // Every thread holds a descriptor it updates piece by piece while it also
  // takes and gives back others, so the arrays grow (and move) under the
  // other threads' checkouts.
  constexpr int kThreads = 4;
  constexpr int kPieces = 400;
  ContextTable table;
  std::vector<std::string> digests(kThreads), messages(kThreads);
  std::vector<uint64_t> totals(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int mine = table.Acquire();
      std::string name = "sha1" + std::to_string(mine);
      std::vector<int> held;
      for (int i = 0; i < kPieces; ++i) {
        std::string piece(static_cast<size_t>(1 + (i * 7 + t) % 97),
                          static_cast<char>('a' + t));
        piece += std::to_string(i);
        messages[t] += piece;
        int slot;
        Sha1Context context;
        uint64_t total;
        if (table.Checkout(name.c_str(), &slot, &context, &total) !=
            ContextTable::Checked::kOk) {
          return;
        }
        SHA1Update(&context, piece.data(), piece.size());
        table.Checkin(slot, context, total + piece.size());
        held.push_back(table.Acquire());
        if (i % 3 == 0) {
          table.Release(held.front());
          held.erase(held.begin());
        }
      }
      int slot;
      Sha1Context context;
      if (table.Checkout(name.c_str(), &slot, &context, &totals[t]) ==
          ContextTable::Checked::kOk) {
        table.Release(slot);
        digests[t] = Finish(&context);
      }
      for (int other : held) table.Release(other);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(digests[t], Oracle(messages[t])) << t;
    EXPECT_EQ(totals[t], messages[t].size()) << t;
  }
  // Every slot went back: the free list holds them all and no more.
  int size = table.size();
  for (int slot = 1; slot < size; ++slot) EXPECT_FALSE(table.InUse(slot));
}

TEST(ContextTableTest, ThreadsSharingOneDescriptorAreRefusedNotRaced) {
  // Several threads update one descriptor by one byte, retrying when it is
  // busy. Each update that was let through counts; none is lost, none
  // corrupts another.
  constexpr int kThreads = 4;
  constexpr int kUpdates = 2000;
  ContextTable table;
  ASSERT_EQ(table.Acquire(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int done = 0; done < kUpdates;) {
        int slot;
        Sha1Context context;
        uint64_t total;
        auto checked = table.Checkout("sha11", &slot, &context, &total);
        if (checked == ContextTable::Checked::kBusy) {
          std::this_thread::yield();
          continue;
        }
        if (checked != ContextTable::Checked::kOk) return;
        SHA1Update(&context, "a", 1);
        table.Checkin(slot, context, total + 1);
        ++done;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int slot;
  Sha1Context context;
  uint64_t total = 0;
  ASSERT_EQ(table.Checkout("sha11", &slot, &context, &total),
            ContextTable::Checked::kOk);
  EXPECT_EQ(total, uint64_t{kThreads * kUpdates});
  EXPECT_EQ(Finish(&context), Oracle(std::string(kThreads * kUpdates, 'a')));
}

}  // namespace
}  // namespace packshell::sha1
