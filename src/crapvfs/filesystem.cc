// The filesystem record through which Tcl reaches mounted archives. It claims
// every path at or below a mount point, as any mount hides what lies beneath
// it, and answers every question from the tree built at mount time; nothing
// here reads the archive file. The driver is read-only: every slot that would
// change something fails with "read-only file system".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/alloc.h"
#include "common/tcl_holders.h"
#include "common/tcl_result.h"
#include "crapvfs/crapvfs_int.h"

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

// A claimed path that no member or directory supplies carries no node: it
// does not exist, and nothing can be made there.
int PathInFilesystem(Tcl_Obj* pathPtr, ClientData* clientDataPtr) {
  CrapvfsFile* node;
  if (!CrapvfsClaim(pathPtr, &node)) return -1;
  if (node) CrapvfsFileRetain(node);
  *clientDataPtr = node;
  return TCL_OK;
}

ClientData DupInternalRep(ClientData clientData) {
  if (clientData) CrapvfsFileRetain(static_cast<CrapvfsFile*>(clientData));
  return clientData;
}

void FreeInternalRep(ClientData clientData) {
  if (clientData) CrapvfsFileRelease(static_cast<CrapvfsFile*>(clientData));
}

// The node's key form: its names from the mount point down, which is the
// normal form of every path that finds it.
Tcl_Obj* InternalToNormalized(ClientData clientData) {
  auto* node = static_cast<CrapvfsFile*>(clientData);
  if (!node) return nullptr;
  size_t length = 0;
  for (const CrapvfsFile* n = node; n; n = n->parent) {
    int nameLength;
    Tcl_GetStringFromObj(n->name.get(), &nameLength);
    length += nameLength + (n->parent ? 1 : 0);
  }
  // Written straight into the object's string, from its end, one name at a
  // time up to the mount point: every path glob lists comes through here.
  Tcl_Obj* path = Tcl_NewObj();
  Tcl_SetObjLength(path, static_cast<int>(length));
  char* bytes = Tcl_GetString(path);
  size_t end = length;
  for (const CrapvfsFile* n = node; n; n = n->parent) {
    int nameLength;
    const char* name = Tcl_GetStringFromObj(n->name.get(), &nameLength);
    end -= nameLength;
    std::memcpy(bytes + end, name, nameLength);
    if (n->parent) bytes[--end] = '/';
  }
  return path;
}

Tcl_Obj* FilesystemPathType(Tcl_Obj*) { return Tcl_NewStringObj("CRAP", -1); }

Tcl_Obj* FilesystemSeparator(Tcl_Obj*) { return Tcl_NewStringObj("/", -1); }

int Stat(Tcl_Obj* pathPtr, Tcl_StatBuf* buf) {
  CrapvfsFile* node = GetCrapvfsFile(pathPtr);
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
  if (!GetCrapvfsFile(pathPtr)) {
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
  std::string_view directory = dir.get();
  bool matchHidden = pattern[0] == '.';
  Tcl_Obj* normalDirectory = nullptr;
  ForEachArchive([&](CrapvfsArchive* archive) {
    std::string_view mountPoint = Tcl_GetString(archive->mountPoint.get());
    size_t slash = mountPoint.rfind('/');
    if (mountPoint.substr(0, slash) != directory) return;
    const char* name = mountPoint.data() + slash + 1;
    if (name[0] == '.' && !matchHidden) return;
    if (!Tcl_StringCaseMatch(name, pattern, 0)) return;
    if (!normalDirectory) {
      normalDirectory = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
      if (!normalDirectory) return;
    }
    std::string listedPath = Tcl_GetString(normalDirectory);
    if (listedPath.empty() || listedPath.back() != '/') listedPath += '/';
    listedPath += name;
    // One archive may be mounted over another at the same point.
    int count;
    Tcl_Obj** listed;
    Tcl_ListObjGetElements(nullptr, resultPtr, &count, &listed);
    for (int i = 0; i < count; ++i) {
      if (Tcl_GetString(listed[i]) == listedPath) return;
    }
    Tcl_ListObjAppendElement(
        nullptr, resultPtr,
        Tcl_NewStringObj(listedPath.data(),
                         static_cast<int>(listedPath.size())));
  });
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
                   CrapvfsFile* child) {
  if (keyForm) {
    CrapvfsFileRetain(child);  // the path object's, given back by
                               // FreeInternalRep
    if (Tcl_Obj* path = Tcl_FSNewNativePath(&crapvfsFilesystem, child)) {
      return path;
    }
    CrapvfsFileRelease(child);
  }
  return JoinChildPath(directory, Tcl_GetString(child->name.get()));
}

int MatchInDirectory(Tcl_Interp* interp, Tcl_Obj* resultPtr, Tcl_Obj* pathPtr,
                     const char* pattern, Tcl_GlobTypeData* types) {
  if (types && (types->type & TCL_GLOB_TYPE_MOUNT)) {
    return MatchMountPoints(resultPtr, pathPtr, pattern);
  }
  CrapvfsFile* node = GetCrapvfsFile(pathPtr);
  if (!node) {
    // A path that nothing supplies lists nothing, as a missing native
    // directory does; a node whose archive has gone is another matter.
    if (!Tcl_FSGetInternalRep(pathPtr, &crapvfsFilesystem)) return TCL_OK;
    packshell::SetErrorResult(interp, "stale file handle");
    return TCL_ERROR;
  }
  if (!pattern) {
    if (CrapvfsFileMatchesType(node, types)) {
      Tcl_ListObjAppendElement(nullptr, resultPtr, pathPtr);
    }
    return TCL_OK;
  }
  Tcl_HashTable* children = CrapvfsChildren(node);
  if (!children) return TCL_OK;
  // As on the native filesystem, names beginning with "." are listed only
  // when the pattern or the type filter asks for hidden files.
  bool matchHidden =
      pattern[0] == '.' || (types && (types->perm & TCL_GLOB_PERM_HIDDEN));
  std::string_view directory = Tcl_GetString(pathPtr);
  bool keyForm = directory.size() > 1 && directory.front() == '/' &&
                 directory.back() != '/' &&
                 !NeedsCanonicalForm(directory.data());
  Tcl_HashSearch search;
  for (Tcl_HashEntry* entry = Tcl_FirstHashEntry(children, &search);
       entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
    auto* child = static_cast<CrapvfsFile*>(Tcl_GetHashValue(entry));
    const char* childName = Tcl_GetString(child->name.get());
    if (childName[0] == '.' && !matchHidden) continue;
    if (CrapvfsFileMatchesType(child, types) &&
        Tcl_StringCaseMatch(childName, pattern, 0)) {
      Tcl_ListObjAppendElement(nullptr, resultPtr,
                               ChildPath(directory, keyForm, child));
    }
  }
  return TCL_OK;
}

const char* const* FileAttrStrings(Tcl_Obj*, Tcl_Obj**) {
  return kAttributeNames;
}

int FileAttrsGet(Tcl_Interp*, int index, Tcl_Obj* pathPtr,
                 Tcl_Obj** objPtrRef) {
  CrapvfsFile* node = GetCrapvfsFile(pathPtr);
  if (!node) return TCL_ERROR;
  switch (index) {
    case kAttrArchive:
      *objPtrRef = Tcl_DuplicateObj(node->archive->archivePath.get());
      return TCL_OK;
    case kAttrCompressedSize:
      *objPtrRef = Tcl_NewIntObj(node->compressedSize);
      return TCL_OK;
    case kAttrMethod:
      *objPtrRef = Tcl_NewStringObj(MethodName(node->method), -1);
      return TCL_OK;
    case kAttrMount:
      *objPtrRef = Tcl_DuplicateObj(node->archive->mountPoint.get());
      return TCL_OK;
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
  errno = toPtr ? EROFS : GetCrapvfsFile(pathPtr) ? EINVAL : ENOENT;
  return nullptr;
}

int Chdir(Tcl_Obj* pathPtr) {
  CrapvfsFile* node = GetCrapvfsFile(pathPtr);
  if (node && node->isDirectory) return 0;
  // A cd by absolute path into the directory an unmount took away, or below
  // it, is a cd into the native directory now there.
  if (!node && CrapvfsLeaveLostCwd(pathPtr)) return Tcl_FSChdir(pathPtr);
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

}  // namespace crapvfs
