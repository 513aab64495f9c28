// libFuzzer target for the member reader. Each input is a little control
// data and then a member's stored bytes: the method, the size the member
// claims, and a seed for the divisions and the faults. The member is read
// once plainly, then again in other request sizes with seeks back, and again
// through an archive whose reads fail now and then. Every reading must give
// the same bytes and the same error where it stops, the position must always
// count the bytes delivered, and the budget must hold and be given back.
//
// Run: make fuzz, then
//   build-fuzz/fuzz/member_reader/member_reader_fuzz -max_len=8192 \
//       -timeout=10 fuzz/member_reader/corpus

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/xorshift.h"
#include "crapvfs/core.h"

using namespace crapvfs;

namespace {

constexpr int kPrefix = 100;  // archive bytes before the member
constexpr size_t kBudget = 1 << 20;

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "member_reader_fuzz: %s\n", why);
  __builtin_trap();
}

class FuzzSource : public ArchiveSource {
 public:
  FuzzSource(const uint8_t* data, size_t size)
      : file_(std::string(kPrefix, 'P') +
              std::string(reinterpret_cast<const char*>(data), size)) {}
  Rng* faults = nullptr;  // when set, about one read in five fails

  int ReadAt(int64_t offset, char* buffer, int count) override {
    if (offset < kPrefix) Fail("read before the member's data");
    if (faults && faults->Next() % 5 == 0) {
      errno = EACCES;
      return -1;
    }
    int64_t end = static_cast<int64_t>(file_.size());
    if (offset >= end) return 0;
    int got = static_cast<int>(std::min<int64_t>(count, end - offset));
    std::memcpy(buffer, file_.data() + offset, got);
    return got;
  }

 private:
  std::string file_;
};

struct Outcome {
  std::string bytes;
  int error = 0;
};

// Reads to the member's end or a failure other than the injected one,
// retrying after each injected failure; now and then seeks back and reads
// the same stretch again, which must give the same bytes.
Outcome ReadAll(MemberReader& reader, Rng& rng, bool seekBack) {
  Outcome o;
  std::vector<char> buffer(70000);
  for (int round = 0; round < 100000; ++round) {
    int request = static_cast<int>(rng.Next() % 4 == 0 ? rng.Next() % 70000
                                                       : 1 + rng.Next() % 300);
    int errorCode;
    int got = reader.Read(buffer.data(), request, &errorCode);
    if (got > request) Fail("more bytes than asked for");
    if (got > 0) o.bytes.append(buffer.data(), got);
    if (reader.position() != static_cast<int>(o.bytes.size())) {
      Fail("position does not count the bytes delivered");
    }
    if (got == 0) {
      if (request > 0 && reader.position() != reader.size()) {
        Fail("end of member before its size");
      }
      if (request > 0) return o;
      continue;
    }
    if (got < 0) {
      if (errorCode == EACCES) continue;  // injected: the next read retries
      if (errorCode != EIO && errorCode != ENOMEM) Fail("unexpected error");
      o.error = errorCode;
      return o;
    }
    if (seekBack && rng.Next() % 16 == 0) {
      // A visit past the end reads nothing and costs the way back nothing.
      int64_t far = int64_t{reader.size()} + 1 + rng.Next() % 100;
      if (reader.Seek(far, &errorCode) != far) Fail("a seek past the end");
      if (reader.Read(buffer.data(), 10, &errorCode) != 0) {
        Fail("a read past the end delivered something");
      }
      int here = static_cast<int>(o.bytes.size());
      int64_t landed = reader.Seek(here, &errorCode);
      while (landed < 0 && errorCode == EACCES) {
        landed = reader.Seek(here, &errorCode);
      }
      if (landed != here) Fail("no way back from past the end");
    }
    if (seekBack && rng.Next() % 8 == 0) {
      int back = static_cast<int>(rng.Next() % (o.bytes.size() + 1));
      int to = static_cast<int>(o.bytes.size()) - back;
      int64_t landed = reader.Seek(to, &errorCode);
      while (landed < 0 && errorCode == EACCES) {
        landed = reader.Seek(to, &errorCode);
      }
      if (landed != to) Fail("a seek back to good data failed");
      o.bytes.resize(to);
    }
  }
  Fail("no end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  int method = data[0] % 3;
  int claimed = data[1] | data[2] << 8 | (data[3] & 0x3) << 16;
  uint64_t seed = data[4] | 1u;
  data += 5;
  size -= 5;
  MemberExtent member = {method, kPrefix, static_cast<int>(size), claimed};

  DecoderBudget budget(kBudget);
  FuzzSource source(data, size);
  Outcome plain;
  {
    MemberReader reader(source, member, budget);
    if (reader.Start() != 0) Fail("no start");
    Rng rng{seed};
    plain = ReadAll(reader, rng, false);
    if (budget.inUse() > kBudget) Fail("over the budget");
  }
  if (budget.inUse() != 0) Fail("memory not given back");
  if (plain.error == 0 && static_cast<int>(plain.bytes.size()) != claimed) {
    Fail("the member's end came early without an error");
  }
  if (plain.error == ENOMEM) return 0;  // a dictionary over the budget

  Rng rng{seed * 7 + 1};
  Rng faults{seed * 13 + 5};
  for (bool inject : {false, true}) {
    source.faults = inject ? &faults : nullptr;
    MemberReader reader(source, member, budget);
    if (reader.Start() != 0) Fail("no start");
    Outcome again = ReadAll(reader, rng, true);
    if (again.bytes != plain.bytes || again.error != plain.error) {
      Fail("another division or failing reads gave another outcome");
    }
  }
  if (budget.inUse() != 0) Fail("memory not given back");
  return 0;
}
