// What a shared library asks of the dynamic loader, read from its ELF
// headers: its own name (DT_SONAME), the libraries it needs (DT_NEEDED) and
// where it says to look for them (DT_RUNPATH or DT_RPATH), and the versions
// of their symbols it needs (DT_VERNEED: GLIBC_2.34 of libc.so.6, say), which
// set the oldest system it runs on. The loader reads
// it to map a library's dependencies from the archive first; the wrap tool
// (crapvfs::elfinfo) to find what a package needs on the host.
//
// The file is outside input: every offset and size is checked against the
// file before it is used, and the tables read are bounded. Both classes and
// both byte orders are read, so that a library of another processor is
// understood too. No Tcl here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"

namespace crapvfs {

// One version of a library's symbols that a file needs.
struct VersionNeed {
  std::string library;  // as the file names it: "libc.so.6"
  std::string version;  // "GLIBC_2.34"
  bool operator==(const VersionNeed&) const = default;
};

struct ElfDynamic {
  int elfClass = 0;                  // 32 or 64
  uint16_t machine = 0;              // e_machine: EM_X86_64, EM_AARCH64...
  std::string soname;                // empty when the file names itself nothing
  std::vector<std::string> needed;   // in the order the file gives them
  std::vector<std::string> runpath;  // DT_RUNPATH, else DT_RPATH, split at ':'
  std::vector<VersionNeed> versionNeeds;  // in the order the file gives them
};

// Reads `size` bytes at `offset` of the file into `buffer`; false when the
// file cannot give them all.
using ElfReadAt =
    std::function<bool(uint64_t offset, void* buffer, size_t size)>;

// Reads the dynamic facts of a file of `fileSize` bytes. A file without a
// dynamic section (a static executable, an object file) gives none of them.
// Fails with CRAPVFS ELF NOT_ELF when the file does not begin as ELF, and
// CRAPVFS ELF DAMAGED when its headers point outside it or cannot be read.
packshell::Status ReadElfDynamic(const ElfReadAt& readAt, uint64_t fileSize,
                                 ElfDynamic* facts);

// The name this processor is known by in messages: "x86_64", "aarch64"...,
// or "EM_<number>".
std::string ElfMachineName(uint16_t machine);

}  // namespace crapvfs
