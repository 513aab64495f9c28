// Records shared by the units of the archive filesystem: the archive format
// reader, the mount table, the filesystem driver and the member channels.
#pragma once

#include <tcl.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Archive format (archive_format.cc)

inline constexpr int kRecordSize = 256;      // member header and end record
inline constexpr int kNameFieldSize = 128;   // member name, NUL-filled

// Storage methods, one numbering everywhere.
enum MemberMethod { kMethodStored = 0, kMethodDeflate = 1, kMethodLzma = 2 };

// One member header as read from the chain.
struct MemberHeader {
  std::string name;      // as stored: at most 128 bytes, up to the first NUL
  int method;            // MemberMethod
  int64_t mtime;         // seconds since 1970, may be negative
  int offset;            // absolute position of the first data byte
  int uncompressedSize;  // >= 0
  int compressedSize;    // >= 0; the data lies wholly inside the file
};

// Reads bytes of a host file at absolute offsets. ReadAt answers true only
// when all `count` bytes were read.
class RecordReader {
 public:
  virtual ~RecordReader() = default;
  virtual bool ReadAt(int64_t offset, char* buffer, int count) = 0;
};

enum class ChainResult {
  kOk,
  kNoEndRecord,  // the last 256 bytes are not an end record
  kBadRecord,    // the chain is broken, runs off the file or is malformed
};

// Reads the end record and every member header of the archive at the tail of
// a file of `fileSize` bytes. Only headers are read, never member data. The
// walk always ends: every record must lie wholly inside the file and sizes
// must be non-negative, so each step moves forward.
// `archiveStart`, when given, receives the offset of the first header.
ChainResult ReadMemberHeaders(RecordReader& reader, int64_t fileSize,
                              std::vector<MemberHeader>* members,
                              int64_t* archiveStart = nullptr);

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

// ---------------------------------------------------------------------------
// Paths (paths.cc). Strings returned as char* come from MemAlloc and are
// freed with MemFree.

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

// ---------------------------------------------------------------------------
// Mount table (mount_table.cc)

// One record per mount.
struct CrapvfsArchive {
  int refCount;          // 1 while mounted; 0 once unmounted (stale)
  Tcl_Obj* archivePath;  // absolute path of the archive file; owned
  Tcl_Obj* mountPoint;   // absolute mount point; owned
  ArchiveHandle* handle; // the archive file, open since the mount; holds a
                         // reference until the record is freed
  int64_t archiveStart;  // offset of the first member header: where the
                         // archive begins after whatever file precedes it
  int nodeCount;         // live nodes naming this record; it is freed when
                         // it is unmounted and the last of them is released
};

// One node per directory or member of a mounted archive. Doubles as the
// internal representation of claimed Tcl path objects.
struct CrapvfsFile {
  int refCount;  // the path table's reference, one per path object holding
                 // the node, one per child node whose `parent` it is
  Tcl_Obj* name;           // last component; a mount point's whole path
  CrapvfsArchive* archive;
  int isDirectory;
  int method;
  int64_t mtime;
  int offset;
  int uncompressedSize;
  int compressedSize;
  CrapvfsFile* parent;     // holds a reference; null for a mount point
  Tcl_HashTable* children; // directories only: full path -> node, no
                           // references; lists only nodes in the path table
  int inPathTable;         // 0 once unmounted or displaced: the node is stale
};

// Whether the driver claims the path: true when its key form lies at or
// below a mount point, which hides whatever the native filesystem holds
// there. `*node` is then the path's node (no reference taken), or none
// where no member or directory supplies the path.
bool CrapvfsClaim(Tcl_Obj* pathPtr, CrapvfsFile** node);
// When Tcl's current directory is one that an unmount took away and the
// absolute `pathPtr` was claimed only for that reason: stops claiming it, so
// that the native filesystem answers for it again, and returns true.
bool CrapvfsLeaveLostCwd(Tcl_Obj* pathPtr);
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
// Member channels (channel.cc)

// Opens the member or directory that `pathPtr` claims as a read-only channel,
// whatever `mode` asks. None, with Tcl's message about the archive file in
// the interpreter's result where there is one, when it cannot be opened.
Tcl_Channel OpenFileChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr, int mode,
                            int permissions);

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
