// The process-wide table of libraries loaded from archive members, so that
// `load` of one member from several threads or interpreters, or through
// several spellings and mounts, maps the library once. Part of the archive
// core: the table is shared by every thread, under a mutex of its own.
#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "crapvfs/core.h"

namespace crapvfs {
namespace {

struct LibraryTable {
  std::mutex lock;
  // Few libraries are ever loaded: a list searched in order serves.
  std::vector<std::pair<LibraryKey, LoadedLibrary*>> libraries;
};
// Never freed: Tcl may unload libraries during its finalisation at exit.
LibraryTable& table = *new LibraryTable;

}  // namespace

LoadedLibrary* AcquireLibrary(const LibraryKey& key,
                              const std::function<LoadedLibrary*()>& map) {
  std::lock_guard lock(table.lock);
  for (auto& [known, library] : table.libraries) {
    if (known == key) {
      library->refCount++;
      return library;
    }
  }
  LoadedLibrary* library = map();
  if (!library) return nullptr;
  library->refCount = 1;
  table.libraries.emplace_back(key, library);
  return library;
}

void ReleaseLibrary(LoadedLibrary* library) {
  std::lock_guard lock(table.lock);
  if (--library->refCount > 0) return;
  auto& libraries = table.libraries;
  libraries.erase(std::find_if(
      libraries.begin(), libraries.end(),
      [library](const auto& entry) { return entry.second == library; }));
  dlclose(library->loaded);
  ReleaseSlot(library->fd);
  delete library;
}

void PromoteLibrary(LoadedLibrary* library, bool global) {
  std::lock_guard lock(table.lock);
  if (!global || library->global) return;
  // A dlopen of a name the loader knows opens no file: it finds the object,
  // and RTLD_GLOBAL opens its symbols to libraries loaded later.
  if (void* again = dlopen(library->loaderName.c_str(),
                           RTLD_NOLOAD | RTLD_LAZY | RTLD_GLOBAL)) {
    dlclose(again);
    library->global = true;
  }
}

}  // namespace crapvfs
