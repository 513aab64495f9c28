// The filesystem record through which Tcl reaches mounted archives. It claims
// every path at or below a mount point, as any mount hides what lies beneath
// it, and answers every question from the tree built at mount time; nothing
// here reads the archive file. The driver is read-only: every slot that would
// change something fails with "read-only file system". An adapter over the
// archive core (core.h): the slots of every thread ask the one shared tree.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/alloc.h"
#include "common/tcl_holders.h"
#include "common/tcl_internals.h"
#include "common/tcl_result.h"
#include "crapvfs/channel.h"
#include "crapvfs/filesystem.h"
#include "crapvfs/load.h"
#include "crapvfs/native_copy.h"
#include "crapvfs/tcl_paths.h"

namespace crapvfs {
namespace {

const char* const kAttributeNames[] = {
    "-archive", "-compressedsize",   "-method", "-mount",
    "-offset",  "-uncompressedsize", nullptr,
};
enum AttributeIndex {
  kAttrArchive,
  kAttrCompressedSize,
  kAttrMethod,
  kAttrMount,
  kAttrOffset,
  kAttrUncompressedSize,
};

const char* MethodName(int method) {
  switch (method) {
    case kMethodStored:
      return "none";
    case kMethodDeflate:
      return "zlib";
    case kMethodLzma:
      return "lzma";
    default:
      return "unknown";
  }
}

// Tcl's current directory when an unmount took it away, as Tcl spelled it
// (its key form); cleared once Tcl has moved on. Tcl's current directory
// belongs to the process, as this does.
struct LostCwd {
  std::mutex lock;
  std::string path;
  std::atomic<bool> set{false};
};
LostCwd& lostCwd = *new LostCwd;

std::atomic<bool> tablesReady{false};

void ClearLostCwd() {
  std::lock_guard lock(lostCwd.lock);
  lostCwd.path.clear();
  lostCwd.set.store(false, std::memory_order_relaxed);
}

// True for every path at or below Tcl's current directory while that
// directory is one an unmount took away. Tcl keeps a current directory that
// no filesystem answers for as it is, so claiming these paths as missing and
// read-only makes the directory behave like a deleted one. Without the claim
// the native filesystem would answer for the path, and Tcl would silently
// take the process's own directory, or a native directory of the same name,
// as the current one.
bool InLostCwd(std::string_view key) {
  if (!lostCwd.set.load(std::memory_order_relaxed)) return false;
  std::string lost;
  {
    std::lock_guard lock(lostCwd.lock);
    lost = lostCwd.path;
  }
  if (lost.empty()) return false;
  Tcl_Obj* lostObj = Tcl_NewStringObj(lost.data(), static_cast<int>(lost.size()));
  Tcl_IncrRefCount(lostObj);
  // May swap lostObj for Tcl's own object of the same string.
  bool current = TclFSCwdPointerEquals(&lostObj);
  Tcl_DecrRefCount(lostObj);
  if (!current) {
    ClearLostCwd();  // a cd has moved Tcl elsewhere
    return false;
  }
  return key.compare(0, lost.size(), lost) == 0 &&
         (key.size() == lost.size() || key[lost.size()] == '/');
}

// When Tcl's current directory is one that an unmount took away and the
// absolute `pathPtr` was claimed only for that reason: stops claiming it, so
// that the native filesystem answers for it again, and returns true.
bool LeaveLostCwd(Tcl_Obj* pathPtr) {
  const char* path = Tcl_GetString(pathPtr);
  if (!lostCwd.set.load(std::memory_order_relaxed) || path[0] != '/') {
    return false;
  }
  packshell::MemPtr<char> key(AbsolutePath(path));
  if (CoversKey(key.get()) || !InLostCwd(key.get())) return false;
  ClearLostCwd();
  CrapvfsMountsChanged();
  return true;
}

// A claimed path that no member or directory supplies carries no node: it
// does not exist, and nothing can be made there.
int PathInFilesystem(Tcl_Obj* pathPtr, ClientData* clientDataPtr) {
  if (!tablesReady.load(std::memory_order_relaxed) ||
      (!AnyMount() && !lostCwd.set.load(std::memory_order_relaxed))) {
    return -1;
  }
  packshell::MemPtr<char> key(AbsolutePath(Tcl_GetString(pathPtr)));
  if (!key) return -1;
  CrapvfsNode* node;  // comes with a reference: the path object's
  if (!ClaimKey(key.get(), &node) && !InLostCwd(key.get())) return -1;
  *clientDataPtr = node;
  return TCL_OK;
}

ClientData DupInternalRep(ClientData clientData) {
  if (clientData) CrapvfsNodeRetain(static_cast<CrapvfsNode*>(clientData));
  return clientData;
}

// Tcl frees path objects in whichever thread holds them.
void FreeInternalRep(ClientData clientData) {
  if (clientData) CrapvfsNodeRelease(static_cast<CrapvfsNode*>(clientData));
}

// The node's key form, which is the normal form of every path that finds
// it.
Tcl_Obj* InternalToNormalized(ClientData clientData) {
  auto* node = static_cast<CrapvfsNode*>(clientData);
  if (!node) return nullptr;
  return Tcl_NewStringObj(node->key.data(), static_cast<int>(node->key.size()));
}

Tcl_Obj* FilesystemPathType(Tcl_Obj*) { return Tcl_NewStringObj("CRAP", -1); }

Tcl_Obj* FilesystemSeparator(Tcl_Obj*) { return Tcl_NewStringObj("/", -1); }

int Stat(Tcl_Obj* pathPtr, Tcl_StatBuf* buf) {
  CrapvfsNode* node = GetCrapvfsNode(pathPtr);
  if (!node) {
    errno = ENOENT;
    return -1;
  }
  std::memset(buf, 0, sizeof(*buf));
  // Read and execute for everyone: nothing in an archive can be written.
  buf->st_mode = (node->isDirectory ? S_IFDIR : S_IFREG) | 0555;
  buf->st_size = node->uncompressedSize;
  buf->st_atime = node->mtime;
  buf->st_mtime = node->mtime;
  buf->st_ctime = node->mtime;
  return 0;
}

int Access(Tcl_Obj* pathPtr, int mode) {
  if (mode & (W_OK | X_OK)) {
    errno = EACCES;
    return -1;
  }
  if (!GetCrapvfsNode(pathPtr)) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

// Tcl asks every filesystem other than the native one which of its mount
// points lie in a directory being globbed; that is how a mount point shows up
// in a listing of its parent. Only mount points directly in that directory
// count, and the pattern is matched against their names alone: glob
// characters in the directory's own name are literal.
//
// Tcl takes each mount point listed to lie below the directory's normal
// form, and cuts that many characters off its front to join the name to the
// directory as the caller spelled it. The normal form of a native directory
// resolves its links, so a mount point made through a link (keyed by that
// spelling) is listed as the normal form and its name: listed as it is, a
// link named longer or shorter than its target cut the name short or long.
int MatchMountPoints(Tcl_Obj* resultPtr, Tcl_Obj* pathPtr,
                     const char* pattern) {
  packshell::MemPtr<char> dir(AbsolutePath(Tcl_GetString(pathPtr)));
  if (!dir || !pattern) return TCL_OK;
  bool matchHidden = pattern[0] == '.';
  Tcl_Obj* normalDirectory = nullptr;
  for (const std::string& name : MountPointNamesIn(dir.get())) {
    if (name[0] == '.' && !matchHidden) continue;
    if (!Tcl_StringCaseMatch(name.c_str(), pattern, 0)) continue;
    if (!normalDirectory) {
      normalDirectory = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
      if (!normalDirectory) return TCL_OK;
    }
    std::string listedPath = Tcl_GetString(normalDirectory);
    if (listedPath.empty() || listedPath.back() != '/') listedPath += '/';
    listedPath += name;
    int count;
    Tcl_Obj** listed;
    Tcl_ListObjGetElements(nullptr, resultPtr, &count, &listed);
    bool known = false;
    for (int i = 0; i < count && !known; ++i) {
      known = Tcl_GetString(listed[i]) == listedPath;
    }
    if (known) continue;
    Tcl_ListObjAppendElement(
        nullptr, resultPtr,
        Tcl_NewStringObj(listedPath.data(),
                         static_cast<int>(listedPath.size())));
  }
  return TCL_OK;
}

// The directory path as the caller gave it, a separator and the child's
// name. Built as text: joining through Tcl's path layer would ask every
// filesystem for its volumes once per child.
Tcl_Obj* JoinChildPath(std::string_view directory, const char* name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return Tcl_NewStringObj(path.data(), static_cast<int>(path.size()));
}

// A listed child's path. Where the directory is spelled in its key form, as
// glob's own results are, the child's path is its key form too, and it
// comes with the node already claimed and its normal form known
// (Tcl_FSNewNativePath), so that opening it takes no claim, no
// normalisation and no lookup. Measured by bench/filesystem, reading all
// 11,000 members below a mount point five directories deep (glob, open,
// read, close): 181 ms with plain strings, 138 ms this way; a glob of 1,000
// entries alone went from 134 to 162 us. A directory spelled otherwise
// ("..", "//", relative) keeps its spelling in the result, as on the native
// filesystem.
Tcl_Obj* ChildPath(std::string_view directory, bool keyForm,
                   CrapvfsNode* child) {
  if (keyForm) {
    // The reference the listing gave passes to the path object, given back
    // by FreeInternalRep.
    if (Tcl_Obj* path = Tcl_FSNewNativePath(&crapvfsFilesystem, child)) {
      return path;
    }
  }
  Tcl_Obj* path = JoinChildPath(directory, child->nameString());
  CrapvfsNodeRelease(child);
  return path;
}

int MatchInDirectory(Tcl_Interp* interp, Tcl_Obj* resultPtr, Tcl_Obj* pathPtr,
                     const char* pattern, Tcl_GlobTypeData* types) {
  if (types && (types->type & TCL_GLOB_TYPE_MOUNT)) {
    return MatchMountPoints(resultPtr, pathPtr, pattern);
  }
  CrapvfsNode* node = GetCrapvfsNode(pathPtr);
  if (!node) {
    // A path that nothing supplies lists nothing, as a missing native
    // directory does; a node whose archive has gone is another matter.
    if (!Tcl_FSGetInternalRep(pathPtr, &crapvfsFilesystem)) return TCL_OK;
    return packshell::SetPosixError(interp, ESTALE, "stale file handle");
  }
  if (!pattern) {
    if (CrapvfsNodeMatchesType(node, types)) {
      Tcl_ListObjAppendElement(nullptr, resultPtr, pathPtr);
    }
    return TCL_OK;
  }
  if (!node->isDirectory) return TCL_OK;
  // As on the native filesystem, names beginning with "." are listed only
  // when the pattern or the type filter asks for hidden files.
  bool matchHidden =
      pattern[0] == '.' || (types && (types->perm & TCL_GLOB_PERM_HIDDEN));
  std::string_view directory = Tcl_GetString(pathPtr);
  bool keyForm = directory.size() > 1 && directory.front() == '/' &&
                 directory.back() != '/' &&
                 !NeedsCanonicalForm(directory.data());
  // Matched under the tree's shared lock, made into Tcl values after it.
  std::vector<CrapvfsNode*> matched =
      ListChildren(node, [&](const CrapvfsNode* child) {
        const char* childName = child->nameString();
        if (childName[0] == '.' && !matchHidden) return false;
        return CrapvfsNodeMatchesType(child, types) &&
               Tcl_StringCaseMatch(childName, pattern, 0);
      });
  for (CrapvfsNode* child : matched) {
    Tcl_ListObjAppendElement(nullptr, resultPtr,
                             ChildPath(directory, keyForm, child));
  }
  return TCL_OK;
}

const char* const* FileAttrStrings(Tcl_Obj*, Tcl_Obj**) {
  return kAttributeNames;
}

int FileAttrsGet(Tcl_Interp*, int index, Tcl_Obj* pathPtr,
                 Tcl_Obj** objPtrRef) {
  CrapvfsNode* node = GetCrapvfsNode(pathPtr);
  if (!node) return TCL_ERROR;
  switch (index) {
    case kAttrArchive: {
      std::string archivePath = NodeMount(node).archivePath;
      *objPtrRef = Tcl_NewStringObj(archivePath.data(),
                                    static_cast<int>(archivePath.size()));
      return TCL_OK;
    }
    case kAttrCompressedSize:
      *objPtrRef = Tcl_NewIntObj(node->compressedSize);
      return TCL_OK;
    case kAttrMethod:
      *objPtrRef = Tcl_NewStringObj(MethodName(node->method), -1);
      return TCL_OK;
    case kAttrMount: {
      std::string mountPoint = NodeMount(node).mountPoint;
      *objPtrRef = Tcl_NewStringObj(mountPoint.data(),
                                    static_cast<int>(mountPoint.size()));
      return TCL_OK;
    }
    case kAttrOffset:
      *objPtrRef = Tcl_NewIntObj(node->offset);
      return TCL_OK;
    case kAttrUncompressedSize:
      *objPtrRef = Tcl_NewIntObj(node->uncompressedSize);
      return TCL_OK;
    default:
      return TCL_ERROR;
  }
}

// Every attribute is read-only; Tcl reports the failure with an empty message.
int FileAttrsSet(Tcl_Interp*, int, Tcl_Obj*, Tcl_Obj*) { return TCL_ERROR; }

// Tcl 8.6 takes an empty delete or directory slot's ENOENT for "already
// gone" and reports success while the member stays, so the modifying slots
// answer "read-only file system" themselves.
int ReadOnly() {
  errno = EROFS;
  return -1;
}
int Utime(Tcl_Obj*, struct utimbuf*) { return ReadOnly(); }
int CreateDirectory(Tcl_Obj*) { return ReadOnly(); }
int RemoveDirectory(Tcl_Obj* pathPtr, int, Tcl_Obj** errorPtr) {
  *errorPtr = pathPtr;
  Tcl_IncrRefCount(pathPtr);
  return ReadOnly();
}
int DeleteFile(Tcl_Obj*) { return ReadOnly(); }

// No archive path is a link, and none can be made.
Tcl_Obj* Link(Tcl_Obj* pathPtr, Tcl_Obj* toPtr, int) {
  errno = toPtr ? EROFS : GetCrapvfsNode(pathPtr) ? EINVAL : ENOENT;
  return nullptr;
}

int Chdir(Tcl_Obj* pathPtr) {
  CrapvfsNode* node = GetCrapvfsNode(pathPtr);
  if (node && node->isDirectory) return 0;
  // A cd by absolute path into the directory an unmount took away, or below
  // it, is a cd into the native directory now there.
  if (!node && LeaveLostCwd(pathPtr)) return Tcl_FSChdir(pathPtr);
  errno = node ? ENOTDIR : ENOENT;
  return -1;
}

// Tcl 8.6 calls the load slot with a flags argument that its declared type
// lacks (Tcl_FSLoadFileProc2 behind the slot).
Tcl_FSLoadFileProc* const LoadFileWithFlags =
    reinterpret_cast<Tcl_FSLoadFileProc*>(
        reinterpret_cast<void (*)()>(LoadFile));

}  // namespace

const Tcl_Filesystem crapvfsFilesystem = {
    "crapvfs",                 // typeName
    sizeof(Tcl_Filesystem),    // structureLength
    TCL_FILESYSTEM_VERSION_1,  // version
    PathInFilesystem,          // pathInFilesystemProc
    DupInternalRep,            // dupInternalRepProc
    FreeInternalRep,           // freeInternalRepProc
    InternalToNormalized,      // internalToNormalizedProc
    nullptr,  // createInternalRepProc: every claim supplies the node
    nullptr,  // normalizePathProc: archive paths need none of their own
    FilesystemPathType,   // filesystemPathTypeProc
    FilesystemSeparator,  // filesystemSeparatorProc
    Stat,                 // statProc
    Access,               // accessProc
    OpenFileChannel,      // openFileChannelProc
    MatchInDirectory,     // matchInDirectoryProc
    Utime,                // utimeProc
    Link,                 // linkProc
    nullptr,  // listVolumesProc: mount points are directories, not volumes
    FileAttrStrings,  // fileAttrStringsProc
    FileAttrsGet,     // fileAttrsGetProc
    FileAttrsSet,     // fileAttrsSetProc
    CreateDirectory,  // createDirectoryProc
    RemoveDirectory,  // removeDirectoryProc
    DeleteFile,       // deleteFileProc
    nullptr,          // copyFileProc: Tcl copies through channels instead
    nullptr,  // renameFileProc: Tcl copies, then fails to delete the source
    nullptr,  // copyDirectoryProc: Tcl copies file by file instead
    nullptr,  // lstatProc: Tcl uses Stat
    LoadFileWithFlags,  // loadFileProc
    nullptr,            // getCwdProc: Tcl keeps the directory of the last Chdir
    Chdir,              // chdirProc
};

void CrapvfsMountsChanged() { Tcl_FSMountsChanged(&crapvfsFilesystem); }

CrapvfsNode* GetCrapvfsNode(Tcl_Obj* pathPtr) {
  auto* node = static_cast<CrapvfsNode*>(
      Tcl_FSGetInternalRep(pathPtr, &crapvfsFilesystem));
  // A node out of the path table is stale: its archive was unmounted, or a
  // later mount displaced it. One that is in it has a live archive.
  if (!node || !NodeIsLive(node)) return nullptr;
  return node;
}

// Follows Tcl's glob contract: a node is listed when it is of at least one
// requested type (members are files, nodes directories; nothing is a link,
// pipe, socket or device) and passes every requested permission as Access
// answers it (readable yes, writable and executable no).
int CrapvfsNodeMatchesType(const CrapvfsNode* node, Tcl_GlobTypeData* types) {
  if (!types) return 1;
  if (types->type != 0) {
    bool wanted = ((types->type & TCL_GLOB_TYPE_FILE) && !node->isDirectory) ||
                  ((types->type & TCL_GLOB_TYPE_DIR) && node->isDirectory);
    if (!wanted) return 0;
  }
  if (types->perm & (TCL_GLOB_PERM_W | TCL_GLOB_PERM_X)) return 0;
  if ((types->perm & TCL_GLOB_PERM_HIDDEN) && node->nameString()[0] != '.') {
    return 0;
  }
  return 1;
}

void SetLostCwd(const std::string& cwdKey) {
  std::lock_guard lock(lostCwd.lock);
  lostCwd.path = cwdKey;
  lostCwd.set.store(true, std::memory_order_relaxed);
}

bool CrapvfsTablesReady() { return tablesReady.load(std::memory_order_acquire); }

void CrapvfsInitTables() { tablesReady.store(true, std::memory_order_release); }

void SetOpenError(Tcl_Interp* interp, Tcl_Obj* pathPtr, const Status& status) {
  if (!interp) return;
  packshell::SetError(
      interp, status,
      Tcl_ObjPrintf("couldn't open \"%s\": %s", Tcl_GetString(pathPtr),
                    packshell::Reason(status)));
}

void SetOpenErrno(Tcl_Interp* interp, Tcl_Obj* pathPtr, int code) {
  SetOpenError(interp, pathPtr, Status::Errno(code));
}

ArchiveHandle* OpenArchiveHandle(Tcl_Interp* interp, Tcl_Obj* pathPtr) {
  Status status;
  ArchiveHandle* handle = nullptr;
  if (Tcl_FSGetFileSystemForPath(pathPtr) == &crapvfsFilesystem) {
    CrapvfsNode* node = GetCrapvfsNode(pathPtr);
    if (!node) {
      SetOpenErrno(interp, pathPtr, ENOENT);
      return nullptr;
    }
    ArchiveHandle* outer = RetainNodeHandle(node);
    handle = ArchiveHandle::OpenMember(outer, node->extent(), &status);
    outer->Release();
  } else {
    const char* native =
        static_cast<const char*>(Tcl_FSGetNativePath(pathPtr));
    if (!native) {
      SetOpenErrno(interp, pathPtr, ENOENT);
      return nullptr;
    }
    handle = ArchiveHandle::OpenFile(native, &status);
  }
  if (!handle) SetOpenError(interp, pathPtr, status);
  return handle;
}

}  // namespace crapvfs
