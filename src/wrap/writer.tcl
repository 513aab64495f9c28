# Writing a wrapped executable: the runtime's bytes, its members copied as
# they are stored, the application's files compressed, a manifest of every
# member's digest, and the end record. The output is written beside its
# final name and renamed into place when it is complete.

namespace eval ::packshell::wrap {
    variable manifestName .packshell/manifest
}

# The limit SOURCE_DATE_EPOCH puts on member times, or "" for none. The
# variable holds a decimal count of seconds, as the reproducible-builds
# convention has it; anything else is refused rather than guessed at. An
# empty value is taken as unset: a build that passes an empty make variable
# through sets none.
proc ::packshell::wrap::SourceDateEpoch {} {
    if {![info exists ::env(SOURCE_DATE_EPOCH)] || $::env(SOURCE_DATE_EPOCH) eq ""} {
        return ""
    }
    set epoch $::env(SOURCE_DATE_EPOCH)
    if {![regexp {^[0-9]+$} $epoch]} {
        Fail "SOURCE_DATE_EPOCH must be a whole number of seconds, not \"[Shown $epoch]\""
    }
    # Tcl reads a number with leading zeros as octal.
    set epoch [string trimleft $epoch 0]
    expr {$epoch eq "" ? 0 : $epoch}
}

# A member's modification time: the file's, or SOURCE_DATE_EPOCH where that
# is set and the file is newer, so that a build can give the same bytes
# whenever it runs.
proc ::packshell::wrap::Mtime {path} {
    set mtime [file mtime $path]
    set epoch [SourceDateEpoch]
    if {$epoch ne "" && $mtime > $epoch} {
        set mtime $epoch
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

# Creates a file of the tool's own beside `output`, named after it, `kind`
# and the pid, and opens it for writing; returns {path channel}. The file is
# always made new (O_EXCL, which follows no link): whatever already stands
# at the name, a leftover or a link planted to make the tool write
# elsewhere, is left alone and the next name tried.
proc ::packshell::wrap::CreateBeside {output kind permissions} {
    set stem [file dirname $output]/.[Tail $output].$kind-[pid]
    for {set try 0} {$try < 100} {incr try} {
        set path [expr {$try ? "$stem-$try" : $stem}]
        if {![catch {open $path {WRONLY CREAT EXCL TRUNC BINARY} $permissions} chan options]} {
            return [list $path $chan]
        }
        if {[lindex [dict get $options -errorcode] 1] ne "EEXIST"} {
            break
        }
    }
    Fail "cannot write \"[Shown $output]\": [Reason $chan $options]"
}

# Builds the output at a temporary name beside `output`, running `body` with
# the open channel in the caller's variable `out`; renames it into place once
# `body` has completed, and removes it on any failure. The file is created
# executable, 0755 less the umask, as a compiler's output is: a mode set
# afterwards through its name would follow whatever link another user of the
# folder put there in between.
proc ::packshell::wrap::WriteBeside {output outVar body} {
    upvar 1 $outVar out
    lassign [CreateBeside $output tmp 0755] temp out
    try {
        uplevel 1 $body
        close $out
        set out ""
        file rename -force -- $temp $output
    } on error {message options} {
        if {$out ne ""} {
            catch {close $out}
        }
        file delete -- $temp
        if {[dict get $options -errorcode] ne {PACKSHELL WRAP}} {
            set message "cannot write \"[Shown $output]\": [ShownMessage $message]"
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

# Appends the member `name` holding `text` (written as UTF-8) to `out`,
# through a file of the tool's own beside `output`; `compress` and `mtime`
# as for AddMember. Returns the manifest line of the member, with `role`.
proc ::packshell::wrap::AddTextMember {out output name text compress mtime role} {
    lassign [CreateBeside $output member 0600] path chan
    try {
        puts -nonewline $chan [encoding convertto utf-8 $text]
        close $chan
        set chan ""
        lassign [miniarc::crap::pack {} $out $path \
            [list -method $compress -name $name -mtime $mtime]] \
            dataBytes method digest size
    } finally {
        if {$chan ne ""} {
            catch {close $chan}
        }
        file delete -- $path
    }
    return "$digest $size $role $name"
}

# Ends the archive begun at `first`: the manifest of `lines` as the last
# member, then the end record.
proc ::packshell::wrap::EndArchive {out output first lines} {
    variable manifestName
    lassign [CreateBeside $output manifest 0600] manifest chan
    try {
        # Names are UTF-8 in the manifest as in the member headers.
        puts $chan [encoding convertto utf-8 \
            "# packshell manifest 1: sha1 size role name\n[join $lines \n]"]
        close $chan
        set chan ""
        miniarc::crap::none::addfile {} $out $manifest \
            [list -name $manifestName -mtime 0]
    } finally {
        if {$chan ne ""} {
            catch {close $chan}
        }
        file delete -- $manifest
    }
    miniarc::crap::end {} $out $first
}

# Copies the first `size` bytes of `file` to `out`.
proc ::packshell::wrap::CopyPrefix {out file size} {
    set in [open $file rb]
    try {
        if {[fcopy $in $out -size $size] != $size} {
            Fail "cannot read \"[Shown $file]\": it ended early"
        }
    } finally {
        close $in
    }
    flush $out
}

# The stamp's first 24 bytes, which no other place in a runtime holds (the
# wrap tool's own copy of them is built here, in the archive, past the
# executable part that is searched).
namespace eval ::packshell::wrap {
    variable stampMagic packshell:wrap-stamp:
    append stampMagic v1:
}

# Where the runtime's wrap stamp lies in the first `prefix` bytes of `file`:
# its offset, which the file must hold exactly once.
proc ::packshell::wrap::StampOffset {file prefix} {
    variable stampMagic
    set chan [open $file rb]
    try {
        set bytes [read $chan $prefix]
    } finally {
        close $chan
    }
    set offset [string first $stampMagic $bytes]
    if {$offset < 0 || [string first $stampMagic $bytes $offset+1] >= 0} {
        Fail "\"[Shown $file]\" is not a runtime of this packshell: it has no\
            place to record its archive"
    }
    return $offset
}

# Fills in the stamp at `offset` of the executable being written to `out`:
# what kind of application follows (`kind` d for a folder, f for a single
# script), the archive's first byte `first`, and the file's whole size, the
# position `out` is at. The runtime that starts from the file reads them to
# know it must run its archive's main.tcl, and to tell when the file was cut
# or added to.
proc ::packshell::wrap::WriteStamp {out offset kind first} {
    set size [tell $out]
    seek $out [expr {$offset + 24}]
    puts -nonewline $out [format %s:%011d:%011d: $kind $size $first]
    seek $out 0 end
}

# The runtime to put in front of an application: its file, the size of its
# executable part, and the members to carry from its archive (or from the
# running runtime's, for a bare runtime) as {name path}.
proc ::packshell::wrap::RuntimeParts {runtime} {
    variable manifestName
    if {![file isfile $runtime]} {
        Fail "no runtime at \"[Shown $runtime]\""
    }
    set file [Resolved $runtime]
    # What goes in front must run: an ELF executable, not a script or data.
    if {![IsElf $file]} {
        Fail "\"[Shown $runtime]\" is not an executable"
    }
    set mountPoint [MountArchiveOf $file]
    set prefix [PrefixSize $file $mountPoint]
    set library $mountPoint
    if {$library eq ""} {
        # A bare runtime: the library comes from the running runtime, which
        # carries compiled code (Thread) for its own processor only.
        set machine [MachineOf $file]
        if {$machine ne [HostMachine]} {
            Fail "\"[Shown $runtime]\" is a bare runtime for $machine: it takes\
                the library of this runtime, which is for [HostMachine]"
        }
        set library [MountArchiveOf [Resolved [info nameofexecutable]]]
        if {$library eq ""} {
            Fail "\"[Shown $runtime]\" carries no Tcl library, and neither does this runtime"
        }
    }
    if {[file exists $library/main.tcl]} {
        Fail "\"[Shown $runtime]\" is a wrapped application, not a runtime"
    }
    set members {}
    foreach {name offset} [MembersOf $library] {
        if {$name eq $manifestName} continue
        lappend members $name $library/$name
    }
    if {![dict exists $members boot.tcl]} {
        Fail "\"[Shown $runtime]\" carries no boot.tcl"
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
    SourceDateEpoch
    set files [ApplicationFiles $app $excludes]
    lassign [RuntimeParts $runtime] runtimeFile prefix runtimeMembers digests
    set stampOffset [StampOffset $runtimeFile $prefix]
    foreach {name path} $files {
        if {[dict exists $runtimeMembers $name]} {
            Fail "\"[Shown $path]\": the runtime carries a member \"[Shown $name]\" of its own"
        }
    }
    lassign [WithParts $with $files $runtimeFile $runtimeMembers $withRoot] carried origins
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
        foreach {name source} $carried {
            lassign $source kind path mtime
            if {$kind eq "file"} {
                lappend lines [AddMember $out $name $path $compress with]
            } else {
                lappend lines [AddTextMember $out $output $name $path $compress $mtime with]
            }
        }
        if {$origins ne ""} {
            lappend lines [AddTextMember $out $output $::packshell::wrap::originsName \
                $origins $compress 0 with]
        }
        EndArchive $out $output $first $lines
        WriteStamp $out $stampOffset [expr {[file isfile $app] ? "f" : "d"}] $first
    }
    puts "wrapped [expr {[llength $files] / 2}] files, $bytesIn bytes in,\
        [file size $output] bytes out: [Shown $output]"
    puts [RunsOnLine {*}[lrange [OutputFloor $output $runtimeFile $carried] 0 1]]
}

# The floor of the executable written to `output`, as Floor gives it; when a
# library that --with carried (`carried`, as WithParts gives it) raises it
# above the runtime's own, says on standard error which one, so that the
# user knows what narrows where the file runs.
proc ::packshell::wrap::OutputFloor {output runtimeFile carried} {
    set runtimeNeed [GlibcNeed [crapvfs::elfinfo $runtimeFile]]
    set mountPoint [MountArchiveOf $output]
    try {
        lassign [Floor $output $mountPoint] machine version culprit
    } finally {
        crapvfs::unmount $mountPoint
    }
    if {$version ne "" && $culprit ne $output && [dict exists $carried $culprit]
            && ($runtimeNeed eq "" || [package vcompare $version $runtimeNeed] > 0)} {
        set from [lindex [dict get $carried $culprit] 1]
        puts stderr "packshell: note: $culprit (from [Shown $from]) needs glibc\
            $version, where the runtime needs [expr {$runtimeNeed eq "" ? "none" : $runtimeNeed}]:\
            the output runs only on systems with glibc $version or newer. Carry a\
            build of the package made for an older system to lower that:\
            --with-root ROOT takes packages and their libraries from such a\
            system's root (one that debootstrap makes) instead of the host's."
    }
    list $machine $version $culprit
}

# Refuses an output that would overwrite an input or the running runtime.
proc ::packshell::wrap::CheckOutput {output app runtimeFile} {
    set target [Resolved $output]
    set inputs [list $runtimeFile [Resolved [info nameofexecutable]]]
    if {$target in $inputs} {
        Fail "will not overwrite the runtime \"[Shown $output]\""
    }
    set appRoot [Resolved $app]
    if {[IsInside $target $appRoot]} {
        Fail "will not write \"[Shown $output]\" inside the application \"[Shown $app]\""
    }
    if {[file isdirectory $target]} {
        Fail "cannot write \"[Shown $output]\": it is a directory"
    }
    # The output replaces what is there: never a device, a FIFO or a socket.
    if {[file exists $target] && [file type $target] ne "file"} {
        Fail "cannot write \"[Shown $output]\": not a regular file"
    }
}

# The build's runtime: `bare` followed by an archive of `members` (pairs of
# member name and file or folder), deflated except for the names in
# `stored`, read at every start.
proc ::packshell::wrap::WriteRuntime {output bare members stored} {
    SourceDateEpoch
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
