// Page faults were a third of a start. An empty start touches some 130 pages
// of fresh heap (Tcl's allocator carves its small blocks out of 16 KiB
// pieces and links every block of a piece at once; interpreter creation,
// init.tcl and the mount fill them) and runs code scattered over the
// executable's 1.8 MB of text. Each first touch of a page is a fault, and on
// the virtual machines that run most of our users' programs, and our CI, a
// fault costs about 10 µs. Populating a range in one call costs under a
// microsecond a page, so both ranges are made ready at once: measured, 1.1 ms
// saved on the heap and 0.2 ms on the code, of an 8 ms start.
#include "main/start_memory.h"

#include <malloc.h>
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
// Below malloc's smallest threshold for serving a request by mmap.
constexpr size_t kLargestHeapRequest = 120 * 1024;
constexpr uintptr_t kPageMask = 4095;

void Populate(uintptr_t start, uintptr_t end, int advice) {
  start &= ~kPageMask;
  end = (end + kPageMask) & ~kPageMask;
  if (start < end) {
    madvise(reinterpret_cast<void*>(start), end - start, advice);
  }
}

void PrefaultCode() {
  Populate(reinterpret_cast<uintptr_t>(__executable_start),
           reinterpret_cast<uintptr_t>(etext), kPopulateRead);
}

void PrefaultHeap() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps its memory elsewhere.
  return;
#else
  // From now on malloc leaves this much free whenever it grows or trims the
  // top of its heap.
  if (mallopt(M_TOP_PAD, static_cast<int>(kStartHeapBytes)) != 1) return;
  // A block larger than the free top makes malloc grow the heap now; freed,
  // it joins the top again.
  size_t request = mallinfo2().keepcost + 4096;
  if (request > kLargestHeapRequest) request = kLargestHeapRequest;
  void* block = std::malloc(request);
  if (block == nullptr) return;
  uintptr_t freeTop = reinterpret_cast<uintptr_t>(block);
  std::free(block);
  uintptr_t heapEnd = reinterpret_cast<uintptr_t>(sbrk(0));
  // Only a heap that malloc grew with brk lies just below the break; an
  // allocator that took its memory elsewhere is left alone.
  if (heapEnd <= freeTop ||
      heapEnd - freeTop > kStartHeapBytes + 2 * request) {
    return;
  }
  Populate(freeTop + kPageMask, heapEnd, kPopulateWrite);
#endif
}

}  // namespace

void PrefaultStartMemory() {
  PrefaultCode();
  PrefaultHeap();
}

}  // namespace packshell
