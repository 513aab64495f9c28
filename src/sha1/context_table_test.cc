// Tests of the context table: slots handed out lowest first and reused,
// descriptors parsed, 64-bit counts, and growth that fails for want of
// memory.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sha1/sha1_int.h"

namespace packshell::sha1 {
namespace {

TEST(ContextTableTest, SlotsAreHandedOutFromOneAndTheLowestFreeIsReused) {
  ContextTable table;
  EXPECT_EQ(table.size(), 1);
  EXPECT_EQ(table.Acquire(), 1);
  EXPECT_EQ(table.Acquire(), 2);
  EXPECT_EQ(table.Acquire(), 3);
  table.Release(2);
  table.Release(1);
  EXPECT_EQ(table.Acquire(), 1);
  EXPECT_EQ(table.Acquire(), 2);
  EXPECT_EQ(table.Acquire(), 4);
  EXPECT_EQ(table.size(), 5);
}

TEST(ContextTableTest, SlotZeroIsNeverReleased) {
  ContextTable table;
  table.Release(0);
  EXPECT_EQ(table.Lookup("sha10"), 0);
}

TEST(ContextTableTest, DescriptorsNameSlotsInUseOnly) {
  ContextTable table;
  for (int i = 0; i < 12; ++i) table.Acquire();  // slots 1 to 12
  table.Release(5);
  struct Case {
    const char* descriptor;
    int slot;
  } const cases[] = {
      {"sha10", 0},   {"sha11", 1},     {"sha112", 12},
      {"sha1 3", 3},  {"sha1\t+4", 4},  {"sha1-0", 0},
      {"sha17x", 7},  {"sha111.5", 11}, {"sha105", -1},  // slot 5, released
      {"sha15", -1},  {"sha113", -1},   {"sha1-1", -1},
      {"sha1", -1},   {"sha1x", -1},    {"sha1+", -1},
      {"SHA11", -1},  {"sha", -1},      {"", -1},
      {" sha11", -1}, {"md51", -1},     {"sha199999999999999999999999", -1},
  };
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
  // Making the table takes three allocations; each -init that grows it three
  // more. Fail each of the three of the second growth in turn.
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
