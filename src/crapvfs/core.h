// The archive core: what every thread of the process shares about mounted
// archives. The open archive files, the mount tree and its path table, the
// member readers' memory budget, the native copies of members and the
// libraries loaded from archives. Nothing here holds a Tcl_Obj or knows an
// interpreter: names are plain strings, failures come back as a Status, and
// the Tcl-facing files (filesystem.cc, channel.cc, commands.cc, load.cc) turn
// them into Tcl results.
//
// Locks. There is one reader/writer lock over the mount tree (TreeLock):
//   - shared: everything that looks a path up, lists a directory, reads a
//     mount record's strings or a directory node's `archive`;
//   - exclusive: mounting and unmounting, and the one-time indexing of
//     directory listings. No Tcl call is made while it is held exclusively:
//     the Tcl adapters tell Tcl of the change (Tcl_FSMountsChanged) after it
//     is released, since Tcl may call back into the driver from there.
// A node's key, name, kind, member extent and parent, and a member's
// `archive`, are set before the node is published and never change: a
// holder of a reference reads them without the lock. Reference counts
// (nodes, mount records, archive handles) are atomic, since a Tcl path
// object holding a node may be freed by any thread. Reading member data
// takes no process-wide lock: native archives are read with pread, an
// archive inside a mount through a reader under a mutex of its own handle.
// The native-copy table and the library table each have a mutex of their
// own, never held while the tree lock is requested. (The table of carried
// libraries, carried_libraries.cc, has its own too, taken only under the
// library table's.)
#pragma once

#include <sys/types.h>
#include <time.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error_codes.h"
#include "common/status.h"
#include "crapvfs/archive_format.h"
#include "lzma/lzma_decode.h"

namespace crapvfs {

// The outcome of a core operation (common/status.h): a system error with
// its errno, or a failure named by one of crapvfs's codes
// (common/error_codes.h) with its message.
using packshell::Status;
namespace codes = packshell::codes;

// ---------------------------------------------------------------------------
// Member data as channels read it (member_reader.cc)

// Reads bytes of an archive file at absolute offsets.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  // Reads up to `count` bytes at `offset` into `buffer`. Returns the count
  // read, fewer only where the file ends, or -1 with errno set.
  virtual int ReadAt(int64_t offset, char* buffer, int count) = 0;
};

// The memory that the LZMA decoders of all open members may hold at once:
// dictionaries and probability arrays. 256 MiB lets the largest dictionary
// that common encoder presets use (64 MiB, the strongest) grow fully in four
// channels at once, or the default preset's 8 MiB in thirty-two, while a
// hostile header that asks for 4 GiB costs at most a quarter GiB before its
// read fails with ENOMEM. Dictionaries grow only with the output produced,
// so members smaller than their dictionary use no more than their own size.
inline constexpr size_t kLzmaBudget = size_t{256} << 20;

// Counts memory held against a limit; any thread may take and give.
class DecoderBudget {
 public:
  explicit DecoderBudget(size_t limit) : limit_(limit) {}
  // The one budget of all member channels: kLzmaBudget.
  static DecoderBudget& Process();

  // True, counting the bytes, when they fit under the limit.
  bool Take(size_t bytes);
  void Give(size_t bytes) { inUse_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> inUse_{0};
};

// Where a member's data lies and how it reads.
struct MemberExtent {
  int method;            // MemberMethod; any other value reads as stored
  int64_t dataOffset;    // absolute offset of the first data byte
  int compressedSize;    // data bytes in the archive
  int uncompressedSize;  // bytes the member reads as
};

// Reads one member: stored bytes straight from the archive, deflated and
// LZMA data decoded on demand. Errors are errno values: EIO for damaged or
// truncated data and for an archive that ends inside the member, ENOMEM when
// the decoder is refused memory (the budget), and whatever the source
// reports when its read fails. One reader serves one thread at a time.
//
// A read that meets an error after some bytes delivers those bytes; the
// error comes at the next read, at exactly the position where good data
// ended. An error in the data itself holds there until a seek elsewhere;
// an error of the source or of memory is reported once, and the read after
// it tries again from the same position.
class MemberReader {
 public:
  // Reads nothing yet. `source` and `budget` must outlive the reader.
  MemberReader(ArchiveSource& source, const MemberExtent& member,
               DecoderBudget& budget = DecoderBudget::Process());
  ~MemberReader();
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;

  // Sets up the decoder; 0, or ENOMEM when zlib cannot start.
  int Start();

  // Reads up to `count` bytes at the position into `buffer`. Returns the
  // count delivered (fewer only before an error or the member's end), 0 at
  // the member's end, or -1 with the error in *errorCode.
  int Read(char* buffer, int count, int* errorCode);

  // Moves to `target`; a negative one is EINVAL and moves nothing. A target
  // past the member's end is taken as a native file takes it, without
  // decoding anything: reads there deliver the end of the member. Within the
  // member, a compressed member decodes its way there, from its start when
  // the target lies behind; meeting an error on the way returns -1 with it
  // and leaves the position where good data ended. Returns the position.
  int64_t Seek(int64_t target, int* errorCode);

  int64_t position() const { return pastEnd_ > 0 ? pastEnd_ : position_; }
  int size() const { return member_.uncompressedSize; }

 private:
  bool Compressed() const;
  int StartDecoder();
  void EndDecoder();
  int Restart();
  bool Resync(int* errorCode);
  bool Advance(int target);
  int Fill(char* buffer, int count);
  int ReadStored(char* buffer, int count, int* code, bool* sticky);
  int Inflate(char* buffer, int count, int* code, bool* sticky);
  int DecodeLzma(char* buffer, int count, int* code, bool* sticky);
  int Refill(int* code);
  int ReportFailure(int* errorCode);

  ArchiveSource& source_;
  DecoderBudget& budget_;
  const MemberExtent member_;
  int position_ = 0;                // offset in the uncompressed member
  int64_t pastEnd_ = 0;  // where a seek past the member's end put the channel,
                         // or 0; position_ and the decoder stay where they were
  int compressedRead_ = 0;          // compressed bytes taken from the archive
  unsigned char* input_ = nullptr;  // compressed input; compressed methods
  z_stream zstream_ = {};           // deflate
  bool inflateLive_ = false;        // zstream_ holds an inflate state
  lzma::Stream lzma_;               // LZMA
  int failure_ = 0;                 // error for a read at position_, or 0
  bool failureHolds_ = false;       // failure_ is in the data: it stays
  bool spoiled_ = false;  // the decoder is not at position_: rebuild it
};

// ---------------------------------------------------------------------------
// The open archive file (archive_handle.cc)

// The archive file of one mount, opened once at mount time and shared by
// the mount record and every channel on its members; each holds a
// reference, given back from any thread. An archive on the native
// filesystem is read with pread on a descriptor of its own; an archive that
// is itself a member of a mount is read through a member reader over the
// outer archive's handle, under a mutex of its own since the reader keeps a
// position.
class ArchiveHandle final : public ArchiveSource {
 public:
  // Opens the native file `nativePath`, refusing anything but a regular
  // file: a handle with one reference, or null with the status (an errno,
  // or {CRAPVFS ARCHIVE NOT_FILE} "not a regular file").
  static ArchiveHandle* OpenFile(const char* nativePath, Status* status);
  // An archive stored as the member `member` of the archive `outer`, which
  // the new handle holds a reference on. Null with the errno when its
  // decoder cannot start.
  static ArchiveHandle* OpenMember(ArchiveHandle* outer,
                                   const MemberExtent& member, Status* status);

  void Retain() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // Closes the file with the last reference.
  void Release();

  int ReadAt(int64_t offset, char* buffer, int count) override;

  // The file's size when it was opened.
  int64_t size() const { return size_; }

  // False once a native archive is seen changed in place since it was
  // opened (its size or modification time moved): its bytes no longer match
  // the headers read at mount. Then every read fails with EIO, for good. An
  // archive inside a mount is as intact as the archive holding it.
  bool StillIntact();

  // The identity of the native file that holds the archive's bytes (for an
  // archive inside a mount, the outermost archive's), as opened.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  // That file's size and modification time as opened: with device and
  // inode, they tell a file apart from a later one that reuses its inode.
  int64_t fileSize() const { return fileSize_; }
  const struct timespec& fileTime() const { return mtime_; }
  // Where the archive's bytes begin in that file: 0 for a native archive,
  // the data offset of the member holding it (and so on outwards) for an
  // archive inside a mount.
  int64_t baseOffset() const { return baseOffset_; }

 private:
  ArchiveHandle() = default;
  ~ArchiveHandle();

  std::atomic<int> refCount_{1};
  int fd_ = -1;                     // native archives
  ArchiveHandle* outer_ = nullptr;  // archives inside mounts: holds a
                                    // reference
  std::mutex memberLock_;           // guards member_
  MemberReader* member_ = nullptr;  // archives inside mounts
  int64_t size_ = 0;
  struct timespec mtime_ = {};  // as opened; an archive inside a mount has
                                // its outermost archive's
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int64_t baseOffset_ = 0;
  int64_t fileSize_ = 0;
  std::atomic<bool> damaged_{false};
};

// ---------------------------------------------------------------------------
// Paths (key_paths.cc), as far as they need nothing of Tcl.

// True when an absolute path holds a "//", "." or ".." that its key form
// resolves. Most paths hold none and are copied as they are.
bool NeedsCanonicalForm(const char* path);
// A member's stored name as a path below its mount point: separators
// collapsed, "." dropped, ".." never climbing above the mount point, a
// leading "/" not making it absolute. Empty when nothing remains.
std::string MemberRelativePath(const std::string& name);
// The same appended to `out`; false when nothing remains (and nothing was
// appended).
bool AppendMemberRelativePath(std::string_view name, std::string* out);

// ---------------------------------------------------------------------------
// The mount tree (mount_table.cc). Keys are absolute paths in key form:
// "." , ".." and repeated "/" resolved, no trailing "/".

// One record per mount, shared by its nodes. Freed when it is unmounted and
// the last node naming it is released.
struct CrapvfsArchive {
  std::string archivePath;  // absolute path of the archive file
  std::string mountPoint;   // absolute mount point, in key form
  ArchiveHandle* handle = nullptr;  // the archive file, open since the mount;
                                    // holds a reference until the record is
                                    // freed
  int64_t archiveStart = 0;  // offset of the first member header: where the
                             // archive begins after whatever file precedes it
  std::atomic<bool> mounted{true};  // false once unmounted (stale)
  std::atomic<int> holds{1};  // the mount's own, given back as it is
                              // unmounted, and one per node naming the record
};

// One node per directory or member of a mounted archive. Doubles as the
// internal representation of claimed Tcl path objects.
struct CrapvfsNode {
  std::atomic<int> refCount{1};  // the path table's reference, one per path
                                 // object holding the node, one per child
                                 // node whose `parent` it is, one per
                                 // native copy
  std::string key;  // the node's key: the normal form of every path that
                    // finds it
  uint32_t nameStart = 0;  // where its last component begins in `key`; 0
                           // for a mount point, whose name is its whole path
  CrapvfsArchive* archive = nullptr;  // holds a hold; a directory's passes
                                      // to another mount that still needs it
                                      // when its own is unmounted (tree lock)
  bool isDirectory = false;
  int method = kMethodStored;
  int64_t mtime = 0;
  int offset = 0;
  int uncompressedSize = 0;
  int compressedSize = 0;
  CrapvfsNode* parent = nullptr;  // holds a reference; null for a mount point
  // Directories only: name -> child, no references; lists only nodes in the
  // path table; made when first needed (tree lock).
  std::unordered_map<std::string_view, CrapvfsNode*>* children = nullptr;
  std::atomic<bool> inPathTable{true};  // false once unmounted or displaced:
                                        // the node is stale

  std::string_view name() const {
    return std::string_view(key).substr(nameStart);
  }
  const char* nameString() const { return key.c_str() + nameStart; }
  MemberExtent extent() const {
    return {isDirectory ? kMethodStored : method, offset, compressedSize,
            uncompressedSize};
  }
};

void CrapvfsNodeRetain(CrapvfsNode* node);
// Gives back a reference; frees the node with the last, from any thread.
void CrapvfsNodeRelease(CrapvfsNode* node);
// True while the node is in the path table.
inline bool NodeIsLive(const CrapvfsNode* node) {
  return node->inPathTable.load(std::memory_order_acquire);
}

// The lock over the mount tree (see the top of this file).
std::shared_mutex& TreeLock();

// True while any archive is mounted; asks for no lock.
bool AnyMount();
// Looks `key` up. True when it lies at or below a mount point; `*node` is
// then its node with a reference for the caller, or null where no member or
// directory supplies the path.
bool ClaimKey(std::string_view key, CrapvfsNode** node);
// True when `key` lies at or below a mount point.
bool CoversKey(std::string_view key);
// Calls `visit` for each child of the directory `directory` (none for a
// member) under the shared lock; the children it returns true for come back
// with a reference each, in listing order.
std::vector<CrapvfsNode*> ListChildren(
    CrapvfsNode* directory,
    const std::function<bool(const CrapvfsNode*)>& keep);
// The names of the mount points directly in the directory `directoryKey`,
// once each.
std::vector<std::string> MountPointNamesIn(std::string_view directoryKey);

// What a mount is: archive path, mount point, and where the archive begins
// in its file.
struct MountInfo {
  std::string archivePath;
  std::string mountPoint;
  int64_t archiveStart = 0;
};
// Every mount, in the order they were made.
std::vector<MountInfo> ListMounts();
// The mount of the node's archive (for a directory, the mount it belongs
// to now).
MountInfo NodeMount(const CrapvfsNode* node);
// The node's archive handle with a reference for the caller.
ArchiveHandle* RetainNodeHandle(const CrapvfsNode* node);

// Whether `mountKey` can take a mount: ok, or a {CRAPVFS MOUNT_POINT ...}
// failure with the reason.
// `*already` is set when `archiveKey` is mounted there already.
Status CheckMountPoint(const std::string& archiveKey,
                       const std::string& mountKey, bool* already);
// Mounts the archive read through `handle` (whose reference passes to the
// mount, or is given back on failure) at `mountKey`: reads its headers,
// plans its tree against what is mounted and enters it whole, or changes
// nothing. Mounting an archive where it is mounted already does nothing.
Status MountArchive(const std::string& archiveKey, const std::string& mountKey,
                    ArchiveHandle* handle);
// Unmounts every mount whose mount point `matches`; the count unmounted.
// Their nodes leave the tree, except directories that another mount still
// needs; open channels and nodes held elsewhere keep their archive.
int UnmountMatching(const std::function<bool(const std::string&)>& matches);

// ---------------------------------------------------------------------------
// Members as native files (native_copy.cc)

// The largest member that gets a native copy. A copy is memory the process
// holds until the archive is unmounted; a member this large is better
// copied to a file of the script's choosing.
inline constexpr int kNativeCopyLimit = 512 << 20;

// The path ("/proc/PID/fd/N") of a sealed memory file holding the member's
// bytes, made at the first call and kept until its archive is unmounted or
// ReleaseNativeCopy. EISDIR for a directory, EFBIG over the limit, ENOENT
// for a stale node, the member reader's error for damaged data, CRAPVFS
// NATIVEPATH NO_PROC where /proc does not name the copy.
Status NativeCopyPath(CrapvfsNode* node, std::string* path);
void ReleaseNativeCopy(CrapvfsNode* node);
// Gives back the native copies of the archive's members: called as it is
// unmounted, after which their /proc paths open empty (ReleaseSlot).
void ReleaseNativeCopies(const CrapvfsArchive* archive);

// Memory files that other processes open by this process's /proc/PID/fd/N
// (native copies, and libraries whose name the loader records, which a
// debugger opens) live on descriptors of their own. A number given back
// never lets that name open another file: it holds an empty sealed memory
// file until the number is handed out again for another such file, which
// happens only once the range below has no fresh number left. The slots'
// state belongs to native_copy.cc, under a mutex of its own, which is taken
// after the copies' and the library table's locks, never before them.

// How many descriptors at the top of the soft limit the slots take: the
// copies and libraries one process holds at once, with room to spare. At a
// soft limit of 1024 (what the select-based notifier needs) they are
// 768-1023; a limit of less than twice this gives its upper half.
inline constexpr int kSlotRange = 256;

// Moves the memory file `fd` (closing it) to the lowest free descriptor of
// the top kSlotRange below the soft RLIMIT_NOFILE, which a process's
// ordinary opens, lowest first, do not reach; the range full, to the number
// given back longest ago. Returns the new descriptor, close-on-exec, or
// `fd` itself where neither can be had.
int MoveToSlot(int fd);
// Gives back `fd` (from MoveToSlot): its /proc name opens an empty file
// from now on, never another file's bytes, and never blocks.
void ReleaseSlot(int fd);
// "/proc/PID/fd/N" for `fd`, with the PID of the process asking (a child
// after fork asks with its own).
std::string ProcFdPath(int fd);
// Writes all of `count` bytes to `fd` (a memory file being filled: a native
// copy, a library to load); false with errno set when the file refuses.
bool WriteAll(int fd, const char* bytes, int count);

// ---------------------------------------------------------------------------
// Libraries loaded from archives (library_table.cc)

// Which member a library was loaded from: the identity of the file holding
// its archive and where the member lies in it. Every path that reaches the
// member, through any mount of that file, in any thread or interpreter, has
// the same key.
struct LibraryKey {
  dev_t device;
  ino_t inode;
  int64_t fileSize;     // the file's size and time as opened: an inode
  int64_t fileSeconds;  // reused by a later file makes another key
  long fileNanoseconds;
  int64_t archiveBase;  // ArchiveHandle::baseOffset
  int64_t dataOffset;   // the member's data, within its archive
  int compressedSize;   // the member's
  bool operator==(const LibraryKey&) const = default;
};

// One library mapped for the process, shared by every load of its member.
struct LoadedLibrary {
  void* loaded = nullptr;  // what dlopen returned
  std::string loaderName;  // the /proc name the loader knows it by
  int fd = -1;  // the memory file that name opens: kept while mapped, so
                // that a debugger reading the loader's list opens the
                // library; given back (ReleaseSlot) as it is unmapped
  bool global = false;     // its symbols are open to later libraries
  int refCount = 0;        // loads not yet unloaded (the table's lock)
};

// The library loaded from the member `key` with a reference for the caller.
// When there is none yet, `map` maps it, under the table's lock so that two
// threads loading one member map it once; `map` returns the new record, or
// null (and the table stays as it was). `map` must not acquire a library
// itself; it may map the libraries one needs (carried_libraries.h).
LoadedLibrary* AcquireLibrary(const LibraryKey& key,
                              const std::function<LoadedLibrary*()>& map);
// Gives back a reference; the last unmaps the library (dlclose).
void ReleaseLibrary(LoadedLibrary* library);
// Makes the library's symbols global when `global` asks it and they are not.
void PromoteLibrary(LoadedLibrary* library, bool global);

}  // namespace crapvfs
