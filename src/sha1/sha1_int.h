// Records and functions shared by the files of the sha1 unit: the SHA-1
// functions, the process-wide table of contexts behind the descriptors, the
// digest text, and the bytes a Tcl value is digested as. Nothing here needs
// an interpreter except the last part, so the rest is tested on its own.
#pragma once

#include <tcl.h>

#include <cstddef>
#include <cstdint>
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
// The compression function that SHA1Update uses, chosen once per process;
// tests assign it to run the SHA-1 functions on each version.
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
// every interpreter; tests make their own.
//
// Slots are addressed by number, never by pointer: growing the table may move
// the arrays, and a channel read can run scripts that grow it.
//
// Free slots form a list threaded through `nextFree`, so that handing a slot
// out and back costs the same however many are held: a scan for the lowest
// free slot made 100,000 held descriptors quadratic. The table holds no lock;
// every member function runs to its end without calling out.
class ContextTable {
 public:
  // Grows an array as realloc does: nullptr on failure, the block unchanged.
  using Reallocator = void* (*)(void* block, size_t size);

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
  // Marks slot `slot` free again; a slot not in use (slot 0 included) is
  // left alone.
  void Release(int slot);
  // The slot that `descriptor` names, or -1 when it names none in use. Only
  // the form Acquire's caller writes is taken: "sha1" and the slot's number
  // in decimal, with no sign, white space, leading zero or anything after.
  int Lookup(const char* descriptor) const;

  // Slots ever handed out, plus slot 0; 0 when the table is unusable.
  int size() const { return numcontexts; }
  bool InUse(int slot) const {
    return slot > 0 && slot < numcontexts && nextFree[slot] == kInUse;
  }
  Sha1Context& Context(int slot) { return sha1Contexts[slot]; }
  uint64_t& TotalRead(int slot) { return ctxtotalRead[slot]; }

 private:
  static constexpr int kInUse = -2;   // nextFree of a slot handed out
  static constexpr int kNoSlot = -1;  // the end of the free list

  // Makes room for `count` slots in every array; on failure the arrays that
  // did grow keep their larger blocks, but `capacity` stays.
  bool Reserve(int count);

  Reallocator reallocator;
  int numcontexts = 0;     // slots ever handed out, slot 0 included
  int capacity = 0;        // slots the arrays have room for
  int freeHead = kNoSlot;  // the slot released last
  Sha1Context* sha1Contexts = nullptr;  // one context per slot
  // Per slot: the bytes added through -update since it was handed out.
  uint64_t* ctxtotalRead = nullptr;
  // Per slot: kInUse, or for a free slot the one released before it
  // (kNoSlot for the first). Slot 0 holds kNoSlot and is on no list.
  int* nextFree = nullptr;
};

// The table every interpreter of the process shares, made at its first use
// and kept until the process ends.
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
