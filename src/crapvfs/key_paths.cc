// Path strings that need nothing of Tcl: whether a path needs its key form
// worked out, and a member's stored name as a path below its mount point.
// Part of the archive core (paths.cc resolves paths against Tcl's current
// directory).
#include <algorithm>
#include <string>
#include <string_view>

#include "crapvfs/core.h"

namespace crapvfs {
namespace {

bool EndsComponent(const char* p) { return *p == '/' || *p == '\0'; }

}  // namespace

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
