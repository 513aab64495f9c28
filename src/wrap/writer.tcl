# Writing a wrapped executable: the runtime's bytes, its members copied as
# they are stored, the application's files compressed, a manifest of every
# member's digest, and the end record. The output is written beside its
# final name and renamed into place when it is complete.

namespace eval ::packshell::wrap {
    variable manifestName .packshell/manifest
}

# A member's modification time: the file's, or SOURCE_DATE_EPOCH where that
# is set and the file is newer, so that a build can give the same bytes
# whenever it runs.
proc ::packshell::wrap::Mtime {path} {
    set mtime [file mtime $path]
    if {[info exists ::env(SOURCE_DATE_EPOCH)]} {
        set epoch $::env(SOURCE_DATE_EPOCH)
        if {![string is entier -strict $epoch]} {
            Fail "SOURCE_DATE_EPOCH must be a whole number of seconds, not \"$epoch\""
        }
        if {$mtime > $epoch} {
            set mtime $epoch
        }
    }
    return $mtime
}

# The digest and size of a file's contents (decompressed, for a member).
proc ::packshell::wrap::Digest {path} {
    set chan [open $path rb]
    try {
        # The count of bytes read, then at once the 40 hex digits.
        set counted [sha1 -chan $chan]
    } finally {
        close $chan
    }
    list [string range $counted end-39 end] [string range $counted 0 end-40]
}

# Builds the output at a temporary name beside `output`, running `body` with
# the open channel in the caller's variable `out`; renames it into place,
# executable, once `body` has completed, and removes it on any failure.
proc ::packshell::wrap::WriteBeside {output outVar body} {
    upvar 1 $outVar out
    set temp [file join [file dirname $output] .[file tail $output].tmp-[pid]]
    if {[catch {open $temp {WRONLY CREAT EXCL TRUNC BINARY} 0700} out]} {
        Fail "cannot write \"$output\": [string trim [lindex [split $out :] end]]"
    }
    try {
        uplevel 1 $body
        close $out
        set out ""
        file attributes $temp -permissions 0755
        file rename -force -- $temp $output
    } on error {message options} {
        if {$out ne ""} {
            catch {close $out}
        }
        file delete -- $temp
        if {[dict get $options -errorcode] ne {PACKSHELL WRAP}} {
            set message "cannot write \"$output\": $message"
        }
        Fail $message
    }
}

# Appends the member `name` to `out` from `path` with the method `compress`
# (zlib, lzma or none, for a file; copy, for a member of a mounted archive
# taken as it is stored). Returns the manifest line of the member. A file is
# read once: miniarc::crap::pack gives its digest and size, and stores it
# when compression does not make it smaller. A copied member's `known`,
# when not empty, is its digest and size as a manifest already gives them,
# so that the member need not be decoded.
proc ::packshell::wrap::AddMember {out name path compress role {known {}}} {
    set options [list -name $name -mtime [Mtime $path]]
    if {$compress ne "copy"} {
        lassign [miniarc::crap::pack {} $out $path [list -method $compress {*}$options]] \
            dataBytes method digest size
        return "$digest $size $role $name"
    }
    miniarc::crap::copy {} $out $path $options
    if {![llength $known]} {
        set known [Digest $path]
    }
    lassign $known digest size
    return "$digest $size $role $name"
}

# Ends the archive begun at `first`: the manifest of `lines` as the last
# member, then the end record.
proc ::packshell::wrap::EndArchive {out output first lines} {
    variable manifestName
    set manifest [file join [file dirname $output] .[file tail $output].manifest-[pid]]
    set chan [open $manifest wb]
    try {
        puts $chan "# packshell manifest 1: sha1 size role name"
        puts $chan [join $lines \n]
        close $chan
        file mtime $manifest 0
        miniarc::crap::none::addfile {} $out $manifest [list -name $manifestName]
    } finally {
        file delete -- $manifest
    }
    miniarc::crap::end {} $out $first
}

# Copies the first `size` bytes of `file` to `out`.
proc ::packshell::wrap::CopyPrefix {out file size} {
    set in [open $file rb]
    try {
        if {[fcopy $in $out -size $size] != $size} {
            Fail "cannot read \"$file\": it ended early"
        }
    } finally {
        close $in
    }
    flush $out
}

# The runtime to put in front of an application: its file, the size of its
# executable part, and the members to carry from its archive (or from the
# running runtime's, for a bare runtime) as {name path}.
proc ::packshell::wrap::RuntimeParts {runtime} {
    variable manifestName
    if {![file isfile $runtime]} {
        Fail "no runtime at \"$runtime\""
    }
    set file [Resolved $runtime]
    # What goes in front must run: an ELF executable, not a script or data.
    set chan [open $file rb]
    set magic [read $chan 4]
    close $chan
    if {$magic ne "\x7fELF"} {
        Fail "\"$runtime\" is not an executable"
    }
    set mountPoint [MountArchiveOf $file]
    set prefix [PrefixSize $file $mountPoint]
    set library $mountPoint
    if {$library eq ""} {
        # A bare runtime: the library comes from the running runtime.
        set library [MountArchiveOf [Resolved [info nameofexecutable]]]
        if {$library eq ""} {
            Fail "\"$runtime\" carries no Tcl library, and neither does this runtime"
        }
    }
    if {[file exists $library/main.tcl]} {
        Fail "\"$runtime\" is a wrapped application, not a runtime"
    }
    set members {}
    foreach {name offset} [MembersOf $library] {
        if {$name eq $manifestName} continue
        lappend members $name $library/$name
    }
    if {![dict exists $members boot.tcl]} {
        Fail "\"$runtime\" carries no boot.tcl"
    }
    # The runtime's own manifest gives the digests of what is copied from
    # it: no member is decoded only to be digested again. A member that no
    # longer matches its digest then shows in the output's --verify.
    set digests [dict create]
    if {[file isfile $library/$manifestName]} {
        foreach {name digest size role} [ReadManifest $runtime $library] {
            dict set digests $name [list $digest $size]
        }
    }
    list $file $prefix $members $digests
}

# Wraps an application (the options of WrapOptions).
proc ::packshell::wrap::Wrap {options} {
    dict with options {}
    set files [ApplicationFiles $app $excludes]
    lassign [RuntimeParts $runtime] runtimeFile prefix runtimeMembers digests
    foreach {name path} $files {
        if {[dict exists $runtimeMembers $name]} {
            Fail "\"$path\": the runtime carries a member \"$name\" of its own"
        }
    }
    CheckOutput $output $app $runtimeFile
    set bytesIn 0
    WriteBeside $output out {
        CopyPrefix $out $runtimeFile $prefix
        set first [tell $out]
        set lines {}
        foreach {name path} $runtimeMembers {
            set known [expr {[dict exists $digests $name]
                ? [dict get $digests $name] : {}}]
            lappend lines [AddMember $out $name $path copy runtime $known]
        }
        foreach {name path} $files {
            set line [AddMember $out $name $path $compress app]
            lappend lines $line
            # The size read, from the manifest line "sha1 size role name".
            incr bytesIn [lindex [split $line " "] 1]
        }
        EndArchive $out $output $first $lines
    }
    puts "wrapped [expr {[llength $files] / 2}] files, $bytesIn bytes in,\
        [file size $output] bytes out: $output"
}

# Refuses an output that would overwrite an input or the running runtime.
proc ::packshell::wrap::CheckOutput {output app runtimeFile} {
    set target [Resolved $output]
    set inputs [list $runtimeFile [Resolved [info nameofexecutable]]]
    if {$target in $inputs} {
        Fail "will not overwrite the runtime \"$output\""
    }
    set appRoot [Resolved $app]
    if {[IsInside $target $appRoot]} {
        Fail "will not write \"$output\" inside the application \"$app\""
    }
    if {[file isdirectory $target]} {
        Fail "cannot write \"$output\": it is a directory"
    }
    # The output replaces what is there: never a device, a FIFO or a socket.
    if {[file exists $target] && [file type $target] ne "file"} {
        Fail "cannot write \"$output\": not a regular file"
    }
}

# The build's runtime: `bare` followed by an archive of `members` (pairs of
# member name and file or folder), deflated except for the names in
# `stored`, read at every start.
proc ::packshell::wrap::WriteRuntime {output bare members stored} {
    # In the order given; a name given twice keeps its first place.
    set files [dict create]
    foreach {name path} $members {
        if {[file isdirectory $path]} {
            foreach {relative file} [ApplicationTree $path] {
                if {![dict exists $files $name/$relative]} {
                    dict set files $name/$relative $file
                }
            }
        } elseif {![dict exists $files $name]} {
            dict set files $name $path
        }
    }
    WriteBeside $output out {
        CopyPrefix $out $bare [file size $bare]
        set first [tell $out]
        set lines {}
        foreach {name path} $files {
            set method [expr {$name in $stored ? "none" : "zlib"}]
            lappend lines [AddMember $out $name $path $method runtime]
        }
        EndArchive $out $output $first $lines
    }
}

# Every file below `directory`, as a sorted list of {relative path}.
proc ::packshell::wrap::ApplicationTree {directory} {
    set files {}
    set pending [list $directory {}]
    while {[llength $pending]} {
        set pending [lassign $pending dir prefix]
        foreach tail [ListDirectory $dir] {
            set path $dir/$tail
            set relative [expr {$prefix eq "" ? $tail : "$prefix/$tail"}]
            if {[file isdirectory $path]} {
                lappend pending $path $relative
            } else {
                CheckName $relative "\"$path\""
                lappend files $relative $path
            }
        }
    }
    lsort -stride 2 -index 0 $files
}
