// The commands of the miniarc package, as package.cc registers them.
#pragma once

#include <tcl.h>

namespace miniarc {

// miniarc::zip::addfile: refuses, whatever its arguments.
int MiniarcZipAddFileObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                            Tcl_Obj* const objv[]);
// miniarc::tar::addfile miniarcHandle nativeHandle fileName ?options?:
// appends one tar member, its header and for a regular file its data
// filled to a multiple of 512 bytes.
int MiniarcTarAddFileObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                            Tcl_Obj* const objv[]);
// miniarc::crap::none::addfile and miniarc::crap::zlib::addfile.
int MiniarcCrapAddNoneObjCmd(ClientData clientData, Tcl_Interp* interp,
                             int objc, Tcl_Obj* const objv[]);
int MiniarcCrapAddZlibObjCmd(ClientData clientData, Tcl_Interp* interp,
                             int objc, Tcl_Obj* const objv[]);
// miniarc::crap::lzma::addfile: the same options as the deflate writer,
// -level being LZMA's preset, 0 to 9 (default 6).
int MiniarcCrapAddLzmaObjCmd(ClientData clientData, Tcl_Interp* interp,
                             int objc, Tcl_Obj* const objv[]);
// miniarc::crap::pack miniarcHandle nativeHandle fileName ?options?: one
// member read once, digested and compressed (stored when that does not
// make it smaller); options -level, -method zlib|lzma|none, -mtime, -name.
// Returns {dataBytes method sha1 size}: the member's data bytes, the method
// it was written with, the SHA-1 of the file's bytes in hex and their count.
int MiniarcCrapPackObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]);
// miniarc::crap::copy miniarcHandle nativeHandle memberPath ?options?:
// appends a member of a mounted archive as it is stored there, header and
// data, without decoding it (options -name and -mtime, as the writers').
int MiniarcCrapCopyObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]);
// miniarc::crap::end miniarcHandle nativeHandle firstHeaderOffset: writes
// the end record that closes an archive whose first member header is at
// the offset given.
int MiniarcCrapEndObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                         Tcl_Obj* const objv[]);
// miniarc::crap::limits: the format's limits as a dict: nameBytes, the
// longest member name (kNameFieldSize); memberBytes, the most data bytes
// one member holds, either size; archiveBytes, the largest file that can
// end in an archive, whatever precedes it included (every offset lies
// below it).
int MiniarcCrapLimitsObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                            Tcl_Obj* const objv[]);
// miniarc::crap::start mountPoint: where the archive mounted there begins
// in its file, that is the size of whatever precedes it (for a wrapped
// executable, the runtime).
int MiniarcCrapStartObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                           Tcl_Obj* const objv[]);

// miniarc::gzip ?options? filename ?gzFilename? and
// miniarc::gunzip ?options? gzFilename ?filename?.
int MiniarcGzipObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                      Tcl_Obj* const objv[]);
int MiniarcGunzipObjCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                        Tcl_Obj* const objv[]);

}  // namespace miniarc
