// Mapping the libraries an archive carries for its native extensions
// (carried_libraries.h). The dynamic loader answers a DT_NEEDED name with an
// object already loaded whose DT_SONAME is that name; so mapping each
// carried dependency from a memory file before the library that needs it is
// enough for the loader never to look for it on disk.
//
// Process-wide state: the table of carried libraries mapped so far, owned
// by this file, under its own mutex. Archive loads already run one at a
// time under the library table's lock (library_table.cc), which is taken
// before this one and never while it is held.
#include "crapvfs/carried_libraries.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/error_codes.h"
#include "common/tcl_holders.h"
#include "common/tcl_result.h"
#include "crapvfs/elf_dynamic.h"
#include "crapvfs/filesystem.h"
#include "crapvfs/memory_file.h"

namespace crapvfs {

using packshell::ObjRef;

namespace {

// The C library's own, by the start of their sonames: the process has them
// from the system, and a second copy of any would split the C library's
// state in two. Never mapped from an archive, whatever it carries.
constexpr const char* kSystemLibraryPrefixes[] = {
    "libc.so.",  "libm.so.", "libpthread.so.", "libdl.so.",
    "librt.so.", "ld-linux", "ld64.so."};

// A chain of carried libraries deeper than this is taken for a loop the
// names do not show; no real one comes near.
constexpr size_t kMaxDepth = 64;

struct CarriedTable {
  std::mutex lock;
  // soname -> dlopen's handle, held for the life of the process.
  std::map<std::string, void*> mapped;
};
// Never freed: libraries loaded from archives use these until the end.
CarriedTable& carried = *new CarriedTable;

bool IsSystemLibrary(const std::string& name) {
  return std::any_of(std::begin(kSystemLibraryPrefixes),
                     std::end(kSystemLibraryPrefixes), [&](const char* prefix) {
                       return name.compare(0, std::strlen(prefix), prefix) == 0;
                     });
}

// True when an object the process has loaded names itself `soname`: the
// loader would answer the need with it. Asks the loader's list of objects,
// opening no file.
bool LoadedByProcess(const std::string& soname) {
  struct Search {
    const std::string* soname;
    bool found;
  } search{&soname, false};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* search = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; i++) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(
              info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          ElfW(Addr) strings = 0;
          ElfW(Xword) name = 0;
          bool named = false;
          for (; entry->d_tag != DT_NULL; entry++) {
            if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
            if (entry->d_tag == DT_SONAME) {
              name = entry->d_un.d_val;
              named = true;
            }
          }
          if (!named || strings == 0) return 0;
          // The loader relocates these addresses in place on most
          // processors, not on all: one still below the object's base is
          // relative to it.
          if (strings < info->dlpi_addr) strings += info->dlpi_addr;
          const char* text = reinterpret_cast<const char*>(strings) + name;
          if (*search->soname == text) {
            search->found = true;
            return 1;
          }
          return 0;
        }
        return 0;
      },
      &search);
  return search.found;
}

// The dynamic facts of the library in the memory file `fd`.
packshell::Status ReadFacts(int fd, ElfDynamic* facts) {
  struct stat st;
  if (fstat(fd, &st) != 0) return packshell::Status::Errno(errno);
  return ReadElfDynamic(
      [fd](uint64_t offset, void* buffer, size_t size) {
        return pread(fd, buffer, size, static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(size);
      },
      static_cast<uint64_t>(st.st_size), facts);
}

// The normal path of the archive member `name` carried for the library at
// `libraryPath`: beside it, then in lib/ at the root of its mount. Empty
// when the archive carries none.
ObjRef FindCarried(Tcl_Obj* libraryPath, const std::string& name) {
  CrapvfsNode* library = GetCrapvfsNode(libraryPath);
  if (!library || name.find('/') != std::string::npos) return ObjRef();
  const CrapvfsNode* root = library;
  while (root->parent) root = root->parent;
  const std::string& key = library->key;
  const std::string candidates[] = {
      key.substr(0, key.size() - library->name().size()) + name,
      root->key + (root->key.back() == '/' ? "" : "/") + "lib/" + name};
  for (const std::string& candidate : candidates) {
    ObjRef path(
        Tcl_NewStringObj(candidate.data(), static_cast<int>(candidate.size())));
    CrapvfsNode* node = GetCrapvfsNode(path.get());
    if (node && !node->isDirectory) return path;
  }
  return ObjRef();
}

class DependencyMapper {
 public:
  DependencyMapper(Tcl_Interp* interp, Tcl_Obj* topPath)
      : interp_(interp), topPath_(Tcl_GetString(topPath)) {}

  // Maps what the library at `libraryPath`, whose dynamic facts are
  // `facts`, needs.
  bool MapNeeds(Tcl_Obj* libraryPath, const ElfDynamic& facts) {
    for (const std::string& name : facts.needed) {
      if (IsSystemLibrary(name) || carried.mapped.count(name) ||
          std::find(inProgress_.begin(), inProgress_.end(), name) !=
              inProgress_.end() ||
          LoadedByProcess(name)) {
        continue;
      }
      ObjRef carriedPath = FindCarried(libraryPath, name);
      if (!carriedPath) continue;
      if (!MapOne(carriedPath.get(), name)) return false;
    }
    return true;
  }

 private:
  bool MapOne(Tcl_Obj* carriedPath, const std::string& name) {
    const char* path = Tcl_GetString(carriedPath);
    if (inProgress_.size() >= kMaxDepth) {
      return Refuse(path, "carried libraries need one another too deeply");
    }
    int fd = -1;
    char loaderName[kLoaderNameSize];
    switch (CopyToMemoryFile(interp_, carriedPath, &fd, loaderName)) {
      case MemoryFileResult::kOk:
        break;
      case MemoryFileResult::kUnavailable:
        return Refuse(path, "no memory to copy it into");
      case MemoryFileResult::kReadFailed:
      case MemoryFileResult::kRefused:
        return false;
    }
    ElfDynamic facts;
    packshell::Status status = ReadFacts(fd, &facts);
    if (!status.ok() || facts.soname != name) {
      close(fd);
      const std::string reason =
          !status.ok() ? status.message()
                       : "it names itself \"" + facts.soname +
                             "\", not the name it is carried under";
      return Refuse(path, reason.c_str());
    }
    inProgress_.push_back(name);
    const bool needsMapped = MapNeeds(carriedPath, facts);
    inProgress_.pop_back();
    if (!needsMapped) {
      close(fd);
      return false;
    }
    dlerror();
    void* handle = dlopen(loaderName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // The loader names the object only for some failures: the carried
      // library is named once in every message.
      std::string reason = LoaderMessage(loaderName, path);
      const std::string named = std::string(path) + ": ";
      if (reason.compare(0, named.size(), named) == 0) {
        reason.erase(0, named.size());
      }
      close(fd);
      return Refuse(path, reason.c_str());
    }
    // The memory file stays open with the mapping, for the life of the
    // process: its name, which the loader records, opens it from other
    // processes (a debugger reading the loader's list).
    carried.mapped.emplace(name, handle);
    return true;
  }

  bool Refuse(const char* carriedPath, const char* reason) {
    packshell::SetError(interp_, codes::kLoadRefused,
                        Tcl_ObjPrintf("couldn't load file \"%s\": %s: %s",
                                      topPath_.c_str(), carriedPath, reason));
    return false;
  }

  Tcl_Interp* interp_;
  std::string topPath_;
  std::vector<std::string> inProgress_;  // the chain being mapped
};

}  // namespace

bool MapCarriedDependencies(Tcl_Interp* interp, Tcl_Obj* libraryPath, int fd) {
  ElfDynamic facts;
  // A library the reader cannot make out is the loader's to judge.
  if (!ReadFacts(fd, &facts).ok()) return true;
  std::lock_guard lock(carried.lock);
  DependencyMapper mapper(interp, libraryPath);
  return mapper.MapNeeds(libraryPath, facts);
}

}  // namespace crapvfs
