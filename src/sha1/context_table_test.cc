// Tests of the context table: slots handed out from one and reused last
// released first, descriptors taken only as -init writes them, 64-bit counts,
// and growth that fails for want of memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

TEST(ContextTableTest, ACountPast2GiBLeavesTheSlotInUse) {
  ContextTable table;
  int slot = table.Acquire();
  table.TotalRead(slot) += 0x7FFFFFFFu;
  table.TotalRead(slot) += 0x90000000u;
  EXPECT_EQ(table.Lookup("sha11"), slot);
  EXPECT_EQ(table.TotalRead(slot), 0x7FFFFFFFull + 0x90000000ull);
  EXPECT_EQ(table.Acquire(), 2);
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
    table.Context(1).state[0] = 12345;
    table.TotalRead(1) = 99;
    failAt = allocations + which;
    EXPECT_EQ(table.Acquire(), -1) << which;
    EXPECT_EQ(table.size(), 2) << which;
    EXPECT_EQ(table.Lookup("sha12"), -1) << which;
    EXPECT_EQ(table.Lookup("sha11"), 1) << which;
    EXPECT_EQ(table.Context(1).state[0], 12345u) << which;
    EXPECT_EQ(table.TotalRead(1), 99u) << which;
    // With memory again the next -init succeeds.
    EXPECT_EQ(table.Acquire(), 2) << which;
    EXPECT_EQ(table.Context(1).state[0], 12345u) << which;
  }
}

TEST(ContextTableTest, ATableWhoseFirstAllocationFailedHandsOutNothing) {
  allocations = 0;
  failAt = 1;
  ContextTable table(FailingRealloc);
  EXPECT_EQ(table.size(), 0);
  EXPECT_EQ(table.Acquire(), -1);
  EXPECT_EQ(table.Lookup("sha10"), -1);
}

}  // namespace
}  // namespace packshell::sha1
