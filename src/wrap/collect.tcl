# What goes into a wrapped executable: the application's files, found by
# walking its folder, and the runtime's own members. Everything is checked
# here, before the output is opened, so that a failure leaves nothing behind.

namespace eval ::packshell::wrap {
    # Member names are stored in a 128-byte field.
    variable maxNameBytes 128
    # Sizes and offsets in the archive are 32-bit signed numbers.
    variable maxFileBytes 0x7fffffff
}

# A path with every symbolic link resolved, the last component's too.
proc ::packshell::wrap::Resolved {path} {
    file dirname [file normalize [file join $path __resolve__]]
}

# The names in a directory, hidden ones too, sorted.
proc ::packshell::wrap::ListDirectory {directory} {
    set entries [glob -nocomplain -directory $directory -tails *]
    lappend entries {*}[glob -nocomplain -directory $directory -tails -types hidden *]
    lsort -unique [lmap entry $entries {
        if {$entry in {. ..}} continue
        set entry
    }]
}

proc ::packshell::wrap::IsInside {path root} {
    expr {$path eq $root || [string first $root/ $path] == 0}
}

proc ::packshell::wrap::Excluded {relative excludes} {
    foreach pattern $excludes {
        if {[string match $pattern $relative]
                || [string match $pattern [file tail $relative]]} {
            return 1
        }
    }
    return 0
}

# Checks a member name against the format's limits.
proc ::packshell::wrap::CheckName {name what} {
    variable maxNameBytes
    if {[string length [encoding convertto utf-8 $name]] > $maxNameBytes} {
        Fail "$what: member name \"$name\" is longer than $maxNameBytes bytes"
    }
    if {[string first \n $name] >= 0} {
        Fail "$what: a member name cannot hold a newline"
    }
}

# Checks that `path` is a regular file that can be read and stored. With
# `statVar`, the caller's array of the file's status, already taken, saves
# asking again: walking a large application, each status costs.
proc ::packshell::wrap::CheckReadableFile {path {statVar {}}} {
    variable maxFileBytes
    if {$statVar ne ""} {
        upvar 1 $statVar st
    } elseif {[catch {file stat $path st} message]} {
        Fail "cannot read \"$path\": [string trim [lindex [split $message :] end]]"
    }
    if {$st(type) ne "file"} {
        Fail "cannot add \"$path\": not a regular file"
    }
    if {![file readable $path]} {
        Fail "cannot read \"$path\": permission denied"
    }
    if {$st(size) > $maxFileBytes} {
        Fail "\"$path\" is larger than 2 GiB, more than an archive can hold"
    }
}

# The application's files as a sorted list of {member path}: APP's files
# below their relative names, or a single .tcl file as main.tcl. Symbolic
# links are followed where they lead inside APP and refused elsewhere.
proc ::packshell::wrap::ApplicationFiles {app excludes} {
    if {![file exists $app]} {
        Fail "no application at \"$app\""
    }
    if {[file isfile $app]} {
        CheckReadableFile $app
        return [list main.tcl [file normalize $app]]
    }
    set root [Resolved $app]
    if {![file isfile $root/main.tcl]} {
        Fail "\"$app\" holds no main.tcl"
    }
    set files {}
    # Each folder still to walk, with the resolved folders above it: a link
    # back to one of those would lead round for ever.
    set pending [list $root {} [list $root]]
    while {[llength $pending]} {
        set pending [lassign $pending directory prefix above]
        foreach entry [ListDirectory $directory] {
            set relative [expr {$prefix eq "" ? $entry : "$prefix/$entry"}]
            if {[Excluded $relative $excludes]} continue
            set path $directory/$entry
            set target $path
            if {[catch {file lstat $path st} message]} {
                Fail "cannot read \"$path\": [string trim [lindex [split $message :] end]]"
            }
            if {$st(type) eq "link"} {
                set target [Resolved $path]
                if {![IsInside $target $root] || [catch {file stat $target st}]} {
                    Fail "\"$app/$relative\" is a link to \"[file readlink $path]\", outside the application"
                }
            }
            if {$st(type) eq "directory"} {
                if {$target in $above} {
                    Fail "\"$app/$relative\" is a link to a folder above it"
                }
                lappend pending $target $relative [linsert $above end $target]
                continue
            }
            CheckName $relative "\"$app/$relative\""
            CheckReadableFile $target st
            lappend files $relative $target
        }
    }
    return [lsort -stride 2 -index 0 $files]
}

# The members of the archive mounted at `mountPoint`, in archive order, as
# a list of {member offset}.
proc ::packshell::wrap::MembersOf {mountPoint} {
    set members {}
    set pending [list $mountPoint]
    while {[llength $pending]} {
        set pending [lassign $pending directory]
        foreach entry [ListDirectory $directory] {
            set path $directory/$entry
            if {[file isdirectory $path]} {
                lappend pending $path
                continue
            }
            lappend members [string range $path [string length $mountPoint/] end] \
                [file attributes $path -offset]
        }
    }
    return [lsort -stride 2 -index 1 -integer $members]
}

# Mounts the archive of `file` at a fresh mount point and returns it; "" when
# the file carries no archive.
proc ::packshell::wrap::MountArchiveOf {file} {
    variable mounts
    set mountPoint /packshell-wrap-[pid]-[incr mounts]
    if {[catch {crapvfs::mount $file $mountPoint} message]} {
        if {$message eq "bad end of central directory record"} {
            return ""
        }
        Fail "cannot read \"$file\": $message"
    }
    return $mountPoint
}

# The bytes of `file` in front of its archive (mounted at `mountPoint`, or
# "" for none): the runtime executable that a wrapped file starts with.
proc ::packshell::wrap::PrefixSize {file mountPoint} {
    if {$mountPoint eq ""} {
        return [file size $file]
    }
    miniarc::crap::start $mountPoint
}
