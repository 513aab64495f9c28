// Path strings of the archive filesystem: the key form under which the path
// table holds a node, and the textual resolution of one path against another.
// Keys are compared as plain strings, so these functions decide which
// spellings of a path find a node.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/alloc.h"
#include "common/tcl_holders.h"
#include "crapvfs/crapvfs_int.h"

namespace crapvfs {

using packshell::MemAlloc;
using packshell::StrDup;

namespace {

bool EndsComponent(const char* p) { return *p == '/' || *p == '\0'; }

// True when an absolute path holds a "//", "." or ".." that its key form
// resolves. Most paths hold none and are copied as they are.
bool NeedsCanonicalForm(const char* path) {
  for (const char* p = path; *p != '\0'; ++p) {
    if (p[0] != '/') continue;
    if (p[1] == '/') return true;
    if (p[1] == '.' &&
        (EndsComponent(p + 2) || (p[2] == '.' && EndsComponent(p + 3)))) {
      return true;
    }
  }
  return false;
}

}  // namespace

char* CanonicalPath(const char* base, const char* rel) {
  if (rel[0] == '/') {
    if (rel[1] == '/') {
      base = "/";
      rel += 2;
    } else {
      base = "";
      rel += 1;
    }
  }
  size_t baseLength = std::strlen(base);
  size_t relLength = std::strlen(rel);
  char* joined = static_cast<char*>(MemAlloc(baseLength + relLength + 2));
  std::memcpy(joined, base, baseLength);
  joined[baseLength] = '/';
  std::memcpy(joined + baseLength + 1, rel, relLength + 1);

  // Rewrite in place: the result is never longer than what has been scanned.
  size_t out = 0;
  for (const char* p = joined; *p != '\0';) {
    if (p[0] == '/' && p[1] == '/') {
      p += 1;
    } else if (p[0] == '/' && p[1] == '.' && EndsComponent(p + 2)) {
      p += 2;
    } else if (p[0] == '/' && p[1] == '.' && p[2] == '.' &&
               EndsComponent(p + 3)) {
      p += 3;
      while (out > 0 && joined[out - 1] != '/') --out;
      if (out > 0) --out;
    } else {
      joined[out++] = *p++;
    }
  }
  if (out == 0) joined[out++] = '/';
  joined[out] = '\0';
  return joined;
}

char* AbsolutePath(const char* path) {
  char* result;
  if (path[0] == '/') {
    result = NeedsCanonicalForm(path) ? CanonicalPath("/", path) : StrDup(path);
  } else {
    // When Tcl has lost its current directory, Tcl_FSGetCwd asks the
    // filesystems about paths relative to it, which comes back here: such a
    // path has no key form.
    static bool askingForCwd = false;
    if (askingForCwd) return nullptr;
    askingForCwd = true;
    packshell::ObjRef cwd = packshell::ObjRef::Adopt(Tcl_FSGetCwd(nullptr));
    askingForCwd = false;
    if (!cwd) return nullptr;
    result = CanonicalPath(Tcl_GetString(cwd.get()), path);
  }
  size_t length = std::strlen(result);
  if (length > 0 && result[length - 1] == '/') result[length - 1] = '\0';
  return result;
}

bool AppendMemberRelativePath(std::string_view name, std::string* out) {
  size_t base = out->size();
  // Nearly every stored name is already in this form.
  bool clean = !name.empty() && name.front() != '/' && name.back() != '/';
  for (size_t start = 0; clean && start < name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string_view component = name.substr(start, end - start);
    clean = !component.empty() && component != "." && component != "..";
    start = end + 1;
  }
  if (clean) {
    out->append(name);
    return true;
  }

  size_t start = 0;
  while (start <= name.size()) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string_view component = name.substr(start, end - start);
    if (component.empty() || component == ".") {
      // dropped
    } else if (component == "..") {
      size_t cut = out->rfind('/');
      out->resize(cut == std::string::npos || cut < base ? base : cut);
    } else {
      if (out->size() > base) *out += '/';
      out->append(component);
    }
    start = end + 1;
  }
  return out->size() > base;
}

std::string MemberRelativePath(const std::string& name) {
  std::string result;
  AppendMemberRelativePath(name, &result);
  return result;
}

}  // namespace crapvfs
