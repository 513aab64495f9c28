/*
 * Tests of the path functions: CanonicalPath on fixed base and relative pairs, AbsolutePath with
 * Tcl's current directory set to /tmp, and MemberRelativePath on names that try to climb above
 * their mount point. Each case compares the returned string with its expected form.
 */
#include <gtest/gtest.h>
#include <tcl.h>

#include <string>

#include "common/alloc.h"
#include "crapvfs/core.h"
#include "crapvfs/tcl_paths.h"

namespace crapvfs {
namespace {

// Copies a MemAlloc'd result and frees it, so no case leaks; a null result shows as "<null>" in
// the failure message.
std::string Take(char* s) {
  std::string result = s ? s : "<null>";
  packshell::MemFree(s);
  return result;
}

struct CanonicalCase {
  const char* base;
  const char* rel;
  const char* expected;
};

// CanonicalPath keeps a trailing "/" ("/a" with "" gives "/a/"), and ".." stops at the root:
// "/a/b/../../.." loses both components, leaving nothing, so "/" is written.
TEST(CanonicalPath, ResolvesTheDocumentedCases) {
  const CanonicalCase cases[] = {
      {"/usr/lib", "x/y", "/usr/lib/x/y"},
      {"/usr/lib", "/x", "/x"},
      {"/usr/lib", "//x", "/x"},
      {"/a", "b//c/./d/", "/a/b/c/d/"},
      {"/a/b", "../c", "/a/c"},
      {"/a/b", "../../..", "/"},
      {"/a", ".", "/a"},
      {"/a", "", "/a/"},
      {"/a", "...", "/a/..."},
      {"/", "x", "/x"},
      {"/a", "..x/.y", "/a/..x/.y"},
      {"", "", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Take(CanonicalPath(c.base, c.rel)), c.expected)
        << "base " << c.base << " rel " << c.rel;
  }
}

class AbsolutePathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Tcl_FindExecutable(nullptr); }
  // Each test starts in /tmp, so relative cases resolve against it: "lib/../boot.tcl" gives
  // "/tmp/boot.tcl".
  void SetUp() override {
    Tcl_Obj* dir = Tcl_NewStringObj("/tmp", -1);
    Tcl_IncrRefCount(dir);
    ASSERT_EQ(Tcl_FSChdir(dir), 0);
    Tcl_DecrRefCount(dir);
  }
};

// Trailing "/" is stripped, so "/" and "/.." both give the empty key of the root.
TEST_F(AbsolutePathTest, GivesTheKeyForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"/packshellvfs/", "/packshellvfs"},
      {"/packshellvfs//", "/packshellvfs"},
      {"/a/./b", "/a/b"},
      {"/a//b", "/a/b"},
      {"//a/b/", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../../../c", "/c"},
      {"/a/b/.", "/a/b"},
      {"/a/.b/..c/...", "/a/.b/..c/..."},
      {"/", ""},
      {"//", ""},
      {"/..", ""},
      {"lib/../boot.tcl", "/tmp/boot.tcl"},
      {"", "/tmp"},
      {"x/", "/tmp/x"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(Take(AbsolutePath(path)), expected) << path;
  }
}

// A leading "/" and any ".." above the top are dropped, so "../../etc/passwd" stays "etc/passwd".
TEST(MemberRelativePath, KeepsEveryNameBelowItsMountPoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"boot.tcl", "boot.tcl"},
      {"lib/tcl/init.tcl", "lib/tcl/init.tcl"},
      {"/etc/passwd", "etc/passwd"},
      {"//etc/passwd", "etc/passwd"},
      {"../../etc/passwd", "etc/passwd"},
      {"a/../../b", "b"},
      {"a/./b//c/", "a/b/c"},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"/", ""},
      {"a/..", ""},
      {"...", "..."},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(MemberRelativePath(name), expected) << name;
  }
}

}  // namespace
}  // namespace crapvfs
