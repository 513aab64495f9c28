// Records and functions shared by the files of the sha1 unit: the SHA-1
// functions, the process-wide table of contexts behind the descriptors, the
// digest text, and the bytes a Tcl value is digested as. Nothing here needs
// an interpreter except the last part, so the rest is tested on its own.
#pragma once

#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "sha1/sha1.h"

namespace packshell::sha1 {

// ---------------------------------------------------------------------------
// The SHA-1 functions (FIPS 180-1), below the context and the functions
// that sha1/sha1.h declares for the rest of the runtime.

// The compression function on one 64-byte block.
void SHA1Transform(uint32_t state[5], const uint8_t block[64]);

// A compression function over `blockCount` consecutive 64-byte blocks.
using CompressFn = void (*)(uint32_t state[5], const uint8_t* blocks,
                            size_t blockCount);

// The portable version, for every processor.
void CompressPortable(uint32_t state[5], const uint8_t* blocks,
                      size_t blockCount);
// The version on x86's SHA extensions. Call it only when CpuHasShaNi().
void CompressShaNi(uint32_t state[5], const uint8_t* blocks, size_t blockCount);
// Whether this processor has the SHA extensions and the SSSE3 and SSE4.1
// instructions that CompressShaNi also uses; asked of cpuid.
bool CpuHasShaNi();
// The compression function that SHA1Update uses, chosen once per process
// (at the first call, from any thread) and only read after; tests assign it
// to run the SHA-1 functions on each version, while no other thread digests.
CompressFn& ActiveCompress();

// ---------------------------------------------------------------------------
// Digest text.

// The alphabet of digest digits: a digit of value v is itoa64f[v]
// (DigestText, in sha1/sha1.h, writes with it).
extern const char itoa64f[];

// ---------------------------------------------------------------------------
// Context table.

// The contexts behind descriptors. Slots 1 and up are descriptors named
// "sha1%d"; slot 0 is reserved so that a descriptor's number is its slot, and
// is never handed out. The process has one table (ProcessTable), shared by
// every interpreter of every thread; tests make their own.
//
// Lock discipline: every member function takes `mutex` for its whole run
// and calls out to nothing while it holds it (no Tcl, no script, no
// allocation but the reallocator's), so the lock is never taken twice and
// never held across a channel read. Nothing outside the table sees its
// arrays: contexts go in and out by copy, slots are addressed by number,
// since growing the table moves the arrays.
//
// A descriptor's digest is worked on outside the lock, so that a long
// channel read holds no one up: Checkout marks the slot busy and hands out
// a copy of its context, Checkin writes the copy back and clears the mark.
// While a slot is busy, a second Checkout of it (another thread, or a
// script that the first call's channel read ran) fails with kBusy, and
// updates can neither race nor be lost.
//
// Free slots form a list threaded through `nextFree`, so that handing a slot
// out and back costs the same however many are held: a scan for the lowest
// free slot made 100,000 held descriptors quadratic.
class ContextTable {
 public:
  // Grows an array as realloc does: nullptr on failure, the block unchanged.
  using Reallocator = void* (*)(void* block, size_t size);

  enum class Checked {
    kOk,       // the slot is now busy, and its state copied out
    kInvalid,  // the descriptor names no slot in use
    kBusy,     // the slot is checked out already
  };

  // A table of slot 0 alone. `reallocator` serves every allocation, so tests
  // can make one fail; the table is unusable (size 0) if the first one fails.
  explicit ContextTable(Reallocator reallocator = nullptr);
  ~ContextTable();
  ContextTable(const ContextTable&) = delete;
  ContextTable& operator=(const ContextTable&) = delete;

  // Hands out the slot released last, else a new one at the end; the slot's
  // count is 0 and its context initialised. Returns the slot number, or -1
  // when the table could not grow; the table is then as it was.
  int Acquire();
  // Marks slot `slot` free again, busy or not; a slot not in use (slot 0
  // included) is left alone.
  void Release(int slot);
  // The slot that `descriptor` names, or -1 when it names none in use. Only
  // the form Acquire's caller writes is taken: "sha1" and the slot's number
  // in decimal, with no sign, white space, leading zero or anything after.
  // The answer may be stale as soon as it is given; Checkout is the way to
  // work on a slot.
  int Lookup(const char* descriptor) const;

  // Finds the slot `descriptor` names as Lookup does and, when it is in use
  // and not busy, marks it busy and copies its context to `*context` and
  // the bytes it was given through -update so far to `*totalRead`. `*slot`
  // is the slot's number for kOk and kBusy, -1 for kInvalid.
  Checked Checkout(const char* descriptor, int* slot, Sha1Context* context,
                   uint64_t* totalRead);
  // Ends a Checkout that returned kOk: stores `context` and `totalRead` in
  // the slot and makes it available again. A slot released meanwhile, or
  // not busy, is left alone.
  void Checkin(int slot, const Sha1Context& context, uint64_t totalRead);

  // Whether the first allocation succeeded; fixed when the table is made,
  // so that it is read without the lock.
  bool usable() const { return usable_; }
  // Slots ever handed out, plus slot 0; 0 when the table is unusable.
  int size() const;
  bool InUse(int slot) const;
  bool Busy(int slot) const;

 private:
  static constexpr int kInUse = -2;   // nextFree of a slot handed out
  static constexpr int kBusy = -3;    // nextFree of a slot checked out
  static constexpr int kNoSlot = -1;  // the end of the free list

  // Makes room for `count` slots in every array; on failure the arrays that
  // did grow keep their larger blocks, but `capacity` stays. Under `mutex`.
  bool Reserve(int count);
  // Under `mutex`.
  int LookupLocked(const char* descriptor) const;
  bool InUseLocked(int slot) const {
    return slot > 0 && slot < numcontexts &&
           (nextFree[slot] == kInUse || nextFree[slot] == kBusy);
  }

  Reallocator reallocator;
  bool usable_ = false;
  // Guards everything below.
  mutable std::mutex mutex;
  int numcontexts = 0;     // slots ever handed out, slot 0 included
  int capacity = 0;        // slots the arrays have room for
  int freeHead = kNoSlot;  // the slot released last
  Sha1Context* sha1Contexts = nullptr;  // one context per slot
  // Per slot: the bytes added through -update since it was handed out.
  uint64_t* ctxtotalRead = nullptr;
  // Per slot: kInUse, kBusy, or for a free slot the one released before it
  // (kNoSlot for the first). Slot 0 holds kNoSlot and is on no list.
  int* nextFree = nullptr;
};

// The table every interpreter of every thread of the process shares, made
// at its first use (from any thread) and kept until the process ends.
ContextTable& ProcessTable();

// ---------------------------------------------------------------------------
// Bytes of a Tcl value.

// Feeds `context` the bytes that `-string` digests for the text `utf` of
// `length` bytes in Tcl's internal UTF-8: its standard UTF-8 encoding, which
// differs from the internal form only where Tcl writes a NUL as C0 80 and a
// character beyond U+FFFF as two 3-byte surrogates. Returns the bytes fed.
uint64_t UpdateWithStandardUtf8(Sha1Context* context, const char* utf,
                                size_t length);

// Feeds `context` what `-string` digests for `value`: the bytes of a pure
// byte array, else the standard UTF-8 encoding of its string. Returns the
// bytes fed.
uint64_t UpdateWithValue(Sha1Context* context, Tcl_Obj* value);

}  // namespace packshell::sha1
