// Page faults were a third of a start. An empty start touches some 130 pages
// of fresh heap (Tcl's allocator carves its small blocks out of 16 KiB
// pieces and links every block of a piece at once; interpreter creation,
// init.tcl and the mount fill them) and runs code scattered over the
// executable's 1.8 MB of text. Each first touch of a page is a fault, and on
// the virtual machines that run most of our users' programs, and our CI, a
// fault costs about 10 µs. Populating a range in one call costs under a
// microsecond a page, and the first touch of a populated page half a fault,
// so both ranges are made ready at once: measured, 1.1 ms saved on the heap
// and 0.2 ms on the code, of an 8 ms start.
#include "main/start_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

// Placed by the linker at the start of the executable and the end of its
// code.
extern "C" char __executable_start[], etext[];

namespace packshell {
namespace {

// Linux 5.14 and later; older kernels refuse the calls and the pages then
// fault one by one, as before.
#ifdef MADV_POPULATE_READ
constexpr int kPopulateRead = MADV_POPULATE_READ;
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateRead = 22;
constexpr int kPopulateWrite = 23;
#endif

// What an empty start and a wrapped hello-world use, with room to spare:
// pages populated and never touched cost little, touched ones a fault each.
constexpr size_t kStartHeapBytes = 768 * 1024;
// Pieces of it, each below malloc's smallest threshold for serving a request
// by mmap, so that all of them come from the heap.
constexpr size_t kPieceBytes = 120 * 1024;
constexpr int kPieces = kStartHeapBytes / kPieceBytes;
// Larger than any size malloc keeps a per-thread list of, so that it is cut
// from the top of the heap, just after the last piece.
constexpr size_t kFenceBytes = 4096;

// Never read; it keeps the fence reachable (for leak checkers too). Written
// once, before any other thread exists.
void* volatile heapFence = nullptr;

// The kernel's page size less one. It is 4 KiB on x86-64, but 4, 16 or
// 64 KiB on 64-bit ARM, and a range not aligned to it is refused whole.
uintptr_t PageMask() {
  static const uintptr_t mask =
      static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  return mask;
}

void Populate(uintptr_t start, uintptr_t end, int advice) {
  const uintptr_t pageMask = PageMask();
  start &= ~pageMask;
  end = (end + pageMask) & ~pageMask;
  if (start < end) {
    madvise(reinterpret_cast<void*>(start), end - start, advice);
  }
}

void PrefaultCode() {
  Populate(reinterpret_cast<uintptr_t>(__executable_start),
           reinterpret_cast<uintptr_t>(etext), kPopulateRead);
}

// The pieces are allocated one after another from the top of the heap and a
// small fence after them, then freed: they join into one free block that
// the fence keeps from the top, so malloc neither gives it back to the
// system nor changes any setting, and later requests are cut from it. The
// block is then populated. Allocating it so needs no malloc tuning:
// mallopt(M_TOP_PAD) would have done it too, but also fixed the threshold
// above which malloc maps large blocks afresh for each request.
void PrefaultHeap() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps its memory elsewhere.
  return;
#else
  void* pieces[kPieces];
  for (void*& piece : pieces) piece = std::malloc(kPieceBytes);
  void* fence = std::malloc(kFenceBytes);
  // Each block must closely follow the one before: where one came from
  // elsewhere (mapped on its own, or a free block inside the heap), the run
  // is not one block, and all is given back.
  auto follows = [](void* block, void* before) {
    uintptr_t here = reinterpret_cast<uintptr_t>(block);
    uintptr_t previous = reinterpret_cast<uintptr_t>(before);
    return block != nullptr && here > previous &&
           here - previous <= kPieceBytes + 64;
  };
  bool contiguous = pieces[0] != nullptr && follows(fence, pieces[kPieces - 1]);
  for (int i = 1; i < kPieces; ++i) {
    contiguous = contiguous && follows(pieces[i], pieces[i - 1]);
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(pieces[0]);
  uintptr_t end = reinterpret_cast<uintptr_t>(fence);
  for (void* piece : pieces) std::free(piece);
  if (!contiguous) {
    std::free(fence);
    return;
  }
  // The fence stays, held: freed, it would let the block join the top again.
  heapFence = fence;
  Populate(start + PageMask(), end & ~PageMask(), kPopulateWrite);
#endif
}

}  // namespace

void PrefaultStartMemory() {
  PrefaultCode();
  PrefaultHeap();
}

}  // namespace packshell
