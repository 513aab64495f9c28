// The table of SHA-1 contexts behind the sha1 command's descriptors: handing
// slots out and back, finding the slot a descriptor names, and lending a
// slot's context to one call at a time.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sha1/sha1_int.h"

namespace packshell::sha1 {

ContextTable::ContextTable(Reallocator reallocator)
    : reallocator(reallocator ? reallocator : std::realloc) {
  if (!Reserve(1)) return;
  nextFree[0] = kNoSlot;
  numcontexts = 1;
  usable_ = true;
}

ContextTable::~ContextTable() {
  std::free(sha1Contexts);
  std::free(ctxtotalRead);
  std::free(nextFree);
}

bool ContextTable::Reserve(int count) {
  size_t n = static_cast<size_t>(count);
  void* grown = reallocator(sha1Contexts, n * sizeof *sha1Contexts);
  if (!grown) return false;
  sha1Contexts = static_cast<Sha1Context*>(grown);
  grown = reallocator(ctxtotalRead, n * sizeof *ctxtotalRead);
  if (!grown) return false;
  ctxtotalRead = static_cast<uint64_t*>(grown);
  grown = reallocator(nextFree, n * sizeof *nextFree);
  if (!grown) return false;
  nextFree = static_cast<int*>(grown);
  capacity = count;
  return true;
}

int ContextTable::Acquire() {
  std::lock_guard<std::mutex> hold(mutex);
  if (numcontexts == 0) return -1;
  int slot = freeHead;
  if (slot != kNoSlot) {
    freeHead = nextFree[slot];
  } else {
    // Doubling keeps growth linear over any number of -init calls; a slot
    // number must stay an int.
    if (numcontexts == INT_MAX) return -1;
    if (numcontexts == capacity &&
        !Reserve(capacity <= INT_MAX / 2 ? capacity * 2 : INT_MAX)) {
      return -1;
    }
    slot = numcontexts++;
  }
  nextFree[slot] = kInUse;
  ctxtotalRead[slot] = 0;
  SHA1Init(&sha1Contexts[slot]);
  return slot;
}

void ContextTable::Release(int slot) {
  std::lock_guard<std::mutex> hold(mutex);
  if (!InUseLocked(slot)) return;
  nextFree[slot] = freeHead;
  freeHead = slot;
}

int ContextTable::Lookup(const char* descriptor) const {
  std::lock_guard<std::mutex> hold(mutex);
  return LookupLocked(descriptor);
}

int ContextTable::LookupLocked(const char* descriptor) const {
  if (std::strncmp(descriptor, "sha1", 4) != 0) return -1;
  const char* p = descriptor + 4;
  // Acquire never hands out 0, so no descriptor starts with a zero digit.
  if (*p < '1' || *p > '9') return -1;
  // Digits past the table's size cannot name a slot; stop counting there
  // rather than overflow.
  long number = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (number <= numcontexts) number = number * 10 + (*p - '0');
  }
  if (*p != '\0' || number >= numcontexts) return -1;
  return InUseLocked(static_cast<int>(number)) ? static_cast<int>(number) : -1;
}

ContextTable::Checked ContextTable::Checkout(const char* descriptor, int* slot,
                                             Sha1Context* context,
                                             uint64_t* totalRead) {
  std::lock_guard<std::mutex> hold(mutex);
  *slot = LookupLocked(descriptor);
  if (*slot < 0) return Checked::kInvalid;
  if (nextFree[*slot] == kBusy) return Checked::kBusy;
  nextFree[*slot] = kBusy;
  *context = sha1Contexts[*slot];
  *totalRead = ctxtotalRead[*slot];
  return Checked::kOk;
}

void ContextTable::Checkin(int slot, const Sha1Context& context,
                           uint64_t totalRead) {
  std::lock_guard<std::mutex> hold(mutex);
  if (slot <= 0 || slot >= numcontexts || nextFree[slot] != kBusy) return;
  nextFree[slot] = kInUse;
  sha1Contexts[slot] = context;
  ctxtotalRead[slot] = totalRead;
}

int ContextTable::size() const {
  std::lock_guard<std::mutex> hold(mutex);
  return numcontexts;
}

bool ContextTable::InUse(int slot) const {
  std::lock_guard<std::mutex> hold(mutex);
  return InUseLocked(slot);
}

bool ContextTable::Busy(int slot) const {
  std::lock_guard<std::mutex> hold(mutex);
  return InUseLocked(slot) && nextFree[slot] == kBusy;
}

ContextTable& ProcessTable() {
  // Never destroyed: descriptors may be used until the very end, by exit
  // handlers included. The first use, from whichever thread, makes it once.
  static ContextTable* const table = new ContextTable;
  return *table;
}

}  // namespace packshell::sha1
