// The process-wide mount tree: one record per mounted archive, and one node
// per directory and member of every mounted archive, keyed by absolute path.
// Mounting reads an archive's member headers once and builds its tree here;
// the filesystem driver and the member channels answer everything from it.
// Part of the archive core: no Tcl here (the locks are described in core.h).
//
// Lifetimes. The path table holds one reference on each node, every claimed
// Tcl path object one more, and every node one on its parent. A `children`
// listing holds only nodes that are in the path table: a node leaves its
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

#include "crapvfs/core.h"

namespace crapvfs {

namespace {

using ChildMap = std::unordered_map<std::string_view, CrapvfsNode*>;

struct MountTree {
  std::shared_mutex lock;
  // key -> node; each key views its node's own `key`.
  std::unordered_map<std::string_view, CrapvfsNode*> pathTable;
  std::vector<CrapvfsArchive*> archives;  // live mounts, in mount order
  // Whether directories list their children. The listings are made at the
  // first glob or unmount that needs them, and kept up to date from then on:
  // the runtime's own mount at every start would otherwise fill a table for
  // every directory that no script ever lists (a seventh of the mount).
  std::atomic<bool> childrenIndexed{false};
  // Mirrors archives.empty() for the claims of a process that mounts
  // nothing but its own archive, or nothing at all.
  std::atomic<bool> anyMount{false};
};
// Never destroyed: Tcl is finalised before static destructors would run, and
// path objects may give back nodes until then.
MountTree& tree = *new MountTree;

void DropArchiveHold(CrapvfsArchive* archive) {
  if (archive->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  archive->handle->Release();
  delete archive;
}

void MakeChildTable(CrapvfsNode* directory) { directory->children = new ChildMap; }

// Gives every directory its listing: each node of the path table is listed
// by its parent, as EnterChild would have listed it. Exclusive lock.
void IndexChildren() {
  if (tree.childrenIndexed.load(std::memory_order_relaxed)) return;
  for (const auto& [key, node] : tree.pathTable) {
    if (node->isDirectory && !node->children) MakeChildTable(node);
    CrapvfsNode* parent = node->parent;
    if (!parent) continue;
    if (!parent->children) MakeChildTable(parent);
    parent->children->emplace(node->name(), node);
  }
  tree.childrenIndexed.store(true, std::memory_order_release);
}

// A node of `archive` at `key`, whose last component starts at `nameStart`.
CrapvfsNode* NewNode(CrapvfsArchive* archive, std::string_view key,
                     size_t nameStart, bool isDirectory, CrapvfsNode* parent) {
  auto* node = new CrapvfsNode;
  node->key.assign(key);
  node->nameStart = static_cast<uint32_t>(nameStart);
  node->archive = archive;
  archive->holds.fetch_add(1, std::memory_order_relaxed);
  node->isDirectory = isDirectory;
  node->parent = parent;
  if (parent) CrapvfsNodeRetain(parent);
  if (isDirectory && tree.childrenIndexed.load(std::memory_order_relaxed)) {
    MakeChildTable(node);
  }
  return node;
}

void EnterChild(CrapvfsNode* parent, CrapvfsNode* child) {
  if (!parent || !tree.childrenIndexed.load(std::memory_order_relaxed)) return;
  parent->children->emplace(child->name(), child);
}

// Takes the node out of the path table and out of its parent's listing,
// and gives back the path table's reference. Exclusive lock.
void DetachNode(CrapvfsNode* node) {
  if (node->parent && node->parent->children) {
    auto listed = node->parent->children->find(node->name());
    if (listed != node->parent->children->end() && listed->second == node) {
      node->parent->children->erase(listed);
    }
  }
  node->inPathTable.store(false, std::memory_order_release);
  tree.pathTable.erase(node->key);
  CrapvfsNodeRelease(node);
}

CrapvfsNode* FindNode(std::string_view key) {
  auto found = tree.pathTable.find(key);
  return found == tree.pathTable.end() ? nullptr : found->second;
}

CrapvfsArchive* LiveArchiveMountedAt(std::string_view key) {
  for (CrapvfsArchive* archive : tree.archives) {
    if (key == archive->mountPoint) return archive;
  }
  return nullptr;
}

// A mount whose mount point is `key` or one of its directories.
CrapvfsArchive* MountCovering(std::string_view key) {
  for (CrapvfsArchive* archive : tree.archives) {
    const std::string& mountKey = archive->mountPoint;
    if (key.size() >= mountKey.size() &&
        key.compare(0, mountKey.size(), mountKey) == 0 &&
        (key.size() == mountKey.size() || key[mountKey.size()] == '/')) {
      return archive;
    }
  }
  return nullptr;
}

// True when a directory above `key` is a member, so that nothing at `key`
// can be a directory.
bool LiesBelowMember(std::string_view key) {
  for (;;) {
    size_t slash = key.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    key = key.substr(0, slash);
    CrapvfsNode* node = FindNode(key);
    if (node && !node->isDirectory) return true;
  }
}

void Reassign(CrapvfsNode* node, CrapvfsArchive* archive) {
  archive->holds.fetch_add(1, std::memory_order_relaxed);
  DropArchiveHold(std::exchange(node->archive, archive));
}

// Removes every node of an unmounted archive from the tree. A directory that
// another mount still needs (it holds that mount's nodes, or is its mount
// point) stays and passes to that mount; the deepest paths go first, so a
// directory is judged after everything below it has been removed.
void RemoveArchiveNodes(CrapvfsArchive* archive) {
  // A directory stays for the mount whose nodes it lists.
  IndexChildren();
  std::vector<CrapvfsNode*> byDepth;
  for (const auto& [key, node] : tree.pathTable) {
    if (node->archive == archive) byDepth.push_back(node);
  }
  std::stable_sort(byDepth.begin(), byDepth.end(),
                   [](const CrapvfsNode* a, const CrapvfsNode* b) {
                     return a->key.size() > b->key.size();
                   });
  for (CrapvfsNode* node : byDepth) {
    if (node->isDirectory) {
      CrapvfsArchive* heir = LiveArchiveMountedAt(node->key);
      if (!heir && !node->children->empty()) {
        heir = node->children->begin()->second->archive;
      }
      if (heir) {
        Reassign(node, heir);
        continue;
      }
    }
    DetachNode(node);
  }
}

// Takes the archive out of the tree. Exclusive lock; the caller gives back
// the mount's hold once the lock is released.
void UnmountRecord(CrapvfsArchive* archive) {
  tree.archives.erase(
      std::find(tree.archives.begin(), tree.archives.end(), archive));
  tree.anyMount.store(!tree.archives.empty(), std::memory_order_relaxed);
  archive->mounted.store(false, std::memory_order_release);
  RemoveArchiveNodes(archive);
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

// A member's place in the tree, decided before anything is entered.
struct PlannedMember {
  const MemberHeader* header;
  size_t keyStart;  // its key form in the plan's buffer
  size_t keyLength;
  size_t relStart;  // where the path below the mount point begins in key
};

// Every member's place, and one buffer that holds all their keys: a string
// of its own for each key cost an allocation and a release per member, a
// fifth of the mount.
struct Plan {
  std::vector<PlannedMember> members;
  std::string keys;  // reserved whole before the first key: never moves

  std::string_view Key(const PlannedMember& planned) const {
    return std::string_view(keys).substr(planned.keyStart, planned.keyLength);
  }
};

// Lays out every member's key below `mountKey`. False, with `*offender` the
// member, when a member names the mount point itself, or nothing. Needs no
// lock.
bool LayOutMembers(const std::string& mountKey,
                   const std::vector<MemberHeader>& members, Plan* plan,
                   const MemberHeader** offender) {
  plan->members.reserve(members.size());
  // A key is the mount point, "/", the stored name at most (the name's
  // form only loses characters).
  size_t keysSize = 0;
  for (const MemberHeader& header : members) {
    keysSize += mountKey.size() + header.name.size() + 1;
  }
  plan->keys.reserve(keysSize);
  std::string& keys = plan->keys;
  for (const MemberHeader& header : members) {
    size_t keyStart = keys.size();
    keys.append(mountKey).push_back('/');
    size_t relStart = mountKey.size() + 1;
    if (!AppendMemberRelativePath(header.name, &keys)) {
      *offender = &header;
      return false;
    }
    plan->members.push_back(
        PlannedMember{&header, keyStart, keys.size() - keyStart, relStart});
  }
  return true;
}

// Checks that the planned members form a tree that can be entered without
// a member ever standing where a directory is needed, in this archive or
// against what is mounted already; else false with `*offender` a member
// that stands in the way. Nothing is changed. Exclusive lock.
bool PlanFits(const std::string& mountKey, const Plan& plan,
              const MemberHeader** offender) {
  // Views into mountKey and the plan's keys: copying every key into the set
  // cost as much as the rest of the plan. The set holds directories only;
  // the members are checked against it once it is complete, which spares
  // an entry for every member (a third of the runtime's mount at every
  // start).
  std::unordered_set<std::string_view> directories;
  directories.insert(mountKey);
  // The first mount, the runtime's own at every start, meets nothing.
  bool tableEmpty = tree.pathTable.empty();
  auto existingIs = [tableEmpty](std::string_view key, bool directory) {
    if (tableEmpty) return false;
    CrapvfsNode* node = FindNode(key);
    return node && node->isDirectory == directory;
  };
  // Members usually come directory by directory: the directories of the
  // previous member need no second look.
  std::string_view previousDirectory;
  for (const PlannedMember& planned : plan.members) {
    std::string_view key = plan.Key(planned);
    std::string_view directory = key.substr(0, key.rfind('/'));
    bool directoriesSeen = directory == previousDirectory;
    for (size_t slash = key.find('/', planned.relStart);
         !directoriesSeen && slash != std::string_view::npos;
         slash = key.find('/', slash + 1)) {
      std::string_view dir = key.substr(0, slash);
      if (directories.insert(dir).second && existingIs(dir, false)) {
        *offender = planned.header;
        return false;
      }
    }
    previousDirectory = directory;
  }
  for (const PlannedMember& planned : plan.members) {
    std::string_view key = plan.Key(planned);
    if (directories.count(key) || existingIs(key, true)) {
      *offender = planned.header;
      return false;
    }
  }
  return true;
}

CrapvfsNode* FindOrAddDirectory(CrapvfsArchive* archive, std::string_view key,
                                size_t nameStart, CrapvfsNode* parent) {
  if (CrapvfsNode* found = FindNode(key)) return found;
  CrapvfsNode* node = NewNode(archive, key, nameStart, true, parent);
  tree.pathTable.emplace(node->key, node);
  EnterChild(parent, node);
  return node;
}

// The directory node of the member entered last, so that its siblings need
// no walk from the mount point.
struct LastDirectory {
  std::string_view key;
  CrapvfsNode* node = nullptr;
};

// Enters one planned member and the directories above it that are missing.
// A later member at the same path displaces the earlier node.
void AddPathToArchive(CrapvfsArchive* archive, CrapvfsNode* mountNode,
                      std::string_view key, size_t relStart,
                      const MemberHeader& header, LastDirectory* last) {
  CrapvfsNode* prev = mountNode;
  size_t componentStart = relStart;
  size_t lastSlash = key.rfind('/');
  if (last->node && key.substr(0, lastSlash) == last->key) {
    prev = last->node;
    componentStart = lastSlash + 1;
  }
  for (size_t slash = key.find('/', componentStart);
       slash != std::string_view::npos;
       slash = key.find('/', componentStart)) {
    prev = FindOrAddDirectory(archive, key.substr(0, slash), componentStart,
                              prev);
    componentStart = slash + 1;
  }

  if (CrapvfsNode* earlier = FindNode(key)) DetachNode(earlier);
  CrapvfsNode* node = NewNode(archive, key, componentStart, false, prev);
  node->method = header.method;
  node->mtime = header.mtime;
  node->offset = header.offset;
  node->uncompressedSize = header.uncompressedSize;
  node->compressedSize = header.compressedSize;
  tree.pathTable.emplace(node->key, node);
  EnterChild(prev, node);
  last->key = key.substr(0, lastSlash);
  last->node = prev;
}

bool AlreadyMounted(const std::string& archiveKey,
                    const std::string& mountKey) {
  for (CrapvfsArchive* archive : tree.archives) {
    if (archive->archivePath == archiveKey && archive->mountPoint == mountKey) {
      return true;
    }
  }
  return false;
}

// The mount point's own checks, against the tree as it stands. Any lock.
Status CheckMountPointLocked(const std::string& mountKey) {
  if (mountKey.empty()) {
    return Status::Error(codes::kMountPointRoot,
                         "cannot mount an archive on the root directory");
  }
  CrapvfsNode* mountNode = FindNode(mountKey);
  if (mountNode && !mountNode->isDirectory) {
    return Status::Error(codes::kMountPointMember,
                         "mount point is a member of a mounted archive");
  }
  if (LiesBelowMember(mountKey)) {
    return Status::Error(codes::kMountPointBelowMember,
                         "mount point is below a member of a mounted archive");
  }
  return Status();
}

}  // namespace

std::shared_mutex& TreeLock() { return tree.lock; }

void CrapvfsNodeRetain(CrapvfsNode* node) {
  node->refCount.fetch_add(1, std::memory_order_relaxed);
}

void CrapvfsNodeRelease(CrapvfsNode* node) {
  // Up the chain of parents without recursion: a deep tree released at once
  // must not run out of stack.
  while (node && node->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete node->children;
    CrapvfsNode* parent = node->parent;
    CrapvfsArchive* archive = node->archive;
    delete node;
    DropArchiveHold(archive);
    node = parent;
  }
}

bool AnyMount() { return tree.anyMount.load(std::memory_order_relaxed); }

bool ClaimKey(std::string_view key, CrapvfsNode** node) {
  *node = nullptr;
  if (!tree.anyMount.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(tree.lock);
  if (CrapvfsNode* found = FindNode(key)) {
    CrapvfsNodeRetain(found);
    *node = found;
    return true;
  }
  return MountCovering(key) != nullptr;
}

bool CoversKey(std::string_view key) {
  if (!tree.anyMount.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(tree.lock);
  return MountCovering(key) != nullptr;
}

std::vector<CrapvfsNode*> ListChildren(
    CrapvfsNode* directory,
    const std::function<bool(const CrapvfsNode*)>& keep) {
  if (!tree.childrenIndexed.load(std::memory_order_acquire)) {
    std::unique_lock lock(tree.lock);
    IndexChildren();
  }
  std::vector<CrapvfsNode*> listed;
  std::shared_lock lock(tree.lock);
  if (!directory->children || !NodeIsLive(directory)) return listed;
  for (const auto& [name, child] : *directory->children) {
    if (keep(child)) {
      CrapvfsNodeRetain(child);
      listed.push_back(child);
    }
  }
  return listed;
}

std::vector<std::string> MountPointNamesIn(std::string_view directoryKey) {
  std::vector<std::string> names;
  std::shared_lock lock(tree.lock);
  for (CrapvfsArchive* archive : tree.archives) {
    std::string_view mountPoint = archive->mountPoint;
    size_t slash = mountPoint.rfind('/');
    if (mountPoint.substr(0, slash) != directoryKey) continue;
    std::string_view name = mountPoint.substr(slash + 1);
    // One archive may be mounted over another at the same point.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
    }
  }
  return names;
}

std::vector<MountInfo> ListMounts() {
  std::vector<MountInfo> mounts;
  std::shared_lock lock(tree.lock);
  for (CrapvfsArchive* archive : tree.archives) {
    mounts.push_back(
        {archive->archivePath, archive->mountPoint, archive->archiveStart});
  }
  return mounts;
}

MountInfo NodeMount(const CrapvfsNode* node) {
  std::shared_lock lock(tree.lock);
  return {node->archive->archivePath, node->archive->mountPoint,
          node->archive->archiveStart};
}

ArchiveHandle* RetainNodeHandle(const CrapvfsNode* node) {
  std::shared_lock lock(tree.lock);
  ArchiveHandle* handle = node->archive->handle;
  handle->Retain();
  return handle;
}

Status CheckMountPoint(const std::string& archiveKey,
                       const std::string& mountKey, bool* already) {
  std::shared_lock lock(tree.lock);
  *already = AlreadyMounted(archiveKey, mountKey);
  if (*already) return Status();
  return CheckMountPointLocked(mountKey);
}

Status MountArchive(const std::string& archiveKey, const std::string& mountKey,
                    ArchiveHandle* handleIn) {
  HandleHolder handle{handleIn};
  std::vector<MemberHeader> members;
  int64_t archiveStart = 0;
  WindowRecordReader reader(*handle.handle);
  // A failure of the archive names the archive file, and the member where
  // there is one, after its code.
  if (Status read = ReadMemberHeaders(reader, handle.handle->size(), &members,
                                      &archiveStart);
      !read.ok()) {
    return read.Within(archiveKey);
  }
  Plan plan;
  const MemberHeader* offender = nullptr;
  if (!LayOutMembers(mountKey, members, &plan, &offender)) {
    return Status::Error(codes::kArchiveBadName, "bad central file record")
        .Within(offender->name)
        .Within(archiveKey);
  }

  std::unique_lock lock(tree.lock);
  // Another thread may have mounted since the caller's checks.
  if (AlreadyMounted(archiveKey, mountKey)) return Status();
  if (Status status = CheckMountPointLocked(mountKey); !status.ok()) {
    return status;
  }
  if (!PlanFits(mountKey, plan, &offender)) {
    return Status::Error(codes::kArchiveBadTree, "bad central file record")
        .Within(offender->name)
        .Within(archiveKey);
  }

  // From here on nothing can fail.
  auto* archive = new CrapvfsArchive;
  archive->archivePath = archiveKey;
  archive->mountPoint = mountKey;
  archive->handle = handle.release();
  archive->archiveStart = archiveStart;
  tree.archives.push_back(archive);
  tree.anyMount.store(true, std::memory_order_relaxed);

  CrapvfsNode* mountNode =
      FindOrAddDirectory(archive, mountKey, 0, /*parent=*/nullptr);
  tree.pathTable.reserve(tree.pathTable.size() + plan.members.size());
  LastDirectory last;
  for (const PlannedMember& planned : plan.members) {
    AddPathToArchive(archive, mountNode, plan.Key(planned), planned.relStart,
                     *planned.header, &last);
  }
  return Status();
}

int UnmountMatching(const std::function<bool(const std::string&)>& matches) {
  std::vector<CrapvfsArchive*> unmounted;
  {
    std::unique_lock lock(tree.lock);
    for (CrapvfsArchive* archive : tree.archives) {
      if (matches(archive->mountPoint)) unmounted.push_back(archive);
    }
    for (CrapvfsArchive* archive : unmounted) UnmountRecord(archive);
  }
  // Outside the tree lock: the copies' table has a lock of its own, and the
  // records stay allocated on the mount's hold until this is done.
  for (CrapvfsArchive* archive : unmounted) {
    ReleaseNativeCopies(archive);
    DropArchiveHold(archive);
  }
  return static_cast<int>(unmounted.size());
}

}  // namespace crapvfs
