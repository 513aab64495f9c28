// A tar member's header blocks from its fields: the POSIX ustar header and,
// where a name, link target or owner name does not fit its field, a pax
// extended header (typeflag "x") with its records in front of it. Pure:
// no file is read, nothing is written, so that every byte is testable.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

namespace miniarc {

inline constexpr int kTarBlockSize = 512;

// Typeflags of the members the writer makes.
inline constexpr char kTarRegularType = '0';
inline constexpr char kTarSymlinkType = '2';
inline constexpr char kTarCharDeviceType = '3';
inline constexpr char kTarBlockDeviceType = '4';
inline constexpr char kTarDirectoryType = '5';
inline constexpr char kTarFifoType = '6';

// What one member's header says. Numbers are stored exactly: in octal
// where they fit, else in base-256 as tar readers take it.
struct TarMemberFields {
  std::string name;  // as stored: a directory's ends in "/"
  char typeflag = kTarRegularType;
  int64_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;   // the data's bytes; 0 for all but a regular file
  int64_t mtime = 0;  // may be negative
  std::string linkTarget;  // a symbolic link's
  std::string uname;
  std::string gname;
  bool device = false;  // a character or block device: the numbers below
  int64_t devMajor = 0;
  int64_t devMinor = 0;
};

// Appends to `blocks` the member's header blocks: the pax header and its
// records filled with zeros to a whole block, when any value needs one,
// then the ustar header. Fails with MINIARC TAR NUMBER, `blocks` unchanged,
// when a number cannot be stored (a negative id, mode or size; a device
// number beyond its field).
packshell::Status BuildTarHeaders(const TarMemberFields& fields,
                                  std::string* blocks);

// The message of that failure, as the command reports it.
inline constexpr char kTarNumberRefused[] =
    "failed to store integer value: octal too long";

}  // namespace miniarc
