// The table of SHA-1 contexts behind the sha1 command's descriptors: handing
// slots out and back, and finding the slot a descriptor names.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sha1/sha1_int.h"

namespace packshell::sha1 {

ContextTable::ContextTable(Reallocator reallocator)
    : reallocator(reallocator ? reallocator : std::realloc) {
  if (!Grow(1)) return;
  ctxtotalRead[0] = 0;
  ctxInUse[0] = true;
  SHA1Init(&sha1Contexts[0]);
}

ContextTable::~ContextTable() {
  std::free(sha1Contexts);
  std::free(ctxtotalRead);
  std::free(ctxInUse);
}

bool ContextTable::Grow(int count) {
  size_t n = static_cast<size_t>(count);
  void* grown = reallocator(sha1Contexts, n * sizeof *sha1Contexts);
  if (!grown) return false;
  sha1Contexts = static_cast<Sha1Context*>(grown);
  grown = reallocator(ctxtotalRead, n * sizeof *ctxtotalRead);
  if (!grown) return false;
  ctxtotalRead = static_cast<uint64_t*>(grown);
  grown = reallocator(ctxInUse, n * sizeof *ctxInUse);
  if (!grown) return false;
  ctxInUse = static_cast<bool*>(grown);
  numcontexts = count;
  return true;
}

int ContextTable::Acquire() {
  if (numcontexts == 0) return -1;
  int slot = 1;
  while (slot < numcontexts && ctxInUse[slot]) ++slot;
  if (slot == numcontexts && !Grow(numcontexts + 1)) return -1;
  ctxtotalRead[slot] = 0;
  ctxInUse[slot] = true;
  SHA1Init(&sha1Contexts[slot]);
  return slot;
}

void ContextTable::Release(int slot) {
  if (slot > 0 && slot < numcontexts) ctxInUse[slot] = false;
}

int ContextTable::Lookup(const char* descriptor) const {
  if (std::strncmp(descriptor, "sha1", 4) != 0) return -1;
  const char* p = descriptor + 4;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
  // Digits past the table's size cannot name a slot; stop counting there
  // rather than overflow.
  long number = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    if (number <= numcontexts) number = number * 10 + (*p - '0');
  }
  if (negative && number != 0) return -1;
  if (number >= numcontexts || !ctxInUse[number]) return -1;
  return static_cast<int>(number);
}

ContextTable& ProcessTable() {
  // Never destroyed: descriptors may be used until the very end, by exit
  // handlers included.
  static ContextTable* const table = new ContextTable;
  return *table;
}

}  // namespace packshell::sha1
