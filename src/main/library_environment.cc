// The settings go into the process environment before the interpreter
// exists, so that Tcl's env array, filled when the interpreter is created,
// holds them at no further cost. Set through the array, each walked and
// converted the whole environment twice (a twentieth of the start); set
// behind its back once it existed, they were elements the array did not
// hold, which a script's `unset env(TCL_LIBRARY)` could not remove.
#include "main/library_environment.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "main/archive_layout.h"

namespace packshell {
namespace {

struct EnvSetting {
  const char* name;
  const char* value;
};
constexpr EnvSetting kLibraryEnvironment[] = {
    {"TCLLIBPATH", kTclLibrary},
    {"TCL_LIBRARY", kTclLibrary},
    {"TK_LIBRARY", "/packshellvfs/lib/tk"},
    {"ITCL_LIBRARY", "/packshellvfs/lib/itcl"},
    {"TILE_LIBRARY", "/packshellvfs/lib/tile"},
};
constexpr size_t kSettingCount = std::size(kLibraryEnvironment);

// What each setting held before, or nothing when it was unset.
std::optional<std::string> previousValues[kSettingCount];

}  // namespace

void SetLibraryEnvironment() {
  for (size_t i = 0; i < kSettingCount; ++i) {
    const EnvSetting& setting = kLibraryEnvironment[i];
    if (const char* previous = std::getenv(setting.name)) {
      previousValues[i] = previous;
    }
    setenv(setting.name, setting.value, 1);
  }
}

void RestoreLibraryEnvironment(Tcl_Interp* interp) {
  for (size_t i = 0; i < kSettingCount; ++i) {
    const char* name = kLibraryEnvironment[i].name;
    if (previousValues[i]) {
      Tcl_SetVar2(interp, "env", name, previousValues[i]->c_str(),
                  TCL_GLOBAL_ONLY);
    } else {
      Tcl_UnsetVar2(interp, "env", name, TCL_GLOBAL_ONLY);
    }
  }
}

}  // namespace packshell
