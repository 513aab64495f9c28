// The archive core without Tcl: mount planning, the tree an unmount leaves,
// archives read from inside other mounts, and lookups, reads and mount churn
// from several threads at once. Archives are built here, field by field, as
// the format describes them, and written to a scratch folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crapvfs/core.h"
#include "crapvfs/test_archive_builder.h"

namespace crapvfs {
namespace {

// A scratch folder, one per test, and the mounts a test made, all undone
// at its end so that no test sees another's tree.
class MountTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "mount_tree_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    UnmountMatching([](const std::string&) { return true; });
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(dir_.c_str());
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }

  Status Mount(const std::string& archive, const std::string& mountKey) {
    std::string path = Write(archive, archives_[archive]);
    bool already;
    Status status = CheckMountPoint(path, mountKey, &already);
    if (!status.ok() || already) return status;
    ArchiveHandle* handle = ArchiveHandle::OpenFile(path.c_str(), &status);
    if (!handle) return status;
    return MountArchive(path, mountKey, handle);
  }

  int Unmount(const std::string& mountKey) {
    return UnmountMatching(
        [&](const std::string& key) { return key == mountKey; });
  }

  std::map<std::string, std::string> archives_;
  std::string dir_;
  std::vector<std::string> files_;
};

// What a key is: "missing" (claimed, nothing there), "dir", "file", or
// "native" (not claimed at all).
std::string KindOf(std::string_view key) {
  CrapvfsNode* node;
  if (!ClaimKey(key, &node)) return "native";
  if (!node) return "missing";
  std::string kind = node->isDirectory ? "dir" : "file";
  CrapvfsNodeRelease(node);
  return kind;
}

// The member's bytes, read through a reader over its archive handle.
std::string Contents(std::string_view key) {
  CrapvfsNode* node;
  if (!ClaimKey(key, &node) || !node) return "<none>";
  ArchiveHandle* handle = RetainNodeHandle(node);
  std::string bytes;
  {
    MemberReader reader(*handle, node->extent());
    char buffer[64];
    int errorCode = 0;
    int got;
    while ((got = reader.Read(buffer, sizeof buffer, &errorCode)) > 0) {
      bytes.append(buffer, got);
    }
    if (got < 0) bytes = "<error " + std::to_string(errorCode) + ">";
  }
  handle->Release();
  CrapvfsNodeRelease(node);
  return bytes;
}

std::vector<std::string> Names(std::string_view directoryKey) {
  CrapvfsNode* node;
  std::vector<std::string> names;
  if (!ClaimKey(directoryKey, &node) || !node) return names;
  for (CrapvfsNode* child :
       ListChildren(node, [](const CrapvfsNode*) { return true; })) {
    names.emplace_back(child->name());
    CrapvfsNodeRelease(child);
  }
  CrapvfsNodeRelease(node);
  std::sort(names.begin(), names.end());
  return names;
}

using Strings = std::vector<std::string>;

TEST_F(MountTreeTest, MountEntersMembersAndTheDirectoriesAboveThem) {
  archives_["a"] = ArchiveBuilder("prefix").Member("lib/x.tcl", "xx")
                       .Member("top", "t").End();
  ASSERT_TRUE(Mount("a", "/m").ok());
  EXPECT_EQ(KindOf("/m"), "dir");
  EXPECT_EQ(KindOf("/m/lib"), "dir");
  EXPECT_EQ(KindOf("/m/lib/x.tcl"), "file");
  EXPECT_EQ(KindOf("/m/nothing"), "missing");
  EXPECT_EQ(KindOf("/elsewhere"), "native");
  EXPECT_EQ(KindOf("/mm"), "native");
  EXPECT_EQ(Contents("/m/lib/x.tcl"), "xx");
  EXPECT_EQ(Names("/m"), (Strings{"lib", "top"}));
  EXPECT_TRUE(CoversKey("/m/nothing/below"));
}

// Every refusal leaves the tree as it was: the first archive alone.
TEST_F(MountTreeTest, RefusedMountsChangeNothing) {
  archives_["first"] =
      ArchiveBuilder().Member("file", "f").Member("dir/inner", "i").End();
  ASSERT_TRUE(Mount("first", "/m").ok());
  struct Case {
    const char* id;
    std::string archive;
    const char* mountKey;
    const char* code;  // the errorCode scripts see
    const char* message;
  } cases[] = {
      {"member where its own archive needs a directory",
       ArchiveBuilder().Member("a", "1").Member("a/b", "2").End(), "/n",
       "CRAPVFS ARCHIVE BAD_TREE", "bad central file record"},
      {"directory where its own archive has a member",
       ArchiveBuilder().Member("a/b", "2").Member("a", "1").End(), "/n",
       "CRAPVFS ARCHIVE BAD_TREE", "bad central file record"},
      {"member named as the mount point itself",
       ArchiveBuilder().Member("./", "1").End(), "/n",
       "CRAPVFS ARCHIVE BAD_NAME", "bad central file record"},
      {"directory where a mounted member is",
       ArchiveBuilder().Member("file/x", "1").End(), "/m",
       "CRAPVFS ARCHIVE BAD_TREE", "bad central file record"},
      {"member where a mounted directory is",
       ArchiveBuilder().Member("dir", "1").End(), "/m",
       "CRAPVFS ARCHIVE BAD_TREE", "bad central file record"},
      {"mount point on a member", ArchiveBuilder().Member("x", "1").End(),
       "/m/file", "CRAPVFS MOUNT_POINT MEMBER",
       "mount point is a member of a mounted archive"},
      {"mount point below a member", ArchiveBuilder().Member("x", "1").End(),
       "/m/file/below", "CRAPVFS MOUNT_POINT BELOW_MEMBER",
       "mount point is below a member of a mounted archive"},
      {"mount point at the root", ArchiveBuilder().Member("x", "1").End(), "",
       "CRAPVFS MOUNT_POINT ROOT",
       "cannot mount an archive on the root directory"},
      {"no end record", "not an archive at all", "/n",
       "CRAPVFS ARCHIVE BAD_END", "bad end of central directory record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    archives_["second"] = c.archive;
    Status status = Mount("second", c.mountKey);
    ASSERT_FALSE(status.ok());
    ASSERT_FALSE(status.IsSystem());
    const packshell::ErrorCode& code = status.code();
    EXPECT_EQ(std::string(code.package) + " " + code.kind + " " + code.detail,
              c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(ListMounts().size(), 1u);
    EXPECT_EQ(KindOf("/n"), "native");
    EXPECT_EQ(KindOf("/m/file"), "file");
    EXPECT_EQ(KindOf("/m/dir"), "dir");
    EXPECT_EQ(Names("/m"), (Strings{"dir", "file"}));
  }
}

TEST_F(MountTreeTest, MountingTwiceAtOnePointDoesNothing) {
  archives_["a"] = ArchiveBuilder().Member("x", "1").End();
  ASSERT_TRUE(Mount("a", "/m").ok());
  ASSERT_TRUE(Mount("a", "/m").ok());
  EXPECT_EQ(ListMounts().size(), 1u);
  EXPECT_EQ(Unmount("/m"), 1);
  EXPECT_EQ(KindOf("/m/x"), "native");
}

TEST_F(MountTreeTest, ALaterMemberOfOneNameDisplacesTheEarlier) {
  archives_["a"] =
      ArchiveBuilder().Member("x", "early").Member("./x", "late").End();
  ASSERT_TRUE(Mount("a", "/m").ok());
  EXPECT_EQ(Contents("/m/x"), "late");
  EXPECT_EQ(Names("/m"), (Strings{"x"}));
}

// A mount over a directory of another mount shares that directory; each
// unmount takes away only what no other mount still needs.
TEST_F(MountTreeTest, UnmountKeepsTheDirectoriesAnotherMountNeeds) {
  archives_["outer"] =
      ArchiveBuilder().Member("lib/a.tcl", "A").Member("b.tcl", "B").End();
  archives_["inner"] =
      ArchiveBuilder().Member("c.tcl", "C").Member("sub/d.tcl", "D").End();
  ASSERT_TRUE(Mount("outer", "/m").ok());
  ASSERT_TRUE(Mount("inner", "/m/lib").ok());
  EXPECT_EQ(Names("/m/lib"), (Strings{"a.tcl", "c.tcl", "sub"}));

  ASSERT_EQ(Unmount("/m"), 1);
  EXPECT_EQ(KindOf("/m/b.tcl"), "native");
  EXPECT_EQ(KindOf("/m/lib/a.tcl"), "missing");
  EXPECT_EQ(KindOf("/m/lib"), "dir");
  EXPECT_EQ(Contents("/m/lib/sub/d.tcl"), "D");
  EXPECT_EQ(Names("/m/lib"), (Strings{"c.tcl", "sub"}));
  // The directory above the mount point stays a directory (it holds one),
  // though no mount covers it any more.
  EXPECT_EQ(KindOf("/m"), "dir");

  ASSERT_EQ(Unmount("/m/lib"), 1);
  EXPECT_EQ(KindOf("/m/lib"), "native");
  EXPECT_EQ(KindOf("/m"), "native");
}

TEST_F(MountTreeTest, UnmountingTheInnerMountLeavesTheOuterWhole) {
  archives_["outer"] = ArchiveBuilder().Member("lib/a.tcl", "A").End();
  archives_["inner"] = ArchiveBuilder().Member("lib2/c.tcl", "C").End();
  ASSERT_TRUE(Mount("outer", "/m").ok());
  ASSERT_TRUE(Mount("inner", "/m/lib").ok());
  ASSERT_EQ(Unmount("/m/lib"), 1);
  EXPECT_EQ(KindOf("/m/lib"), "dir");
  EXPECT_EQ(KindOf("/m/lib/lib2"), "missing");
  EXPECT_EQ(Names("/m/lib"), (Strings{"a.tcl"}));
  EXPECT_EQ(Contents("/m/lib/a.tcl"), "A");
}

// A mount point inside another mount's tree where the outer archive has
// nothing: the directories between are claimed but supplied by no one, and
// the mount point is not listed as a child (Tcl asks for mount points apart).
TEST_F(MountTreeTest, AMountBelowAnotherStandsApartFromItsTree) {
  archives_["outer"] = ArchiveBuilder().Member("a", "A").End();
  archives_["inner"] = ArchiveBuilder().Member("c", "C").End();
  ASSERT_TRUE(Mount("outer", "/m").ok());
  ASSERT_TRUE(Mount("inner", "/m/x/y").ok());
  EXPECT_EQ(KindOf("/m/x/y/c"), "file");
  EXPECT_EQ(KindOf("/m/x"), "missing");
  EXPECT_EQ(Names("/m"), (Strings{"a"}));
  EXPECT_EQ(MountPointNamesIn("/m/x"), (Strings{"y"}));
  ASSERT_EQ(Unmount("/m/x/y"), 1);
  EXPECT_EQ(KindOf("/m/x/y"), "missing");
  EXPECT_EQ(Contents("/m/a"), "A");
}

TEST_F(MountTreeTest, ANodeHeldOverAnUnmountIsStaleButItsArchiveStillReads) {
  archives_["a"] = ArchiveBuilder().Member("x", "bytes").End();
  ASSERT_TRUE(Mount("a", "/m").ok());
  CrapvfsNode* node;
  ASSERT_TRUE(ClaimKey("/m/x", &node));
  ArchiveHandle* handle = RetainNodeHandle(node);
  ASSERT_EQ(Unmount("/m"), 1);
  EXPECT_FALSE(NodeIsLive(node));
  EXPECT_EQ(NodeMount(node).mountPoint, "/m");
  char buffer[8];
  int errorCode;
  MemberReader reader(*handle, node->extent());
  EXPECT_EQ(reader.Read(buffer, sizeof buffer, &errorCode), 5);
  EXPECT_EQ(std::string(buffer, 5), "bytes");
  handle->Release();
  CrapvfsNodeRelease(node);
}

TEST_F(MountTreeTest, AnArchiveInsideAMountIsReadThroughItsOuterArchive) {
  std::string inner = ArchiveBuilder("inner prefix")
                          .Member("deep/one", "first member")
                          .Member("two", std::string(5000, 'z'))
                          .End();
  archives_["outer"] = ArchiveBuilder().Member("pad", "p")
                           .Member("nested.crap", inner).End();
  ASSERT_TRUE(Mount("outer", "/m").ok());
  CrapvfsNode* node;
  ASSERT_TRUE(ClaimKey("/m/nested.crap", &node));
  ArchiveHandle* outer = RetainNodeHandle(node);
  Status status;
  ArchiveHandle* handle =
      ArchiveHandle::OpenMember(outer, node->extent(), &status);
  outer->Release();
  CrapvfsNodeRelease(node);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->size(), static_cast<int64_t>(inner.size()));
  ASSERT_TRUE(MountArchive("/m/nested.crap", "/n", handle).ok());
  // The outer mount may go: the inner holds the outer archive open.
  ASSERT_EQ(Unmount("/m"), 1);
  EXPECT_EQ(Contents("/n/deep/one"), "first member");
  EXPECT_EQ(Contents("/n/two"), std::string(5000, 'z'));
}

TEST_F(MountTreeTest, NativeCopiesGoWithTheirArchive) {
  archives_["a"] = ArchiveBuilder().Member("lib.so", "not really").End();
  ASSERT_TRUE(Mount("a", "/m").ok());
  CrapvfsNode* node;
  ASSERT_TRUE(ClaimKey("/m/lib.so", &node));
  std::string path, again;
  ASSERT_TRUE(NativeCopyPath(node, &path).ok());
  ASSERT_TRUE(NativeCopyPath(node, &again).ok());
  EXPECT_EQ(path, again);
  std::ifstream copy(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}),
            "not really");
  ASSERT_EQ(Unmount("/m"), 1);
  // The name opens empty from now on, whatever the process opens next.
  std::ifstream next("/dev/null");
  std::ifstream released(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(released), {}), "");
  EXPECT_EQ(NativeCopyPath(node, &path).errnoValue(), ENOENT);
  CrapvfsNodeRelease(node);
}

// A number given back is handed out again only once the range has no fresh
// one, the one given back longest ago first; until then it holds the empty
// file.
TEST(DescriptorSlotTest, GivenBackNumbersComeBackOnlyWhenTheRangeIsFull) {
  auto newFile = [] { return memfd_create("slot-test", MFD_CLOEXEC); };
  int first = MoveToSlot(newFile());
  int second = MoveToSlot(newFile());
  ASSERT_GE(first, 0);
  ReleaseSlot(first);
  int third = MoveToSlot(newFile());
  EXPECT_NE(third, first);
  struct stat st;
  ASSERT_EQ(fstat(first, &st), 0);  // still held
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
  // Fill the rest of the range; the next file takes `first`.
  std::vector<int> filling;
  for (;;) {
    int fd = newFile();
    int moved = MoveToSlot(fd);
    filling.push_back(moved);
    if (moved == fd || moved == first) break;
  }
  EXPECT_EQ(filling.back(), first);
  for (int fd : filling) ReleaseSlot(fd);
  ReleaseSlot(second);
  ReleaseSlot(third);
}

// Readers look members up, list and read them while another thread mounts
// and unmounts a second archive over a directory of the first, and a third
// beside it. Every read must give the member's bytes; run under
// ThreadSanitizer it must also show no race.
TEST_F(MountTreeTest, LookupsAndReadsRunWhileOtherMountsComeAndGo) {
  ArchiveBuilder base;
  for (int i = 0; i < 50; ++i) {
    base.Member("dir/m" + std::to_string(i), "member " + std::to_string(i));
  }
  archives_["base"] = base.End();
  archives_["churn"] =
      ArchiveBuilder().Member("x/y", "churn").Member("z", "z").End();
  ASSERT_TRUE(Mount("base", "/base").ok());
  std::string churnPath = Write("churn", archives_["churn"]);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto reader = [&](int seed) {
    for (int round = 0; !stop.load(); ++round) {
      int i = (round * 7 + seed) % 50;
      std::string key = "/base/dir/m" + std::to_string(i);
      if (Contents(key) != "member " + std::to_string(i)) failures++;
      if (Names("/base/dir").size() < 50) failures++;
      CrapvfsNode* node;
      if (ClaimKey("/base/dir/x/y", &node) && node) {
        // Read once: the churn may remount between two reads, and one
        // read finding none and the next the member is no fault.
        std::string contents = Contents("/base/dir/x/y");
        if (contents != "churn" && contents != "<none>") failures++;
        CrapvfsNodeRelease(node);
      }
      CoversKey("/side/z");
    }
  };
  auto churn = [&] {
    for (int round = 0; round < 200; ++round) {
      for (const char* mountKey : {"/base/dir", "/side"}) {
        bool already;
        Status status = CheckMountPoint(churnPath, mountKey, &already);
        ArchiveHandle* handle =
            ArchiveHandle::OpenFile(churnPath.c_str(), &status);
        if (!handle || !MountArchive(churnPath, mountKey, handle).ok()) {
          failures++;
        }
      }
      if (Unmount("/base/dir") != 1 || Unmount("/side") != 1) failures++;
    }
    stop = true;
  };
  std::vector<std::thread> threads;
  for (int seed = 0; seed < 3; ++seed) threads.emplace_back(reader, seed);
  threads.emplace_back(churn);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Names("/base/dir").size(), 50u);
  EXPECT_EQ(KindOf("/base/dir/x"), "missing");
}

TEST(DecoderBudgetTest, ThreadsTakingAndGivingNeverPassTheLimit) {
  DecoderBudget budget(1000);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (budget.Take(300)) {
          if (budget.inUse() > 1000) refused += 1000000;
          budget.Give(300);
        } else {
          refused++;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LT(refused.load(), 1000000);
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace crapvfs
