# The shared libraries that packages carried by `--with` need, resolved as
# the dynamic linker would resolve them: along each object's RUNPATH (or
# RPATH, $ORIGIN its own folder), then the folders of /etc/ld.so.conf and
# the loader's defaults; a file of another processor passed over; each
# library under its own soname, one file a soname, and none in a loop.
# With --with-root the linker is that root's: its ld.so.conf, its default
# folders, an absolute RUNPATH and every link taken below it (see Real).

namespace eval ::packshell::wrap {
    # The C library's own: the host's copies match its kernel and its
    # dynamic loader, and a second copy in the process would fight the
    # first. They are never carried (glob patterns).
    variable systemLibraries {
        libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1
        ld-linux-*.so.* ld-linux.so.*
    }
    # Shared builds of Tcl and Tk: the runtime's Tcl is linked in, and a
    # library needing one of these would bring a second Tcl into the process.
    variable sharedTclLibraries {libtcl[0-9]*.so* libtk[0-9]*.so*}
}

# The ELF facts of `path` (crapvfs::elfinfo), a failure naming `package`.
# A library is asked about up to three times (found, named, then walked
# for its own needs): each file is read once.
proc ::packshell::wrap::ElfFacts {package path} {
    variable elfFacts
    if {[info exists elfFacts($path)]} {
        return $elfFacts($path)
    }
    if {[catch {crapvfs::elfinfo $path} facts options]} {
        Fail "--with [Shown $package]: cannot read \"[Shown $path]\": [ShownMessage $facts]"
    }
    set elfFacts($path) $facts
}

# Adds to the caller's dict `libraries` (soname -> {host file, package})
# every library
# the native files `objects` of `package` need, recursively, less the C
# library's own.
proc ::packshell::wrap::NeededLibraries {package objects runtimeFacts multiarch librariesVar} {
    variable systemLibraries
    variable sharedTclLibraries
    upvar 1 $librariesVar libraries
    set pending $objects
    while {[llength $pending]} {
        set pending [lassign $pending object]
        set facts [ElfFacts $package $object]
        CheckMachine $package $object $facts $runtimeFacts
        foreach needed [dict get $facts needed] {
            if {[MatchesAny $needed $systemLibraries]} continue
            if {[MatchesAny $needed $sharedTclLibraries]} {
                Fail "--with [Shown $package]: \"[Shown $object]\" needs [Shown $needed],\
                    a shared Tcl: only packages built with Tcl's stubs can come along"
            }
            set path [ResolveNeeded $package $needed $object $facts $runtimeFacts $multiarch]
            if {$path eq ""} {
                Fail "--with [Shown $package]: \"[Shown $object]\" needs [Shown $needed],\
                    which is not found [Where]"
            }
            # Each object finds its own file for a soname (its RUNPATH may
            # lead elsewhere), where the process maps only one.
            if {[dict exists $libraries $needed]} {
                lassign [dict get $libraries $needed] carried carriedBy
                if {[Real $path] ne $carried && ![SameContent $path $carried]} {
                    set by [expr {$carriedBy eq $package ? "it" : "--with [Shown $carriedBy]"}]
                    Fail "--with [Shown $package]: \"[Shown $object]\" needs [Shown $needed],\
                        found as \"[Shown $path]\", and $by carries another file of that\
                        soname, \"[Shown $carried]\": the runtime maps one library per soname"
                }
                continue
            }
            # The loader maps a carried library by the name it gives itself.
            set soname [dict get [ElfFacts $package $path] soname]
            if {$soname ne $needed} {
                Fail "--with [Shown $package]: \"[Shown $object]\" needs [Shown $needed],\
                    found as \"[Shown $path]\", which names itself\
                    [expr {$soname eq "" ? "nothing" : [Shown $soname]}]:\
                    the archive can carry a library only under its own name"
            }
            dict set libraries $needed [list [Real $path] $package]
            lappend pending $path
        }
    }
}

# The host file the dynamic linker would map for the library `needed` of
# the object `object` (whose ELF facts are `facts`): along the object's
# RUNPATH (or RPATH, $ORIGIN its own folder), then LibraryFolders. A file
# of another class or processor is passed over, as the linker does. "" when
# none is found.
proc ::packshell::wrap::ResolveNeeded {package needed object facts runtimeFacts multiarch} {
    variable withRoot
    if {[string first / $needed] >= 0} {
        if {$withRoot ne ""} {
            return [expr {![catch {Real $needed} path] && [file isfile $path] ? $path : ""}]
        }
        return [expr {[file isfile $needed] ? [file normalize $needed] : ""}]
    }
    # $ORIGIN as the root names the object's folder.
    set origin [string range [file dirname [Real $object]] [string length $withRoot] end]
    set folders {}
    foreach entry [dict get $facts runpath] {
        lappend folders [string map [list {${ORIGIN}} $origin {$ORIGIN} $origin] $entry]
    }
    lappend folders {*}[LibraryFolders $multiarch]
    foreach folder $folders {
        set path $folder/$needed
        if {$withRoot ne ""} {
            # A relative RUNPATH names a folder of the working directory,
            # which is no part of the root.
            if {[string index $folder 0] ne "/"} continue
            if {[catch {Real $path} path]} {
                Fail "--with [Shown $package]: \"[Shown $object]\" needs [Shown $needed]:\
                    \"[Shown $withRoot$folder/$needed]\" $path"
            }
        }
        if {![file isfile $path] || ![IsElf $path]} continue
        set found [ElfFacts $package $path]
        if {[dict get $found class] == [dict get $runtimeFacts class]
                && [dict get $found machine] eq [dict get $runtimeFacts machine]} {
            return [expr {$withRoot eq "" ? [file normalize $path] : $path}]
        }
    }
    return ""
}

# The folders of /etc/ld.so.conf and the files it includes, in order,
# then the loader's default folders for the processor `multiarch`: where the
# dynamic linker looks for a library no RUNPATH finds. With --with-root,
# those of the root's ld.so.conf, as the root names them.
proc ::packshell::wrap::LibraryFolders {multiarch} {
    variable libraryFolders
    variable withRoot
    if {[info exists libraryFolders]} {
        return $libraryFolders
    }
    set folders {}
    set pending [list /etc/ld.so.conf]
    set read {}
    while {[llength $pending]} {
        set pending [lassign $pending conf]
        if {$conf in $read || [catch {ReadText [Real $conf]} text]} continue
        lappend read $conf
        set included {}
        foreach line [split $text \n] {
            regsub {#.*} $line {} line
            set line [string trim $line]
            if {$line eq "" || [string match hwcap* $line]} continue
            if {[regexp {^include\s+(.+)$} $line -> patterns]} {
                foreach pattern $patterns {
                    if {[file pathtype $pattern] ne "absolute"} {
                        set pattern [file dirname $conf]/$pattern
                    }
                    if {$withRoot eq ""} {
                        lappend included {*}[lsort [glob -nocomplain -types f $pattern]]
                    } elseif {![catch {Real [file dirname $pattern]} under]} {
                        # Matched below the root; each is read through Real.
                        foreach tail [lsort [glob -nocomplain -tails -directory $under \
                                [file tail $pattern]]] {
                            lappend included [file dirname $pattern]/$tail
                        }
                    }
                }
                continue
            }
            foreach folder [split $line " \t:,"] {
                if {$folder ne "" && $folder ni $folders} {
                    lappend folders $folder
                }
            }
        }
        set pending [concat $included $pending]
    }
    set defaults {}
    if {$multiarch ne ""} {
        lappend defaults /lib/$multiarch /usr/lib/$multiarch
    }
    foreach folder [concat $defaults /lib /usr/lib] {
        if {$folder ni $folders} {
            lappend folders $folder
        }
    }
    set libraryFolders $folders
}

# True when `name` matches one of the glob `patterns`.
proc ::packshell::wrap::MatchesAny {name patterns} {
    foreach pattern $patterns {
        if {[string match $pattern $name]} {
            return 1
        }
    }
    return 0
}

# Checks that the ELF file `path` of `package` is for the runtime's processor.
proc ::packshell::wrap::CheckMachine {package path facts runtimeFacts} {
    if {[dict get $facts machine] ne [dict get $runtimeFacts machine]
            || [dict get $facts class] != [dict get $runtimeFacts class]} {
        Fail "--with [Shown $package]: \"[Shown $path]\" is for [dict get $facts machine]\
            ([dict get $facts class]-bit), the runtime for\
            [dict get $runtimeFacts machine] ([dict get $runtimeFacts class]-bit):\
            --with takes host packages only for the host's processor"
    }
}

# True when the files `a` and `b` hold the same bytes.
proc ::packshell::wrap::SameContent {a b} {
    if {[file size $a] != [file size $b]} {
        return 0
    }
    set chanA [open $a rb]
    try {
        set chanB [open $b rb]
        try {
            while {1} {
                set bytes [read $chanA 65536]
                if {$bytes ne [read $chanB 65536]} {
                    return 0
                }
                if {$bytes eq ""} {
                    return 1
                }
            }
        } finally {
            close $chanB
        }
    } finally {
        close $chanA
    }
}

# Refuses carried libraries (`libraries` as NeededLibraries fills it) that
# need each other in a loop: the runtime maps a carried library from memory
# only once those it needs are mapped, so a loop of them cannot be mapped.
proc ::packshell::wrap::CheckLibraryLoops {libraries} {
    set needs [dict create]
    dict for {soname carried} $libraries {
        lassign $carried path package
        dict set needs $soname [lmap needed [dict get [ElfFacts $package $path] needed] {
            if {![dict exists $libraries $needed]} continue
            set needed
        }]
    }
    # Depth first, each soname 1 while on the walk's path, 2 once done.
    set state [dict create]
    dict for {start -} $needs {
        if {[dict exists $state $start]} continue
        dict set state $start 1
        set stack [list [list $start [dict get $needs $start]]]
        while {[llength $stack]} {
            lassign [lindex $stack end] soname rest
            if {![llength $rest]} {
                dict set state $soname 2
                set stack [lrange $stack 0 end-1]
                continue
            }
            set rest [lassign $rest next]
            lset stack end 1 $rest
            if {![dict exists $state $next]} {
                dict set state $next 1
                lappend stack [list $next [dict get $needs $next]]
            } elseif {[dict get $state $next] == 1} {
                set walk [lmap frame $stack {lindex $frame 0}]
                set loop [lrange $walk [lsearch -exact $walk $next] end]
                set package [lindex [dict get $libraries $next] 1]
                set files [lmap soname $loop {
                    format {"%s"} [Shown [lindex [dict get $libraries $soname] 0]]
                }]
                Fail "--with [Shown $package]: the libraries [Shown [join [concat $loop \
                    [list $next]] { -> }]] need each other in a loop: the runtime maps a\
                    carried library only after those it needs ([join $files {, }])"
            }
        }
    }
}
