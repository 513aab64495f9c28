# What goes into a wrapped executable: the application's files, found by
# walking its folder, and the runtime's own members. Everything is checked
# here, before the output is opened, so that a failure leaves nothing behind.

# The format's limit `key` (nameBytes, memberBytes), as the runtime's
# writers state it; asked once, when miniarc is loaded.
proc ::packshell::wrap::Limit {key} {
    variable limits
    if {![info exists limits]} {
        set limits [miniarc::crap::limits]
    }
    dict get $limits $key
}

# A path with every symbolic link resolved, the last component's too.
proc ::packshell::wrap::Resolved {path} {
    file dirname [file normalize [file join $path __resolve__]]
}

# The bytes of the file `path`, one character a byte.
proc ::packshell::wrap::ReadText {path} {
    set chan [open $path rb]
    try {
        read $chan
    } finally {
        close $chan
    }
}

# True when `path` begins as an ELF file does. Only such files go to
# crapvfs::elfinfo, where a damaged one fails the wrap.
proc ::packshell::wrap::IsElf {path} {
    set chan [open $path rb]
    try {
        expr {[read $chan 4] eq "\x7fELF"}
    } finally {
        close $chan
    }
}

# The path `path`, as the root filesystem at `root` (a resolved host folder)
# names it, as a host path below `root`, every symbolic link resolved as
# that root resolves it: an absolute target from `root`, a relative one
# from the link's folder. What does not exist is joined as it is written.
# Fails, its message what the path does ("leads out of..."), where a ".."
# would climb above `root` (a chrooted loader would stay at its top, but
# what a link inside a root leads to must stay in it), or where links lead
# on more often than the kernel follows them (40).
proc ::packshell::wrap::RootResolved {root path} {
    set done ""
    set pending [split $path /]
    set links 0
    while {[llength $pending]} {
        set pending [lassign $pending component]
        if {$component in {"" .}} continue
        if {$component eq ".."} {
            if {$done eq ""} {
                return -code error "leads out of \"[Shown $root]\""
            }
            set done [string range $done 0 [string last / $done]-1]
            continue
        }
        set candidate $done/$component
        if {[catch {file type $root$candidate} type] || $type ne "link"} {
            set done $candidate
            continue
        }
        if {[incr links] > 40} {
            return -code error "leads through too many symbolic links"
        }
        set target [file readlink $root$candidate]
        if {[string index $target 0] eq "/"} {
            set done ""
        }
        set pending [concat [split $target /] $pending]
    }
    return $root$done
}

# The names in a directory, hidden ones too, sorted (for a mounted archive;
# a native folder is read with ListNative).
proc ::packshell::wrap::ListDirectory {directory} {
    set entries [glob -nocomplain -directory $directory -tails *]
    lappend entries {*}[glob -nocomplain -directory $directory -tails -types hidden *]
    lsort -unique [lmap entry $entries {
        if {$entry in {. ..}} continue
        set entry
    }]
}

# The entries of the native folder `directory`, hidden ones too, sorted by
# name, as a list of {name tail shown problem}: `name` the entry's bytes
# read as UTF-8, as its member is named whatever the locale; `tail` the
# entry spelt for Tcl's file commands (in the system encoding); `shown` the
# entry as a message shows it; `problem`, when not empty, why the entry
# cannot be added (its name is not UTF-8, or the system encoding cannot
# spell it).
proc ::packshell::wrap::ListNative {directory} {
    set system [encoding system]
    # Listed with the system encoding taking each byte as one character, so
    # that a name is seen as the bytes it is: a UTF-8 system encoding reads
    # a stray byte as a character that names no file.
    set bytes [encoding convertto $system $directory]
    encoding system iso8859-1
    try {
        set entries [glob -nocomplain -directory $bytes -tails * .*]
    } finally {
        encoding system $system
    }
    set listed {}
    foreach entry [lsort -unique $entries] {
        if {$entry in {. ..}} continue
        set tail [encoding convertfrom $system $entry]
        set problem ""
        if {![IsUtf8 $entry]} {
            set problem "its name is not UTF-8"
        } elseif {[encoding convertto $system $tail] ne $entry} {
            set problem "its name cannot be spelt in the system encoding $system"
        }
        lappend listed [encoding convertfrom utf-8 $entry] $tail \
            [ShownBytes $entry] $problem
    }
    lsort -stride 4 -index 0 $listed
}

proc ::packshell::wrap::IsInside {path root} {
    expr {$path eq $root || [string first $root/ $path] == 0}
}

proc ::packshell::wrap::Excluded {relative excludes} {
    foreach pattern $excludes {
        if {[string match $pattern $relative]
                || [string match $pattern [Tail $relative]]} {
            return 1
        }
    }
    return 0
}

# Checks a member name against the format's limits; `what` names its file,
# as a message shows it.
proc ::packshell::wrap::CheckName {name what} {
    set maxNameBytes [Limit nameBytes]
    if {[string length [encoding convertto utf-8 $name]] > $maxNameBytes} {
        Fail "$what: member name \"[Shown $name]\" is longer than $maxNameBytes bytes"
    }
    if {[string first \n $name] >= 0} {
        Fail "$what: a member name cannot hold a newline"
    }
}

# Checks that `path` is a regular file that can be read and stored. With
# `statVar`, the caller's array of the file's status, already taken, saves
# asking again: walking a large application, each status costs. `shown`
# names the file in messages (default: `path`).
proc ::packshell::wrap::CheckReadableFile {path {statVar {}} {shown {}}} {
    if {$shown eq ""} {
        set shown [Shown $path]
    }
    if {$statVar ne ""} {
        upvar 1 $statVar st
    } elseif {[catch {file stat $path st} message options]} {
        Fail "cannot read \"$shown\": [Reason $message $options]"
    }
    if {$st(type) ne "file"} {
        Fail "cannot add \"$shown\": not a regular file"
    }
    if {![file readable $path]} {
        Fail "cannot read \"$shown\": permission denied"
    }
    if {$st(size) > [Limit memberBytes]} {
        Fail "\"$shown\" is larger than 2 GiB, more than an archive can hold"
    }
}

# Why the link `path` leads nowhere, from the options of its failed
# [file stat].
proc ::packshell::wrap::LinkProblem {path message options} {
    switch -- [lindex [dict get $options -errorcode] 1] {
        ELOOP   { return "too many levels of symbolic links" }
        ENOENT  { return "dangling link to \"[Shown [file readlink $path]]\"" }
        default { return [Reason $message $options] }
    }
}

# The application's files as a sorted list of {member path}: APP's files
# below their relative names (see FolderFiles), or a single .tcl file as
# main.tcl.
proc ::packshell::wrap::ApplicationFiles {app excludes} {
    set shownApp [Shown $app]
    if {![file exists $app]} {
        Fail "no application at \"$shownApp\""
    }
    if {[file isfile $app]} {
        CheckReadableFile $app
        return [list main.tcl [file normalize $app]]
    }
    if {![file isfile [Resolved $app]/main.tcl]} {
        Fail "\"$shownApp\" holds no main.tcl"
    }
    FolderFiles $app $excludes "the application"
}

# The files below the folder `folder` as a sorted list of {relative path},
# less those `excludes` matches (patterns on the relative name or the
# name), each checked to be stored. Symbolic links are followed where they
# lead inside the folder, and stored as what they lead to; a link leading
# out of it (`owner` names it in the message: "the application"), to a
# folder above it, or nowhere is refused. Nothing outside the folder is
# read, and a link loop ends. `resolve` is the command that resolves a
# path's links (Resolved; Real for a package of another root).
proc ::packshell::wrap::FolderFiles {folder excludes owner {resolve ::packshell::wrap::Resolved}} {
    set shownFolder [Shown $folder]
    set root [{*}$resolve $folder]
    set files {}
    # Each folder still to walk, with its member names' prefix, how messages
    # show that prefix, and the resolved folders above it: a link back to
    # one of those would lead round for ever. Paths are joined as text:
    # [file join] reads a component beginning with "~" as a home folder.
    set pending [list $root {} {} [list $root]]
    while {[llength $pending]} {
        set pending [lassign $pending directory prefix shownPrefix above]
        foreach {entry tail shownEntry problem} [ListNative $directory] {
            set relative $prefix$entry
            set shown $shownFolder/$shownPrefix$shownEntry
            if {[Excluded $relative $excludes]} continue
            if {$problem ne ""} {
                Fail "cannot add \"$shown\": $problem"
            }
            set path $directory/$tail
            set target $path
            if {[catch {file lstat $path st} message options]} {
                Fail "cannot read \"$shown\": [Reason $message $options]"
            }
            if {$st(type) eq "link"} {
                if {[catch {{*}$resolve $path} target]} {
                    Fail "\"$shown\" is a link to \"[Shown [file readlink $path]]\",\
                        which $target"
                }
                if {[catch {file stat $target st} message options]} {
                    Fail "cannot add \"$shown\": [LinkProblem $path $message $options]"
                }
                if {![IsInside $target $root]} {
                    Fail "\"$shown\" is a link to \"[Shown [file readlink $path]]\", outside $owner"
                }
            }
            if {$st(type) eq "directory"} {
                if {$target in $above} {
                    Fail "\"$shown\" is a link to a folder above it"
                }
                lappend pending $target $relative/ $shownPrefix$shownEntry/ \
                    [linsert $above end $target]
                continue
            }
            CheckName $relative "\"$shown\""
            CheckReadableFile $target st $shown
            lappend files $relative $target
        }
    }
    return [lsort -stride 2 -index 0 $files]
}

# Every file below `directory`, as a sorted list of {relative path}.
proc ::packshell::wrap::ApplicationTree {directory} {
    set files {}
    set pending [list $directory {}]
    while {[llength $pending]} {
        set pending [lassign $pending dir prefix]
        foreach {name tail shown problem} [ListNative $dir] {
            set path $dir/$tail
            if {$problem ne ""} {
                Fail "cannot add \"[Shown $dir]/$shown\": $problem"
            }
            if {[file isdirectory $path]} {
                lappend pending $path $prefix$name/
            } else {
                CheckName $prefix$name "\"[Shown $path]\""
                lappend files $prefix$name $path
            }
        }
    }
    lsort -stride 2 -index 0 $files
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
    if {[catch {crapvfs::mount $file $mountPoint} message options]} {
        if {[lrange [dict get $options -errorcode] 0 2] eq {CRAPVFS ARCHIVE BAD_END}} {
            return ""
        }
        Fail "cannot read \"[Shown $file]\": [ShownMessage $message]"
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
