// Records shared by the units of the archive filesystem: the archive format
// reader, the mount table, the filesystem driver and the member channels.
#pragma once

#include <tcl.h>
#include <time.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tcl_holders.h"
#include "crapvfs/archive_format.h"
#include "lzma/lzma_decode.h"

namespace crapvfs {

// ---------------------------------------------------------------------------
// The open archive file (archive_handle.cc)

// Reads bytes of an archive file at absolute offsets.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  // Reads up to `count` bytes at `offset` into `buffer`. Returns the count
  // read, fewer only where the file ends, or -1 with errno set.
  virtual int ReadAt(int64_t offset, char* buffer, int count) = 0;
};

// The archive file of one mount, opened once at mount time and shared by
// the mount record and every channel on its members; each holds a
// reference. An archive on the native filesystem is read with pread on a
// descriptor of its own; an archive that is itself a path of a mount is read
// through a private channel on that path, which seeks before it reads.
class ArchiveHandle final : public ArchiveSource {
 public:
  // Opens the archive that `pathPtr` names, refusing anything but a regular
  // file. A handle with one reference, or null with Tcl's "couldn't open"
  // message in the interpreter's result (where there is one).
  static ArchiveHandle* Open(Tcl_Interp* interp, Tcl_Obj* pathPtr);

  void Retain() { refCount_++; }
  // Closes the file with the last reference.
  void Release();

  int ReadAt(int64_t offset, char* buffer, int count) override;

  // The file's size when it was opened.
  int64_t size() const { return size_; }

  // False once a native archive is seen changed in place since it was
  // opened (its size or modification time moved): its bytes no longer match
  // the headers read at mount. Then every read fails with EIO, for good.
  bool StillIntact();

 private:
  ArchiveHandle() = default;
  ~ArchiveHandle() = default;
  bool OpenNative(Tcl_Interp* interp, Tcl_Obj* pathPtr);
  bool OpenChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr);
  static void ForgetChannel(ClientData clientData);

  int refCount_ = 1;
  int fd_ = -1;                 // native archives
  Tcl_Channel chan_ = nullptr;  // archives inside mounts; none once Tcl's
                                // exit handlers have run
  int64_t chanPosition_ = -1;   // where chan_ stands; -1 when unknown
  int64_t size_ = 0;
  struct timespec mtime_ = {};  // native archives, as opened
  bool damaged_ = false;
};

// Leave Tcl's "couldn't open" message about `pathPtr` in the interpreter's
// result, where there is one: with `reason`, or with the system's message
// for the errno `code`, which then also becomes the errorCode.
void SetOpenError(Tcl_Interp* interp, Tcl_Obj* pathPtr, const char* reason);
void SetOpenErrno(Tcl_Interp* interp, Tcl_Obj* pathPtr, int code);

// ---------------------------------------------------------------------------
// Paths (paths.cc). Strings returned as char* come from MemAlloc and are
// freed with MemFree.

// True when an absolute path holds a "//", "." or ".." that its key form
// resolves. Most paths hold none and are copied as they are.
bool NeedsCanonicalForm(const char* path);
// `rel` resolved against the directory `base`, textually.
char* CanonicalPath(const char* base, const char* rel);
// The key form of a path: resolved against Tcl's current directory when it
// is relative, with ".", ".." and repeated "/" resolved textually and no
// trailing "/" (so the root's key form is empty). Null when the path is
// relative and there is no current directory.
char* AbsolutePath(const char* path);
// A member's stored name as a path below its mount point: separators
// collapsed, "." dropped, ".." never climbing above the mount point, a
// leading "/" not making it absolute. Empty when nothing remains.
std::string MemberRelativePath(const std::string& name);
// The same appended to `out`; false when nothing remains (and nothing was
// appended).
bool AppendMemberRelativePath(std::string_view name, std::string* out);

// ---------------------------------------------------------------------------
// Mount table (mount_table.cc)

// One record per mount. Made with `new (MemAlloc(...))` and destroyed the
// same way, so that the holders give back what they hold.
struct CrapvfsArchive {
  int refCount = 1;                 // 1 while mounted; 0 once unmounted (stale)
  packshell::ObjRef archivePath;    // absolute path of the archive file
  packshell::ObjRef mountPoint;     // absolute mount point, in key form
  ArchiveHandle* handle = nullptr;  // the archive file, open since the mount;
                                    // holds a reference until the record is
                                    // freed
  int64_t archiveStart = 0;  // offset of the first member header: where the
                             // archive begins after whatever file precedes it
  int nodeCount = 0;  // live nodes naming this record; it is freed when it is
                      // unmounted and the last of them is released
};

// One node per directory or member of a mounted archive. Doubles as the
// internal representation of claimed Tcl path objects.
struct CrapvfsFile {
  int refCount = 1;  // the path table's reference, one per path object
                     // holding the node, one per child node whose `parent`
                     // it is
  packshell::ObjRef name;  // last component; a mount point's whole path
  CrapvfsArchive* archive = nullptr;
  int isDirectory = 0;
  int method = kMethodStored;
  int64_t mtime = 0;
  int offset = 0;
  int uncompressedSize = 0;
  int compressedSize = 0;
  CrapvfsFile* parent = nullptr;  // holds a reference; null for a mount point
  Tcl_HashTable* children = nullptr;  // directories only: full path -> node,
                                      // no references; lists only nodes in
                                      // the path table; made when first
                                      // needed (CrapvfsChildren)
  int inPathTable = 1;  // 0 once unmounted or displaced: the node is stale
};

// Whether the driver claims the path: true when its key form lies at or
// below a mount point, which hides whatever the native filesystem holds
// there. `*node` is then the path's node (no reference taken), or none
// where no member or directory supplies the path.
bool CrapvfsClaim(Tcl_Obj* pathPtr, CrapvfsFile** node);
// True when the path in key form `key` lies at or below a mount point.
// Asks nothing of Tcl or of the kernel.
bool CrapvfsCoversKey(std::string_view key);
// When Tcl's current directory is one that an unmount took away and the
// absolute `pathPtr` was claimed only for that reason: stops claiming it, so
// that the native filesystem answers for it again, and returns true.
bool CrapvfsLeaveLostCwd(Tcl_Obj* pathPtr);
// The listing of a directory node (full path -> child node), made for every
// directory at the first call; null for a member.
Tcl_HashTable* CrapvfsChildren(CrapvfsFile* directory);
// The node claimed in the path object, or none when it is stale.
CrapvfsFile* GetCrapvfsFile(Tcl_Obj* pathPtr);
// 1 when the node passes the glob type filter (null passes everything).
int CrapvfsFileMatchesType(const CrapvfsFile* node, Tcl_GlobTypeData* types);
void CrapvfsFileRetain(CrapvfsFile* node);
void CrapvfsFileRelease(CrapvfsFile* node);

// Calls `visit` for every live mount record in archive-table order.
template <typename Visit>
void ForEachArchive(Visit visit);
Tcl_HashTable* ArchiveTable();

// Set up once per process by Crapvfs_SafeInit.
bool CrapvfsTablesReady();
void CrapvfsInitTables();

// ---------------------------------------------------------------------------
// Filesystem driver (filesystem.cc)

extern const Tcl_Filesystem crapvfsFilesystem;

// Tells Tcl that the set of mounts changed, so that it claims every path
// afresh.
void CrapvfsMountsChanged();

// ---------------------------------------------------------------------------

template <typename Visit>
void ForEachArchive(Visit visit) {
  Tcl_HashSearch search;
  for (Tcl_HashEntry* entry = Tcl_FirstHashEntry(ArchiveTable(), &search);
       entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
    visit(static_cast<CrapvfsArchive*>(Tcl_GetHashValue(entry)));
  }
}

// ---------------------------------------------------------------------------
// Member data as channels read it (member_reader.cc)

// The memory that the LZMA decoders of all open members may hold at once:
// dictionaries and probability arrays. 256 MiB lets the largest dictionary
// that common encoder presets use (64 MiB, the strongest) grow fully in four
// channels at once, or the default preset's 8 MiB in thirty-two, while a
// hostile header that asks for 4 GiB costs at most a quarter GiB before its
// read fails with ENOMEM. Dictionaries grow only with the output produced,
// so members smaller than their dictionary use no more than their own size.
inline constexpr size_t kLzmaBudget = size_t{256} << 20;

// Counts memory held against a limit. The runtime is single-threaded.
class DecoderBudget {
 public:
  explicit DecoderBudget(size_t limit) : limit_(limit) {}
  // The one budget of all member channels: kLzmaBudget.
  static DecoderBudget& Process();

  // True, counting the bytes, when they fit under the limit.
  bool Take(size_t bytes);
  void Give(size_t bytes) { inUse_ -= bytes; }
  size_t inUse() const { return inUse_; }

 private:
  size_t limit_;
  size_t inUse_ = 0;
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
// reports when its read fails.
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
  lzma::Stream lzma_ = {};          // LZMA
  int failure_ = 0;                 // error for a read at position_, or 0
  bool failureHolds_ = false;       // failure_ is in the data: it stays
  bool spoiled_ = false;  // the decoder is not at position_: rebuild it
};

// ---------------------------------------------------------------------------
// Member channels (channel.cc)

// Opens the member or directory that `pathPtr` claims as a read-only channel,
// whatever `mode` asks. None, with Tcl's message about the archive file in
// the interpreter's result where there is one, when it cannot be opened.
Tcl_Channel OpenFileChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr, int mode,
                            int permissions);

// ---------------------------------------------------------------------------
// Members as native paths (native_copy.cc)

// The largest member that gets a native copy. A copy is memory the process
// holds until the archive is unmounted; a member this large is better
// copied to a file of the script's choosing.
inline constexpr int kNativeCopyLimit = 512 << 20;

// crapvfs::nativepath: leaves in the interpreter's result a path that the
// kernel opens as `pathPtr`'s bytes. A native path comes back normalised; a
// member is decoded once into a sealed memory file, named by its
// /proc/PID/fd entry, which stays until its archive is unmounted (or
// `release`). With `release` the member's copy is dropped and the result is
// empty. TCL_ERROR with Tcl's message and POSIX error code for a missing
// path, a directory, a member over the limit, or damaged data (the member
// reader's error); nothing partial is kept.
int NativePath(Tcl_Interp* interp, Tcl_Obj* pathPtr, bool release);
// Closes the native copies of the archive's members: called as it is
// unmounted, after which their /proc paths no longer open.
void ReleaseNativeCopies(const CrapvfsArchive* archive);

// ---------------------------------------------------------------------------
// Loading native libraries (load.cc)

// The driver's load procedure, of the form Tcl 8.6 calls it in (the record's
// slot type lacks `flags`): loads the library at the archive path `pathPtr`
// without writing a file, through an anonymous memory file. `flags` are
// Tcl's TCL_LOAD_GLOBAL and TCL_LOAD_LAZY, honoured as Tcl's native loader
// does. On TCL_OK `*handlePtr` is a handle that resolves symbols, unloaded
// (dlclose, record freed) through `*unloadProcPtr`, which Tcl calls once.
// TCL_ERROR with errno EXDEV asks Tcl to copy the library to a temporary
// native file and load that instead: done when the kernel offers no memory
// files or /proc is not mounted. Any other TCL_ERROR leaves Tcl's usual
// message in the interpreter's result (where there is one), naming `pathPtr`.
//
// Test-only: with PACKSHELL_TEST_LOAD_FALLBACK set to a value other than ""
// or "0", every load asks for Tcl's copy.
//
// Libraries that depend on one another: the loader resolves a library's
// undefined symbols against those of libraries loaded with `load -global`,
// and a dependency that the library names (DT_NEEDED) against a library
// already loaded whose SONAME is that name; a dependency is never looked up
// in the archive itself.
int LoadFile(Tcl_Interp* interp, Tcl_Obj* pathPtr, Tcl_LoadHandle* handlePtr,
             Tcl_FSUnloadFileProc** unloadProcPtr, int flags);

}  // namespace crapvfs
