// The archive-writing package's entry points for the rest of the runtime:
// its initialisation, which packshell::loadMiniarc runs, and the three I/O
// functions that every command of the package reads and writes files with.
#pragma once

#include <tcl.h>

// Gives `interp` the sha1 command and the package's commands, and provides
// its packages (all version 0.1). Serves as the init function of the static
// package "miniarc", so that `load {} miniarc child` works once
// packshell::loadMiniarc has run. Returns TCL_OK.
int Miniarc_Init(Tcl_Interp* interp);

// Nonzero when `pathPtr`, a path whose existence the caller has established,
// lies in a virtual filesystem: one whose type name contains "vfs" in any
// case, such as the archive filesystem ("crapvfs"). Zero for native paths.
int Miniarc_PathIsInVFS(Tcl_Obj* pathPtr);

// Reads up to `toRead` bytes of `chan` into `buffer`: through Tcl_Read when
// `inVfs` is set, else with read(2) straight from the channel's descriptor,
// bypassing its buffer and translation. Returns the count read, 0 at end of
// file, or -1 with the reason in Tcl_GetErrno() (EBADF when the channel has
// no descriptor to read from).
int Miniarc_Read(Tcl_Channel chan, char* buffer, int toRead, int inVfs);

// Writes all `toWrite` bytes of `buffer` with write(2) at the current offset
// of `chan`'s descriptor, never through the channel: bytes the script left in
// the channel's buffer are not in front of them unless it flushed. A short
// write is retried for the rest. Returns `toWrite`, or -1 with the reason in
// Tcl_GetErrno() (EBADF when the channel has no descriptor to write to);
// after -1 an unknown part of the bytes may have reached the file.
int Miniarc_Write(Tcl_Channel chan, const char* buffer, int toWrite);
