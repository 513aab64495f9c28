// The sha1 unit's entry points for the rest of the runtime: the sha1
// command, and the SHA-1 functions for code that digests bytes it already
// holds (the archive writers digest each file in the pass that stores it).
#pragma once

#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Creates the command "sha1" in `interp`. The table of descriptors behind it
// is made at the first call in the process and shared by every interpreter;
// later calls only create the command. Returns TCL_OK.
int Sha1_Init(Tcl_Interp* interp);

namespace packshell::sha1 {

// State of one digest in progress.
struct Sha1Context {
  uint32_t state[5];   // chaining values H0..H4
  uint64_t byteCount;  // message length so far, in bytes
  uint8_t buffer[64];  // the current partial block: byteCount % 64 bytes
};

// The standard's initial chaining values and a count of 0; `buffer` is not
// touched.
void SHA1Init(Sha1Context* context);

// Adds `length` bytes. Whole blocks are compressed straight from `data`,
// which is only read; the rest waits in the context's buffer.
void SHA1Update(Sha1Context* context, const void* data, size_t length);

// Pads the message, writes the 20-byte digest and sets the whole context to
// zero.
void SHA1Final(Sha1Context* context, uint8_t digest[20]);

// The digest as one 160-bit number, most significant bit first, zero bits in
// front up to a multiple of `log2base` (1 to 6), written `log2base` bits per
// character: 4 gives the 40 lower-case hex digits.
std::string DigestText(const uint8_t digest[20], int log2base);

}  // namespace packshell::sha1
