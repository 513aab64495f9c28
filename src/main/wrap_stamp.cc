// The running executable's wrap stamp (see wrap_stamp.h).
#include "main/wrap_stamp.h"

#include <cstring>

namespace packshell {
namespace {

// The stamp itself. Volatile, so that every read loads the bytes the file
// holds: the compiler would otherwise fold the unset value in, and the wrap
// tool's edit of the file would change nothing. `used` keeps it in the
// executable although nothing but this file names it.
__attribute__((used)) const volatile char wrapStamp[kWrapStampSize] =
    "packshell:wrap-stamp:v1:-:00000000000:00000000000:";

// The number of `digits` characters at `field`, or -1 unless all are
// decimal digits.
int64_t Number(const char* field, int digits) {
  int64_t value = 0;
  for (int i = 0; i < digits; ++i) {
    if (field[i] < '0' || field[i] > '9') return -1;
    value = value * 10 + (field[i] - '0');
  }
  return value;
}

}  // namespace

WrapStamp ReadWrapStamp() {
  char bytes[kWrapStampSize];
  for (int i = 0; i < kWrapStampSize; ++i) bytes[i] = wrapStamp[i];
  WrapStamp stamp;
  char kind = bytes[kWrapStampMagicSize];
  if (kind == '-') return stamp;
  stamp.kind = kind == 'f' ? WrapStamp::kSingleScript : WrapStamp::kFolder;
  stamp.fileSize = Number(bytes + 26, 11);
  stamp.archiveStart = Number(bytes + 38, 11);
  bool wellFormed = (kind == 'f' || kind == 'd') && bytes[25] == ':' &&
                    bytes[37] == ':' && bytes[49] == ':' &&
                    stamp.fileSize >= 0 && stamp.archiveStart >= 0;
  if (!wellFormed) stamp.fileSize = -1;
  return stamp;
}

}  // namespace packshell
