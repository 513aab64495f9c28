// The CRAP member writers' workspace: the buffers, deflate stream and
// whole-buffer compressor that a thread keeps from one member to the next,
// and the lease that lends them to one call at a time.
//
// Threads: each thread has its own kept workspace (thread_local), so calls
// in several threads never share one and take no lock; the buffers come
// from Tcl's allocator and go back through a Tcl thread-exit handler of
// the thread that made them. A call made while the thread's workspace is
// lent (a script run by a channel read that writes another member) gets a
// workspace of its own for the call.
#include <libdeflate.h>

#include "miniarc/member_writer.h"

namespace miniarc {
namespace {

// Buffers up to this size stay for the next call; larger ones go back.
constexpr size_t kKeptBufferBytes = 1 << 20;

bool Grow(packshell::MemPtr<char>* buffer, size_t* capacity, size_t size) {
  if (size <= *capacity) return true;
  buffer->reset();
  *capacity = 0;
  buffer->reset(static_cast<char*>(packshell::MemAttemptAlloc(size)));
  if (!*buffer) return false;
  *capacity = size;
  return true;
}

struct Kept {
  Workspace workspace;
  bool busy = false;
  bool releaseRegistered = false;
};
thread_local Kept kept;

void ReleaseKept(ClientData) {
  kept.workspace.Release();
  kept.releaseRegistered = false;
}

}  // namespace

bool Workspace::Reserve(size_t inputSize, size_t outputSize) {
  return Grow(&input_, &inputCapacity_, inputSize) &&
         Grow(&output_, &outputCapacity_, outputSize);
}

void Workspace::Release() {
  EndStream();
  if (compressor_) libdeflate_free_compressor(compressor_);
  compressor_ = nullptr;
  input_.reset();
  inputCapacity_ = 0;
  output_.reset();
  outputCapacity_ = 0;
}

void Workspace::TrimBuffers() {
  if (inputCapacity_ > kKeptBufferBytes) {
    input_.reset();
    inputCapacity_ = 0;
  }
  if (outputCapacity_ > kKeptBufferBytes) {
    output_.reset();
    outputCapacity_ = 0;
  }
}

int Workspace::BeginStream(int level) {
  if (streamReady_ && streamLevel_ == level) return deflateReset(&stream_);
  EndStream();
  stream_ = z_stream{};  // zlib's own allocation
  int code =
      deflateInit2(&stream_, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  if (code == Z_OK) {
    streamReady_ = true;
    streamLevel_ = level;
  }
  return code;
}

void Workspace::EndStream() {
  if (streamReady_) deflateEnd(&stream_);
  streamReady_ = false;
}

libdeflate_compressor* Workspace::Compressor(int level) {
  if (compressor_ && compressorLevel_ == level) return compressor_;
  if (compressor_) libdeflate_free_compressor(compressor_);
  compressor_ = libdeflate_alloc_compressor(level);
  compressorLevel_ = level;
  return compressor_;
}

WorkspaceLease::WorkspaceLease() {
  if (kept.busy) {
    own_ = std::make_unique<Workspace>();
    workspace_ = own_.get();
    return;
  }
  kept.busy = true;
  workspace_ = &kept.workspace;
  // The buffers come from Tcl's allocator: they must go back while Tcl
  // still runs, not from the thread's destructors after it has finished.
  if (!kept.releaseRegistered) {
    Tcl_CreateThreadExitHandler(ReleaseKept, nullptr);
    kept.releaseRegistered = true;
  }
}

WorkspaceLease::~WorkspaceLease() {
  if (own_) return;
  workspace_->TrimBuffers();
  kept.busy = false;
}

}  // namespace miniarc
