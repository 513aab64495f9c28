// The process-wide mount table: one record per mounted archive, and one node
// per directory and member of every mounted archive, keyed by absolute path.
// Mounting reads an archive's member headers once and builds its tree here;
// the filesystem driver and the member channels answer everything from it.
//
// Lifetimes. The path table holds one reference on each node, every claimed
// Tcl path object one more, and every node one on its parent. A `children`
// table lists only nodes that are in the path table: a node leaves its
// parent's listing the moment it leaves the path table, so no listing ever
// reaches a released node. An unmounted archive's record stays allocated,
// marked stale, until the last node naming it is released.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/alloc.h"
#include "common/tcl_holders.h"
#include "common/tcl_result.h"
#include "crapvfs/crapvfs.h"
#include "crapvfs/crapvfs_int.h"

namespace crapvfs {

using packshell::MemAlloc;
using packshell::MemFree;
using packshell::MemPtr;
using packshell::ObjRef;
using packshell::SetErrorResult;

namespace {

struct MountTables {
  Tcl_HashTable pathTable;     // key form -> CrapvfsFile*
  Tcl_HashTable archiveTable;  // "archive:mountPoint" -> CrapvfsArchive*
  int initialised = 0;
  // Whether directories list their children. The listings are made at the
  // first glob or unmount that needs them, and kept up to date from then on:
  // the runtime's own mount at every start would otherwise fill a table for
  // every directory that no script ever lists (a seventh of the mount).
  bool childrenIndexed = false;
  ObjRef lostCwd;  // Tcl's current directory when an unmount took it away,
                   // in key form; none once Tcl has moved on
};
// Never destroyed: Tcl is finalised before static destructors would run.
MountTables& local = *new MountTables;

// Tcl's own test of its current directory against a path, by string; it
// asks no filesystem, so it is safe to call while a path is being claimed.
extern "C" int TclFSCwdPointerEquals(Tcl_Obj** pathPtrPtr);

void SetLostCwd(Tcl_Obj* key) { local.lostCwd = ObjRef(key); }

// True for every path at or below Tcl's current directory while that
// directory is one an unmount took away. Tcl keeps a current directory that
// no filesystem answers for as it is, so claiming these paths as missing and
// read-only makes the directory behave like a deleted one. Without the claim
// the native filesystem would answer for the path, and Tcl would silently
// take the process's own directory, or a native directory of the same name,
// as the current one.
bool InLostCwd(std::string_view key) {
  if (!local.lostCwd) return false;
  Tcl_Obj* lost = local.lostCwd.get();
  if (!TclFSCwdPointerEquals(&lost)) {
    SetLostCwd(nullptr);  // a cd has moved Tcl elsewhere
    return false;
  }
  int length;
  const char* lostKey = Tcl_GetStringFromObj(lost, &length);
  return key.compare(0, length, lostKey) == 0 &&
         (key.size() == static_cast<size_t>(length) || key[length] == '/');
}

void FreeArchiveRecord(CrapvfsArchive* archive) {
  archive->handle->Release();
  archive->~CrapvfsArchive();
  MemFree(archive);
}

void MakeChildTable(CrapvfsFile* directory) {
  directory->children =
      static_cast<Tcl_HashTable*>(MemAlloc(sizeof(Tcl_HashTable)));
  Tcl_InitHashTable(directory->children, TCL_STRING_KEYS);
}

// Gives every directory its listing: each node of the path table is listed
// by its parent, as EnterChild would have listed it.
void IndexChildren() {
  if (local.childrenIndexed) return;
  local.childrenIndexed = true;
  Tcl_HashSearch search;
  for (Tcl_HashEntry* entry = Tcl_FirstHashEntry(&local.pathTable, &search);
       entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
    auto* node = static_cast<CrapvfsFile*>(Tcl_GetHashValue(entry));
    if (node->isDirectory && !node->children) MakeChildTable(node);
    CrapvfsFile* parent = node->parent;
    if (!parent) continue;
    if (!parent->children) MakeChildTable(parent);
    int isNew;
    Tcl_SetHashValue(
        Tcl_CreateHashEntry(
            parent->children,
            static_cast<const char*>(Tcl_GetHashKey(&local.pathTable, entry)),
            &isNew),
        node);
  }
}

CrapvfsFile* NewNode(CrapvfsArchive* archive, Tcl_Obj* name, bool isDirectory,
                     CrapvfsFile* parent) {
  auto* node = new (MemAlloc(sizeof(CrapvfsFile))) CrapvfsFile;
  node->name = ObjRef(name);
  node->archive = archive;
  archive->nodeCount++;
  node->isDirectory = isDirectory;
  node->parent = parent;
  if (parent) CrapvfsFileRetain(parent);
  if (isDirectory && local.childrenIndexed) MakeChildTable(node);
  return node;
}

void EnterChild(CrapvfsFile* parent, const char* key, CrapvfsFile* child) {
  if (!parent || !local.childrenIndexed) return;
  int isNew;
  Tcl_HashEntry* entry = Tcl_CreateHashEntry(parent->children, key, &isNew);
  if (isNew) Tcl_SetHashValue(entry, child);
}

// Takes the node of `entry` out of the path table and out of its parent's
// listing, and gives back the path table's reference.
void DetachNode(Tcl_HashEntry* entry) {
  auto* node = static_cast<CrapvfsFile*>(Tcl_GetHashValue(entry));
  const char* key =
      static_cast<const char*>(Tcl_GetHashKey(&local.pathTable, entry));
  if (node->parent && node->parent->children) {
    Tcl_HashEntry* listed = Tcl_FindHashEntry(node->parent->children, key);
    if (listed && Tcl_GetHashValue(listed) == node) {
      Tcl_DeleteHashEntry(listed);
    }
  }
  node->inPathTable = 0;
  Tcl_DeleteHashEntry(entry);
  CrapvfsFileRelease(node);
}

CrapvfsArchive* LiveArchiveMountedAt(std::string_view key) {
  CrapvfsArchive* found = nullptr;
  ForEachArchive([&](CrapvfsArchive* archive) {
    if (!found && key == Tcl_GetString(archive->mountPoint.get())) {
      found = archive;
    }
  });
  return found;
}

// A mount whose mount point is `key` or one of its directories.
CrapvfsArchive* MountCovering(std::string_view key) {
  CrapvfsArchive* found = nullptr;
  ForEachArchive([&](CrapvfsArchive* archive) {
    int length;
    const char* mountKey =
        Tcl_GetStringFromObj(archive->mountPoint.get(), &length);
    if (!found && key.size() >= static_cast<size_t>(length) &&
        key.compare(0, length, mountKey) == 0 &&
        (key.size() == static_cast<size_t>(length) || key[length] == '/')) {
      found = archive;
    }
  });
  return found;
}

// True when a directory above `key` is a member, so that nothing at `key`
// can be a directory.
bool LiesBelowMember(std::string key) {
  for (;;) {
    size_t slash = key.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    key.resize(slash);
    Tcl_HashEntry* entry = Tcl_FindHashEntry(&local.pathTable, key.c_str());
    if (entry &&
        !static_cast<CrapvfsFile*>(Tcl_GetHashValue(entry))->isDirectory) {
      return true;
    }
  }
}

void Reassign(CrapvfsFile* node, CrapvfsArchive* archive) {
  node->archive->nodeCount--;
  node->archive = archive;
  archive->nodeCount++;
}

// Removes every node of an unmounted archive from the tree. A directory that
// another mount still needs (it holds that mount's nodes, or is its mount
// point) stays and passes to that mount; the deepest paths go first, so a
// directory is judged after everything below it has been removed.
void RemoveArchiveNodes(CrapvfsArchive* archive) {
  // A directory stays for the mount whose nodes it lists.
  IndexChildren();
  // (key length, entry) of every node of the archive, deepest first.
  std::vector<std::pair<size_t, Tcl_HashEntry*>> byDepth;
  Tcl_HashSearch search;
  for (Tcl_HashEntry* entry = Tcl_FirstHashEntry(&local.pathTable, &search);
       entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
    if (static_cast<CrapvfsFile*>(Tcl_GetHashValue(entry))->archive ==
        archive) {
      byDepth.emplace_back(std::strlen(static_cast<const char*>(
                               Tcl_GetHashKey(&local.pathTable, entry))),
                           entry);
    }
  }
  std::stable_sort(
      byDepth.begin(), byDepth.end(),
      [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [length, entry] : byDepth) {
    auto* node = static_cast<CrapvfsFile*>(Tcl_GetHashValue(entry));
    if (node->isDirectory) {
      const char* key =
          static_cast<const char*>(Tcl_GetHashKey(&local.pathTable, entry));
      CrapvfsArchive* heir = LiveArchiveMountedAt(key);
      if (!heir && node->children->numEntries > 0) {
        Tcl_HashSearch childSearch;
        heir = static_cast<CrapvfsFile*>(Tcl_GetHashValue(Tcl_FirstHashEntry(
                                             node->children, &childSearch)))
                   ->archive;
      }
      if (heir) {
        Reassign(node, heir);
        continue;
      }
    }
    DetachNode(entry);
  }
}

void UnmountRecord(Tcl_HashEntry* archiveEntry) {
  auto* archive = static_cast<CrapvfsArchive*>(Tcl_GetHashValue(archiveEntry));
  Tcl_DeleteHashEntry(archiveEntry);
  archive->refCount = 0;
  // Held like a node while its nodes go, so that releasing the last of them
  // does not free the record under this loop.
  archive->nodeCount++;
  ReleaseNativeCopies(archive);
  RemoveArchiveNodes(archive);
  if (--archive->nodeCount == 0) FreeArchiveRecord(archive);
}

// Serves the chain walk from a window over the archive, so that the headers
// of small members cost one read per window, not one read each.
class WindowRecordReader : public RecordReader {
 public:
  explicit WindowRecordReader(ArchiveSource& source) : source_(source) {}

  bool ReadAt(int64_t offset, char* buffer, int count) override {
    if (offset < windowStart_ ||
        offset + count > windowStart_ + windowLength_) {
      int got = source_.ReadAt(offset, window_, kWindowSize);
      if (got < 0) return false;
      windowStart_ = offset;
      windowLength_ = got;
      if (count > got) return false;
    }
    std::memcpy(buffer, window_ + (offset - windowStart_), count);
    return true;
  }

 private:
  // Large enough to hold the headers of dozens of small members, small
  // enough that a header between large members costs little extra.
  static constexpr int kWindowSize = 16384;
  ArchiveSource& source_;
  char window_[kWindowSize];
  int64_t windowStart_ = 0;
  int64_t windowLength_ = 0;
};

// Gives back the handle's reference on every way out of a mount that did
// not hand it to a record.
struct HandleHolder {
  ArchiveHandle* handle;
  ~HandleHolder() {
    if (handle) handle->Release();
  }
  ArchiveHandle* release() { return std::exchange(handle, nullptr); }
};

int ListMounts(Tcl_Interp* interp) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  ForEachArchive([&](CrapvfsArchive* archive) {
    Tcl_ListObjAppendElement(nullptr, list,
                             Tcl_DuplicateObj(archive->archivePath.get()));
  });
  Tcl_SetObjResult(interp, list);
  return TCL_OK;
}

int QueryMount(Tcl_Interp* interp, const char* archivePath) {
  MemPtr<char> absArchive(AbsolutePath(archivePath));
  CrapvfsArchive* found = nullptr;
  if (absArchive) {
    ForEachArchive([&](CrapvfsArchive* archive) {
      if (!found && std::strcmp(Tcl_GetString(archive->archivePath.get()),
                                absArchive.get()) == 0) {
        found = archive;
      }
    });
  }
  if (!found) {
    SetErrorResult(interp, "archive not mounted by crapvfs");
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_DuplicateObj(found->mountPoint.get()));
  return TCL_OK;
}

// A member's place in the tree, decided before anything is entered.
struct PlannedMember {
  const MemberHeader* header;
  char* key;  // its key form, NUL-terminated, in the plan's buffer
  size_t keyLength;
  size_t relStart;  // where the path below the mount point begins in key
};

// Every member's place, and one buffer that holds all their keys: a string
// of its own for each key cost an allocation and a release per member, a
// fifth of the mount.
struct Plan {
  std::vector<PlannedMember> members;
  std::string keys;  // reserved whole before the first key: never moves
};

// Checks that the archive's members form a tree that can be entered without
// a member ever standing where a directory is needed, in this archive or
// against what is mounted already. Nothing is changed.
bool PlanMembers(const std::string& mountKey,
                 const std::vector<MemberHeader>& members, Plan* plan) {
  // Views into mountKey and the plan's keys: copying every key into the set
  // cost as much as the rest of the plan. The set holds directories only;
  // the members are checked against it once it is complete, which spares
  // an entry for every member (a third of the runtime's mount at every
  // start).
  plan->members.reserve(members.size());
  // A key is the mount point, "/", the stored name at most (the name's
  // form only loses characters), and a NUL.
  size_t keysSize = 0;
  for (const MemberHeader& header : members) {
    keysSize += mountKey.size() + header.name.size() + 2;
  }
  plan->keys.reserve(keysSize);
  std::unordered_set<std::string_view> directories;
  directories.insert(mountKey);
  // The first mount, the runtime's own at every start, meets nothing.
  bool tableEmpty = local.pathTable.numEntries == 0;
  auto existingIs = [tableEmpty](std::string_view key, bool directory) {
    if (tableEmpty) return false;
    Tcl_HashEntry* entry =
        Tcl_FindHashEntry(&local.pathTable, std::string(key).c_str());
    return entry &&
           static_cast<bool>(static_cast<CrapvfsFile*>(Tcl_GetHashValue(entry))
                                 ->isDirectory) == directory;
  };
  // Members usually come directory by directory: the directories of the
  // previous member need no second look.
  std::string_view previousDirectory;
  std::string& keys = plan->keys;
  for (const MemberHeader& header : members) {
    size_t keyStart = keys.size();
    keys.append(mountKey).push_back('/');
    size_t relStart = mountKey.size() + 1;
    if (!AppendMemberRelativePath(header.name, &keys)) {
      return false;  // the mount point itself, or no name
    }
    size_t keyLength = keys.size() - keyStart;
    keys.push_back('\0');
    plan->members.push_back(
        PlannedMember{&header, keys.data() + keyStart, keyLength, relStart});
    std::string_view key(keys.data() + keyStart, keyLength);
    std::string_view directory = key.substr(0, key.rfind('/'));
    bool directoriesSeen = directory == previousDirectory;
    for (size_t slash = key.find('/', relStart);
         !directoriesSeen && slash != std::string_view::npos;
         slash = key.find('/', slash + 1)) {
      std::string_view dir = key.substr(0, slash);
      if (directories.insert(dir).second && existingIs(dir, false)) {
        return false;
      }
    }
    previousDirectory = directory;
  }
  for (const PlannedMember& planned : plan->members) {
    std::string_view key(planned.key, planned.keyLength);
    if (directories.count(key) || existingIs(key, true)) return false;
  }
  return true;
}

CrapvfsFile* FindOrAddDirectory(CrapvfsArchive* archive, const char* key,
                                std::string_view name, CrapvfsFile* parent) {
  int isNew;
  Tcl_HashEntry* entry = Tcl_CreateHashEntry(&local.pathTable, key, &isNew);
  if (!isNew) return static_cast<CrapvfsFile*>(Tcl_GetHashValue(entry));
  CrapvfsFile* node = NewNode(
      archive, Tcl_NewStringObj(name.data(), static_cast<int>(name.size())),
      true, parent);
  Tcl_SetHashValue(entry, node);
  EnterChild(parent, key, node);
  return node;
}

// The directory node of the member entered last, so that its siblings need
// no walk from the mount point.
struct LastDirectory {
  std::string_view key;
  CrapvfsFile* node = nullptr;
};

// Enters one planned member and the directories above it that are missing.
// A later member at the same path displaces the earlier node.
void AddPathToArchive(CrapvfsArchive* archive, CrapvfsFile* mountNode,
                      const PlannedMember& planned, LastDirectory* last) {
  char* key = planned.key;
  std::string_view keyView(key, planned.keyLength);
  CrapvfsFile* prev = mountNode;
  size_t componentStart = planned.relStart;
  size_t lastSlash = keyView.rfind('/');
  if (last->node && keyView.substr(0, lastSlash) == last->key) {
    prev = last->node;
    componentStart = lastSlash + 1;
  }
  for (size_t slash = keyView.find('/', componentStart);
       slash != std::string_view::npos;
       slash = keyView.find('/', componentStart)) {
    key[slash] = '\0';
    prev = FindOrAddDirectory(
        archive, key, keyView.substr(componentStart, slash - componentStart),
        prev);
    key[slash] = '/';
    componentStart = slash + 1;
  }

  int isNew;
  Tcl_HashEntry* entry = Tcl_CreateHashEntry(&local.pathTable, key, &isNew);
  if (!isNew) {
    DetachNode(entry);
    entry = Tcl_CreateHashEntry(&local.pathTable, key, &isNew);
  }
  std::string_view name = keyView.substr(componentStart);
  CrapvfsFile* node = NewNode(
      archive, Tcl_NewStringObj(name.data(), static_cast<int>(name.size())),
      false, prev);
  const MemberHeader& header = *planned.header;
  node->method = header.method;
  node->mtime = header.mtime;
  node->offset = header.offset;
  node->uncompressedSize = header.uncompressedSize;
  node->compressedSize = header.compressedSize;
  Tcl_SetHashValue(entry, node);
  EnterChild(prev, key, node);
  last->key = keyView.substr(0, lastSlash);
  last->node = prev;
}

int MountArchive(Tcl_Interp* interp, const char* archivePath,
                 const char* mountPoint) {
  if (mountPoint[0] == '\0') {
    SetErrorResult(interp, "cannot mount an archive on an empty path");
    return TCL_ERROR;
  }
  MemPtr<char> absArchive(AbsolutePath(archivePath));
  MemPtr<char> absMount(AbsolutePath(mountPoint));
  if (!absArchive || !absMount) {
    SetErrorResult(interp,
                   "cannot resolve a relative path: no current directory");
    return TCL_ERROR;
  }
  std::string mountKey = absMount.get();
  if (mountKey.empty()) {
    SetErrorResult(interp, "cannot mount an archive on the root directory");
    return TCL_ERROR;
  }
  std::string tableKey = std::string(absArchive.get()) + ":" + mountKey;
  if (Tcl_FindHashEntry(&local.archiveTable, tableKey.c_str())) return TCL_OK;
  Tcl_HashEntry* mountEntry =
      Tcl_FindHashEntry(&local.pathTable, mountKey.c_str());
  if (mountEntry &&
      !static_cast<CrapvfsFile*>(Tcl_GetHashValue(mountEntry))->isDirectory) {
    SetErrorResult(interp, "mount point is a member of a mounted archive");
    return TCL_ERROR;
  }
  if (LiesBelowMember(mountKey)) {
    SetErrorResult(interp,
                   "mount point is below a member of a mounted archive");
    return TCL_ERROR;
  }

  ObjRef archivePathObj(Tcl_NewStringObj(archivePath, -1));
  HandleHolder handle{ArchiveHandle::Open(interp, archivePathObj.get())};
  if (!handle.handle) return TCL_ERROR;
  std::vector<MemberHeader> members;
  int64_t archiveStart = 0;
  WindowRecordReader reader(*handle.handle);
  switch (ReadMemberHeaders(reader, handle.handle->size(), &members,
                            &archiveStart)) {
    case ChainResult::kOk:
      break;
    case ChainResult::kNoEndRecord:
      SetErrorResult(interp, "bad end of central directory record");
      return TCL_ERROR;
    case ChainResult::kBadRecord:
      SetErrorResult(interp, "bad central file record");
      return TCL_ERROR;
  }

  Plan plan;
  if (!PlanMembers(mountKey, members, &plan)) {
    SetErrorResult(interp, "bad central file record");
    return TCL_ERROR;
  }

  // From here on nothing can fail.
  auto* archive = new (MemAlloc(sizeof(CrapvfsArchive))) CrapvfsArchive;
  archive->archivePath = ObjRef(Tcl_NewStringObj(absArchive.get(), -1));
  archive->mountPoint = ObjRef(Tcl_NewStringObj(absMount.get(), -1));
  archive->handle = handle.release();
  archive->archiveStart = archiveStart;
  int isNew;
  Tcl_SetHashValue(
      Tcl_CreateHashEntry(&local.archiveTable, tableKey.c_str(), &isNew),
      archive);

  CrapvfsFile* mountNode = FindOrAddDirectory(archive, mountKey.c_str(),
                                              mountKey, /*parent=*/nullptr);
  LastDirectory last;
  for (const PlannedMember& planned : plan.members) {
    AddPathToArchive(archive, mountNode, planned, &last);
  }
  CrapvfsMountsChanged();
  Tcl_SetObjResult(interp, Tcl_NewStringObj(mountPoint, -1));
  return TCL_OK;
}

}  // namespace

bool CrapvfsTablesReady() { return local.initialised != 0; }

void CrapvfsInitTables() {
  Tcl_InitHashTable(&local.pathTable, TCL_STRING_KEYS);
  Tcl_InitHashTable(&local.archiveTable, TCL_STRING_KEYS);
  local.initialised = 1;
}

Tcl_HashTable* ArchiveTable() { return &local.archiveTable; }

void CrapvfsFileRetain(CrapvfsFile* node) { node->refCount++; }

void CrapvfsFileRelease(CrapvfsFile* node) {
  if (--node->refCount > 0) return;
  if (node->children) {
    Tcl_DeleteHashTable(node->children);
    MemFree(node->children);
  }
  CrapvfsFile* parent = node->parent;
  CrapvfsArchive* archive = node->archive;
  node->~CrapvfsFile();
  MemFree(node);
  if (parent) CrapvfsFileRelease(parent);
  if (--archive->nodeCount == 0 && archive->refCount == 0) {
    FreeArchiveRecord(archive);
  }
}

Tcl_HashTable* CrapvfsChildren(CrapvfsFile* directory) {
  IndexChildren();
  return directory->children;
}

bool CrapvfsClaim(Tcl_Obj* pathPtr, CrapvfsFile** node) {
  *node = nullptr;
  if (!local.initialised ||
      (local.archiveTable.numEntries == 0 && !local.lostCwd)) {
    return false;
  }
  MemPtr<char> key(AbsolutePath(Tcl_GetString(pathPtr)));
  if (!key) return false;
  Tcl_HashEntry* entry = Tcl_FindHashEntry(&local.pathTable, key.get());
  if (entry) {
    *node = static_cast<CrapvfsFile*>(Tcl_GetHashValue(entry));
    return true;
  }
  return MountCovering(key.get()) != nullptr || InLostCwd(key.get());
}

bool CrapvfsCoversKey(std::string_view key) {
  return local.initialised && local.archiveTable.numEntries > 0 &&
         MountCovering(key) != nullptr;
}

bool CrapvfsLeaveLostCwd(Tcl_Obj* pathPtr) {
  const char* path = Tcl_GetString(pathPtr);
  if (!local.lostCwd || path[0] != '/') return false;
  MemPtr<char> key(AbsolutePath(path));
  if (MountCovering(key.get()) || !InLostCwd(key.get())) return false;
  SetLostCwd(nullptr);
  CrapvfsMountsChanged();
  return true;
}

CrapvfsFile* GetCrapvfsFile(Tcl_Obj* pathPtr) {
  auto* node = static_cast<CrapvfsFile*>(
      Tcl_FSGetInternalRep(pathPtr, &crapvfsFilesystem));
  if (!node || !node->inPathTable || node->archive->refCount == 0) {
    return nullptr;
  }
  return node;
}

// Follows Tcl's glob contract: a node is listed when it is of at least one
// requested type (members are files, nodes directories; nothing is a link,
// pipe, socket or device) and passes every requested permission as Access
// answers it (readable yes, writable and executable no).
int CrapvfsFileMatchesType(const CrapvfsFile* node, Tcl_GlobTypeData* types) {
  if (!types) return 1;
  if (types->type != 0) {
    bool wanted = ((types->type & TCL_GLOB_TYPE_FILE) && !node->isDirectory) ||
                  ((types->type & TCL_GLOB_TYPE_DIR) && node->isDirectory);
    if (!wanted) return 0;
  }
  if (types->perm & (TCL_GLOB_PERM_W | TCL_GLOB_PERM_X)) return 0;
  if ((types->perm & TCL_GLOB_PERM_HIDDEN) &&
      Tcl_GetString(node->name.get())[0] != '.') {
    return 0;
  }
  return 1;
}

}  // namespace crapvfs

using namespace crapvfs;

int Crapvfs_Mount(Tcl_Interp* interp, const char* archive,
                  const char* mountPoint) {
  if (!local.initialised && Crapvfs_Init(interp) != TCL_OK) {
    SetErrorResult(interp, "failed to initialize crapvfs");
    return TCL_ERROR;
  }
  if (!archive && !mountPoint) return ListMounts(interp);
  if (!archive) {
    SetErrorResult(interp, "no archive to mount");
    return TCL_ERROR;
  }
  if (!mountPoint) return QueryMount(interp, archive);
  return MountArchive(interp, archive, mountPoint);
}

int Crapvfs_Unmount(Tcl_Interp* interp, const char* mountPoint) {
  // Mount points are held in their key form: an absolute argument is matched
  // in the same form ("//", "." and ".." resolved), keeping a trailing "/".
  MemPtr<char> canonical(mountPoint[0] == '/' ? CanonicalPath("/", mountPoint)
                                              : packshell::StrDup(mountPoint));
  std::vector<Tcl_HashEntry*> matches;
  if (local.initialised) {
    Tcl_HashSearch search;
    for (Tcl_HashEntry* entry =
             Tcl_FirstHashEntry(&local.archiveTable, &search);
         entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
      auto* archive = static_cast<CrapvfsArchive*>(Tcl_GetHashValue(entry));
      if (Tcl_StringCaseMatch(canonical.get(),
                              Tcl_GetString(archive->mountPoint.get()), 0)) {
        matches.push_back(entry);
      }
    }
  }
  if (matches.empty()) {
    SetErrorResult(interp,
                   Tcl_ObjPrintf("%s is not a crapvfs mount", mountPoint));
    return TCL_ERROR;
  }
  ObjRef cwd = ObjRef::Adopt(Tcl_FSGetCwd(nullptr));
  MemPtr<char> cwdKey(cwd ? AbsolutePath(Tcl_GetString(cwd.get())) : nullptr);
  bool cwdWasMounted = cwdKey && MountCovering(cwdKey.get());
  for (Tcl_HashEntry* entry : matches) UnmountRecord(entry);
  if (cwdWasMounted && !MountCovering(cwdKey.get())) SetLostCwd(cwd.get());
  CrapvfsMountsChanged();
  return TCL_OK;
}
