# Looking into a wrapped executable: its members (--list), the
# application's files back out (--unwrap) and a check of every member
# against the manifest written with it (--verify).

# Mounts the archive of `file`, failing when it has none.
proc ::packshell::wrap::MountExisting {file} {
    if {![file isfile $file]} {
        Fail "no file \"$file\""
    }
    set mountPoint [MountArchiveOf $file]
    if {$mountPoint eq ""} {
        Fail "\"$file\" carries no archive"
    }
    return $mountPoint
}

# The manifest of the archive mounted at `mountPoint`, as a list of
# {name digest size role}. Its text is outside input: every line is checked.
proc ::packshell::wrap::ReadManifest {file mountPoint} {
    variable manifestName
    if {![file isfile $mountPoint/$manifestName]} {
        Fail "\"$file\" carries no manifest: it was not made by packshell --wrap"
    }
    set chan [open $mountPoint/$manifestName rb]
    try {
        set text [encoding convertfrom utf-8 [read $chan]]
    } finally {
        close $chan
    }
    set entries {}
    foreach line [split [string trimright $text \n] \n] {
        if {[string match "#*" $line]} continue
        if {![regexp {^([0-9a-f]{40}) ([0-9]+) (app|runtime) (.+)$} $line \
                -> digest size role name]} {
            Fail "\"$file\": damaged manifest line \"$line\""
        }
        lappend entries $name $digest $size $role
    }
    return $entries
}

proc ::packshell::wrap::List {file} {
    set mountPoint [MountExisting $file]
    try {
        puts [format "%-6s %10s %10s %10s  %s" method size stored offset name]
        foreach {name offset} [MembersOf $mountPoint] {
            set path $mountPoint/$name
            puts [format "%-6s %10d %10d %10d  %s" \
                [file attributes $path -method] \
                [file attributes $path -uncompressedsize] \
                [file attributes $path -compressedsize] $offset $name]
        }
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

proc ::packshell::wrap::Unwrap {file directory} {
    set mountPoint [MountExisting $file]
    try {
        set entries [ReadManifest $file $mountPoint]
        if {[file exists $directory] && ([file type $directory] ne "directory"
                || [llength [ListDirectory $directory]])} {
            Fail "\"$directory\" must be a new or empty folder"
        }
        file mkdir $directory
        set count 0
        foreach {name digest size role} $entries {
            if {$role ne "app"} continue
            if {![IsPlainRelative $name] || ![file isfile $mountPoint/$name]} {
                Fail "\"$file\": the manifest names \"$name\", which the archive does not hold"
            }
            file mkdir [file dirname [file join $directory $name]]
            set target [file join $directory $name]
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
            incr count
        }
        puts "unwrapped $count files into $directory"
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
            if {![dict exists $listed $name]} {
                lappend problems "$name: not in the manifest"
                continue
            }
            if {[catch {Digest $mountPoint/$name} found]} {
                lappend problems "$name: cannot be read: $found"
            } elseif {$found ne [dict get $listed $name]} {
                lappend problems "$name: differs from the manifest"
            }
            dict unset listed $name
        }
        foreach name [dict keys $listed] {
            lappend problems "$name: missing"
        }
    } finally {
        crapvfs::unmount $mountPoint
    }
    foreach problem $problems {
        puts stderr "$file: $problem"
    }
    if {[llength $problems]} {
        return 1
    }
    puts "$file: all $count members match the manifest"
    return 0
}
