// How the miniarc commands word and report their failures: files and
// channels named in double quotes, and every failure set through the
// adapters of common/tcl_result.h.
#pragma once

#include <string>

#include "common/error_codes.h"
#include "common/status.h"
#include "common/tcl_result.h"

namespace miniarc {

// `name` in double quotes, as messages name files and channels.
std::string Quoted(const char* name);

// Every command fails through the adapters of common/tcl_result.h, which
// set the message and the errorCode together: a code of
// common/error_codes.h, or the POSIX triple for a system error.
using packshell::SetError;
using packshell::SetPosixError;
using packshell::Status;
namespace codes = packshell::codes;

}  // namespace miniarc
