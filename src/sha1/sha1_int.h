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

// The contexts behind descriptors. Slot 0 serves the calls without a
// descriptor and is never handed out; slots 1 and up are descriptors named
// "sha1%d". The process has one table (ProcessTable), shared by every
// interpreter; tests make their own.
//
// Slots are addressed by number, never by pointer: growing the table may move
// the arrays, and a channel read can run scripts that grow it.
class ContextTable {
 public:
  // Grows an array as realloc does: nullptr on failure, the block unchanged.
  using Reallocator = void* (*)(void* block, size_t size);

  // A table of slot 0 alone. `reallocator` serves every allocation, so tests
  // can make one fail; the table is unusable (numcontexts 0) if the first
  // one fails.
  explicit ContextTable(Reallocator reallocator = nullptr);
  ~ContextTable();
  ContextTable(const ContextTable&) = delete;
  ContextTable& operator=(const ContextTable&) = delete;

  // Hands out the lowest free slot from 1 up, or a new one at the end; the
  // slot's count is 0 and its context initialised. Returns the slot number,
  // or -1 when the table could not grow; the table is then as it was.
  int Acquire();
  // Marks slot `slot` (1 and up) free again.
  void Release(int slot);
  // The slot that `descriptor` names, or -1 when it names none in use. The
  // form is "sha1" and a decimal number, which may be preceded by white space
  // and carry a sign; anything after the number is ignored.
  int Lookup(const char* descriptor) const;

  int size() const { return numcontexts; }
  bool InUse(int slot) const {
    return slot >= 0 && slot < numcontexts && ctxInUse[slot];
  }
  Sha1Context& Context(int slot) { return sha1Contexts[slot]; }
  uint64_t& TotalRead(int slot) { return ctxtotalRead[slot]; }

 private:
  // Grows every array to `count` slots; on failure the arrays that did grow
  // keep their larger blocks, but numcontexts stays.
  bool Grow(int count);

  Reallocator reallocator;
  int numcontexts = 0;                  // slots, slot 0 included
  Sha1Context* sha1Contexts = nullptr;  // one context per slot
  // Per slot: the bytes added through -update since it was handed out. Its
  // own mark says whether the slot is in use, so no count means "free".
  uint64_t* ctxtotalRead = nullptr;
  bool* ctxInUse = nullptr;  // slot 0 is always in use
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
