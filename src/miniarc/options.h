// The option lists of the miniarc commands: how a command declares its
// options and how a script's list of them is parsed.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "common/tcl_holders.h"

namespace miniarc {

enum class OptionType {
  kInt,   // Tcl_GetIntFromObj
  kLong,  // Tcl_GetLongFromObj
  kBool,  // Tcl_GetBooleanFromObj: number is 0 or 1
  kText,  // kept as given
  kAny,   // accepted, never read: the value is not even converted
};

// One row of a command's option table. Tables end with a row whose name is
// null, and are looked up with Tcl_GetIndexFromObjStruct, so that unique
// abbreviations work and an unknown word gets Tcl's message listing the
// table.
struct OptionSpec {
  const char* name;  // with its "-"
  OptionType type;
};

// What a parse found for one row of the table, at the same index.
struct OptionValue {
  bool given = false;
  long number = 0;         // kInt, kLong and kBool
  packshell::ObjRef text;  // kText and kAny: the value object
};

// Scans `objc` words from `objv[0]` as option-value pairs, stopping at the
// first word that does not begin with "-". `values` has one element per row
// of `table`; an option given twice keeps its last value. `*consumed`, when
// not null, receives the index of the word the scan stopped at. TCL_ERROR
// with Tcl's message for an unknown or ambiguous option or a malformed
// number, or "no argument given for " and the option word when the word is
// last.
int ParseOptionWords(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                     const OptionSpec* table, std::span<OptionValue> values,
                     int* consumed);

// The add-file commands' form: the options are the elements of one list
// (null: no options); the scan stops silently at a word without "-".
// TCL_ERROR as above, or with Tcl's message for a malformed list.
int ParseOptionList(Tcl_Interp* interp, Tcl_Obj* list, const OptionSpec* table,
                    std::span<OptionValue> values);

}  // namespace miniarc
