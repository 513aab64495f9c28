// Times Crapvfs_Mount and Crapvfs_Unmount of an archive of 10,000 small
// members in 100 directories, beside a floor that reads the same headers with
// one pread each into a hash map keyed by path: what any reader must pay.
#include <fcntl.h>
#include <sys/stat.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "crapvfs/archive_format.h"
#include "crapvfs/crapvfs.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kMembersPerDirectory = 100;
constexpr int kRepeats = 15;
constexpr char kMountPoint[] = "/mount-bench";

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

// Stored members of a few dozen bytes each, written after a short prefix so
// that offsets are not trivially zero-based.
std::string MakeArchive() {
  std::string out = "not an archive: bytes in front of the first member\n";
  int64_t first = static_cast<int64_t>(out.size());
  char record[crapvfs::kRecordSize];
  for (int d = 0; d < kDirectories; ++d) {
    for (int m = 0; m < kMembersPerDirectory; ++m) {
      char name[64], data[96];
      std::snprintf(name, sizeof name, "dir%03d/member%05d.tcl", d,
                    d * kMembersPerDirectory + m);
      int length =
          std::snprintf(data, sizeof data,
                        "# member %d of directory %d\nset x %d\n", m, d, m * d);
      crapvfs::EncodeMemberHeader(
          {name, crapvfs::kMethodStored, length, length, 1000000000}, record);
      out.append(record, sizeof record);
      out.append(data, length);
    }
  }
  crapvfs::EncodeEndRecord(first, record);
  return out.append(record, sizeof record);
}

// One pread per record, as the simplest reader of the headers would do.
class PreadReader : public crapvfs::RecordReader {
 public:
  explicit PreadReader(int fd) : fd_(fd) {}
  bool ReadAt(int64_t offset, char* buffer, int count) override {
    return pread(fd_, buffer, count, offset) == count;
  }

 private:
  int fd_;
};

using FloorMap = std::unordered_map<std::string, crapvfs::MemberHeader>;

// The floor: open, read the end record, follow the chain with one 256-byte
// pread per header, and enter each member under its absolute path.
bool ReadHeadersWithPread(const char* path, FloorMap* map) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  fstat(fd, &st);
  PreadReader reader(fd);
  std::vector<crapvfs::MemberHeader> members;
  bool ok = crapvfs::ReadMemberHeaders(reader, st.st_size, &members).ok();
  close(fd);
  std::string prefix = std::string(kMountPoint) + "/";
  for (crapvfs::MemberHeader& member : members) {
    map->emplace(prefix + member.name, std::move(member));
  }
  return ok;
}

}  // namespace

int main(int, char** argv) {
  Tcl_FindExecutable(argv[0]);
  Tcl_Interp* interp = Tcl_CreateInterp();
  if (Crapvfs_Init(interp) != TCL_OK) {
    std::fprintf(stderr, "Crapvfs_Init failed\n");
    return 1;
  }

  char path[] = "/tmp/mount-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  std::string archive = MakeArchive();
  if (write(fd, archive.data(), archive.size()) !=
      static_cast<ssize_t>(archive.size())) {
    std::perror("write");
    return 1;
  }
  close(fd);

  double bestMount = 1e30, bestUnmount = 1e30;
  double bestFloor = 1e30, bestTeardown = 1e30;
  size_t floorEntries = 0;
  bool failed = false;
  for (int i = 0; i < kRepeats && !failed; ++i) {
    Clock::time_point start = Clock::now();
    if (Crapvfs_Mount(interp, path, kMountPoint) != TCL_OK) {
      std::fprintf(stderr, "mount failed: %s\n", Tcl_GetStringResult(interp));
      failed = true;
      break;
    }
    bestMount = std::min(bestMount, MillisecondsSince(start));
    start = Clock::now();
    Crapvfs_Unmount(interp, kMountPoint);
    bestUnmount = std::min(bestUnmount, MillisecondsSince(start));

    auto* map = new FloorMap;
    start = Clock::now();
    failed = !ReadHeadersWithPread(path, map);
    bestFloor = std::min(bestFloor, MillisecondsSince(start));
    floorEntries = map->size();
    start = Clock::now();
    delete map;
    bestTeardown = std::min(bestTeardown, MillisecondsSince(start));
  }
  unlink(path);
  if (failed || floorEntries != kDirectories * kMembersPerDirectory) {
    std::fprintf(stderr, "mount_bench: the archive could not be read\n");
    return 1;
  }

  int members = kDirectories * kMembersPerDirectory;
  std::printf(
      "mount %d members: %.2f ms/mount  floor (pread + hash) %.2f ms  "
      "ratio %.2f  (goal <= 2)\n",
      members, bestMount, bestFloor, bestMount / bestFloor);
  std::printf(
      "unmount %d members: %.2f ms/unmount  floor (hash map teardown) %.2f ms"
      "  ratio %.2f  (no goal)\n",
      members, bestUnmount, bestTeardown, bestUnmount / bestTeardown);
  Tcl_DeleteInterp(interp);
  return 0;
}
