# Looking into a wrapped executable: its members (--list), the
# application's files back out (--unwrap) and a check of every member
# against the manifest written with it (--verify).

# Mounts the archive of `file`, failing when it has none.
proc ::packshell::wrap::MountExisting {file} {
    if {![file isfile $file]} {
        Fail "no file \"[Shown $file]\""
    }
    set mountPoint [MountArchiveOf $file]
    if {$mountPoint eq ""} {
        Fail "\"[Shown $file]\" carries no archive"
    }
    return $mountPoint
}

# The manifest of the archive mounted at `mountPoint`, as a list of
# {name digest size role}. Its text is outside input: every line is checked,
# its UTF-8 too.
proc ::packshell::wrap::ReadManifest {file mountPoint} {
    variable manifestName
    if {![file isfile $mountPoint/$manifestName]} {
        Fail "\"[Shown $file]\" carries no manifest: it was not made by packshell --wrap"
    }
    set bytes [ReadText $mountPoint/$manifestName]
    set entries {}
    foreach line [split [string trimright $bytes \n] \n] {
        if {![IsUtf8 $line]} {
            Fail "\"[Shown $file]\": manifest line \"[ShownBytes $line]\" is not UTF-8"
        }
        set line [encoding convertfrom utf-8 $line]
        if {[string match "#*" $line]} continue
        if {![regexp {^([0-9a-f]{40}) ([0-9]+) (app|runtime|with) (.+)$} $line \
                -> digest size role name]} {
            Fail "\"[Shown $file]\": damaged manifest line \"[Shown $line]\""
        }
        lappend entries $name $digest $size $role
    }
    return $entries
}

# The origins an archive mounted at `mountPoint` records for what --with
# carried, as a list of lines for --list; empty when it carries none.
proc ::packshell::wrap::Origins {file mountPoint} {
    variable originsName
    if {![file isfile $mountPoint/$originsName]} {
        return {}
    }
    set lines {}
    foreach line [split [string trimright [ReadText $mountPoint/$originsName] \n] \n] {
        if {[string match "#*" $line]} continue
        set damaged [expr {![IsUtf8 $line]}]
        if {!$damaged} {
            set line [encoding convertfrom utf-8 $line]
            set damaged [expr {![string is list $line]}]
        }
        if {!$damaged} {
            switch -- [lindex $line 0] {
                package {
                    set damaged [expr {[llength $line] != 4}]
                    lassign $line kind name version from
                    set shown "package [Shown $name] [Shown $version] from [Shown $from]"
                }
                library - file {
                    set damaged [expr {[llength $line] != 3}]
                    lassign $line kind name from
                    set shown "$kind [Shown $name] from [Shown $from]"
                }
                default { set damaged 1 }
            }
        }
        if {$damaged} {
            Fail "\"[Shown $file]\": damaged line \"[ShownBytes $line]\" in $originsName"
        }
        lappend lines $shown
    }
    return $lines
}

proc ::packshell::wrap::List {file} {
    set mountPoint [MountExisting $file]
    try {
        # Read first: a damaged record fails before anything is listed.
        set origins [Origins $file $mountPoint]
        puts [format "%-6s %10s %10s %10s  %s" method size stored offset name]
        foreach {name offset} [MembersOf $mountPoint] {
            set path $mountPoint/$name
            puts [format "%-6s %10d %10d %10d  %s" \
                [file attributes $path -method] \
                [file attributes $path -uncompressedsize] \
                [file attributes $path -compressedsize] $offset [Shown $name]]
        }
        foreach line $origins {
            puts $line
        }
        puts [RunsOnLine {*}[lrange [Floor $file $mountPoint] 0 1]]
    } finally {
        crapvfs::unmount $mountPoint
    }
}

# True when `name` is a relative path that stays below the folder it is
# joined to: no empty, "." or ".." component.
proc ::packshell::wrap::IsPlainRelative {name} {
    foreach component [split $name /] {
        if {$component in {"" . ..}} {
            return 0
        }
    }
    return 1
}

# The spelling of member `name` for Tcl's file commands: its UTF-8 bytes in
# the system encoding, so that the file is named with the bytes the member
# is, whatever the locale.
proc ::packshell::wrap::NativeSpelling {name} {
    encoding convertfrom [encoding system] [encoding convertto utf-8 $name]
}

# Writes the application's files of `file` into `directory`. Every name is
# checked before anything is made: a name that would not land below the
# folder leaves no folder behind.
proc ::packshell::wrap::Unwrap {file directory} {
    if {$directory eq ""} {
        Fail "--unwrap needs a folder, not \"\""
    }
    set mountPoint [MountExisting $file]
    try {
        set names {}
        foreach {name digest size role} [ReadManifest $file $mountPoint] {
            if {$role ne "app"} continue
            if {![IsPlainRelative $name]} {
                Fail "\"[Shown $file]\": will not unwrap \"[Shown $name]\": not a plain relative path"
            }
            if {![file isfile $mountPoint/$name]} {
                Fail "\"[Shown $file]\": the manifest names \"[Shown $name]\", which the archive does not hold"
            }
            lappend names $name
        }
        if {[file exists $directory] && ([file type $directory] ne "directory"
                || [llength [ListDirectory $directory]])} {
            Fail "\"[Shown $directory]\" must be a new or empty folder"
        }
        file mkdir $directory
        foreach name $names {
            # Joined as text: [file join] takes a name beginning with "~"
            # for a home folder, and puts the file there.
            set target $directory/[NativeSpelling $name]
            file mkdir [file dirname $target]
            set in [open $mountPoint/$name rb]
            try {
                set out [open $target {WRONLY CREAT EXCL BINARY}]
                try {
                    fcopy $in $out
                } finally {
                    close $out
                }
            } finally {
                close $in
            }
            file mtime $target [file mtime $mountPoint/$name]
        }
        puts "unwrapped [llength $names] files into [Shown $directory]"
    } finally {
        crapvfs::unmount $mountPoint
    }
}

# Returns the exit status: 0 when every member matches the manifest.
proc ::packshell::wrap::Verify {file} {
    variable manifestName
    set mountPoint [MountExisting $file]
    try {
        set listed [dict create]
        foreach {name digest size role} [ReadManifest $file $mountPoint] {
            dict set listed $name [list $digest $size]
        }
        set problems {}
        set count 0
        foreach {name offset} [MembersOf $mountPoint] {
            if {$name eq $manifestName} continue
            incr count
            set shown [Shown $name]
            if {![dict exists $listed $name]} {
                lappend problems "$shown: not in the manifest"
                continue
            }
            if {[catch {Digest $mountPoint/$name} found]} {
                lappend problems "$shown: cannot be read: [ShownMessage $found]"
            } elseif {$found ne [dict get $listed $name]} {
                lappend problems "$shown: differs from the manifest"
            }
            dict unset listed $name
        }
        foreach name [dict keys $listed] {
            lappend problems "[Shown $name]: missing"
        }
    } finally {
        crapvfs::unmount $mountPoint
    }
    set shownFile [Shown $file]
    foreach problem $problems {
        puts stderr "$shownFile: $problem"
    }
    if {[llength $problems]} {
        return 1
    }
    puts "$shownFile: all $count members match the manifest"
    return 0
}
