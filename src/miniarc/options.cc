// Option-value pairs of the miniarc commands: one scan for the words of a
// command line (gzip, gunzip) and for the one options list of the add-file
// commands. Each command passes its own table.
//
// Threads: the tables are `static const` and only read. Tcl caches a
// lookup's index in the option word's own Tcl_Obj, which belongs to the
// calling thread; the values parsed are held for the call alone.
#include <cstring>

#include "miniarc/messages.h"
#include "miniarc/options.h"

namespace miniarc {

int ParseOptionWords(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                     const OptionSpec* table, std::span<OptionValue> values,
                     int* consumed) {
  int i = 0;
  for (; i < objc; i += 2) {
    const char* word = Tcl_GetString(objv[i]);
    if (word[0] != '-') break;
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, objv[i], table, sizeof(OptionSpec),
                                  "option", 0, &index) != TCL_OK) {
      return TCL_ERROR;
    }
    if (i + 1 == objc) {
      return SetError(interp, codes::kArgumentMissing,
                      std::string("no argument given for ") + word);
    }
    Tcl_Obj* valueObj = objv[i + 1];
    OptionValue& value = values[index];
    switch (table[index].type) {
      case OptionType::kInt: {
        int number;
        if (Tcl_GetIntFromObj(interp, valueObj, &number) != TCL_OK) {
          return TCL_ERROR;
        }
        value.number = number;
        break;
      }
      case OptionType::kLong:
        if (Tcl_GetLongFromObj(interp, valueObj, &value.number) != TCL_OK) {
          return TCL_ERROR;
        }
        break;
      case OptionType::kBool: {
        int flag;
        if (Tcl_GetBooleanFromObj(interp, valueObj, &flag) != TCL_OK) {
          return TCL_ERROR;
        }
        value.number = flag;
        break;
      }
      case OptionType::kText:
      case OptionType::kAny:
        value.text = packshell::ObjRef(valueObj);
        break;
    }
    value.given = true;
  }
  // The loop ends at the first word without "-", or at `objc` exactly: an
  // option word in the last place has failed above.
  if (consumed) *consumed = i;
  return TCL_OK;
}

int ParseOptionList(Tcl_Interp* interp, Tcl_Obj* list, const OptionSpec* table,
                    std::span<OptionValue> values) {
  if (!list) return TCL_OK;
  // The elements belong to the list, which the caller's objv holds for the
  // whole call; the parse takes its own reference to every value it keeps.
  int objc;
  Tcl_Obj** objv;
  if (Tcl_ListObjGetElements(interp, list, &objc, &objv) != TCL_OK) {
    return TCL_ERROR;
  }
  return ParseOptionWords(interp, objc, objv, table, values, nullptr);
}

}  // namespace miniarc
