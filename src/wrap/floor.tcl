# The oldest system an executable runs on: its processor, and the highest
# version of the C library that it, or any compiled member of its archive,
# asks for. The dynamic loader refuses to start a program, or to load a
# library, that needs a newer version than the system has, so the highest
# need of all is the floor.

# The version `info` (crapvfs::elfinfo's answer) needs of the C library at
# the highest, or "" when it names none.
proc ::packshell::wrap::GlibcNeed {info} {
    set highest ""
    foreach {library version} [dict get $info versions] {
        # GLIBC_PRIVATE and the like are no release.
        if {![regexp {^GLIBC_([0-9]+(?:\.[0-9]+)*)$} $version -> number]} continue
        if {$highest eq "" || [package vcompare $number $highest] > 0} {
            set highest $number
        }
    }
    return $highest
}

# The floor of `file` (an executable of the runtime's kind) and of each ELF
# member of its archive mounted at `mountPoint` ("" for none), as
# {machine version culprit}: the processor ("" when the file is no
# executable), the highest glibc version needed ("" for none) and the file
# or member that needs it.
proc ::packshell::wrap::Floor {file mountPoint} {
    # An archive with no executable in front (one a script wrote) runs
    # nowhere by itself.
    if {[catch {crapvfs::elfinfo $file} info]} {
        return [list "" "" $file]
    }
    set machine [dict get $info machine]
    set version [GlibcNeed $info]
    set culprit $file
    if {$mountPoint ne ""} {
        foreach {name offset} [MembersOf $mountPoint] {
            set path $mountPoint/$name
            if {![IsElf $path] || [catch {crapvfs::elfinfo $path} info]} continue
            set need [GlibcNeed $info]
            if {$need ne "" && ($version eq "" || [package vcompare $need $version] > 0)} {
                set version $need
                set culprit $name
            }
        }
    }
    list $machine $version $culprit
}

# The line that tells a user where a file runs, for example
# "runs on: Linux x86-64, glibc 2.31 or newer".
proc ::packshell::wrap::RunsOnLine {machine version} {
    if {$machine eq ""} {
        return "runs on: nothing by itself (no executable before its archive)"
    }
    set processor [expr {$machine eq "x86_64" ? "x86-64" : $machine}]
    if {$version eq ""} {
        return "runs on: Linux $processor"
    }
    return "runs on: Linux $processor, glibc $version or newer"
}
