# Host packages carried in a wrapped executable (`--wrap --with PKG`), the
# half that finds them as tclsh8.6 would: the installed package's index,
# evaluated in a safe interpreter, or its module; the packages it requires in
# turn; its folder's files and its index rewritten where it loads from
# outside. The shared libraries its native files need are resolved by
# libraries.tcl. Everything is decided here, before the output is opened.
#
# In order: the entry (WithParts) and what it carries; the search folders;
# the indexes and their safe interpreter; modules and the choice among
# versions; what the runtime already has; the index rewrite.

namespace eval ::packshell::wrap {
    # Packages that need a program at run time, which no archive can carry.
    variable needsProgram {critcl {a C compiler}}
    # Packages that belong to the runtime: packshell-tk links Tk in, and a
    # host Tk needs the host's shared Tcl. A requirement of one is left to
    # the runtime.
    variable runtimeChoice {Tk}
    # Where the runtime finds modules and the index of carried origins.
    variable moduleRoot lib/tcl/tcl8
    variable originsName .packshell/with
    # How many commands an index may run: the busiest of Debian's, tcllib's
    # page/pkgIndex.tcl, runs some 1,500. A loop that runs no command
    # (`while 1 {}`) is never counted, nor stopped.
    variable indexCommands 1000000
    # The root filesystem that --with-root names, resolved, or "" for the
    # host's own: set by WithParts, for the procedures it calls.
    variable withRoot ""
}

# Everything `--with` carries for the packages `names`, checked against the
# application's `files` and the runtime's `runtimeMembers` (dicts of member
# name and path) and its executable `runtimeFile`. Returns {members
# origins}: `members` a sorted list of {name source}, each source either
# {file PATH 0 FROM PACKAGE} or {text TEXT MTIME FROM PACKAGE}, FROM the
# host file it comes of and PACKAGE the name given to --with that brought
# it; `origins` the text of the origins member, "" when nothing is carried.
# With `root` (--with-root), everything is taken from below that folder
# instead of the host's own, as the system there would find it.
proc ::packshell::wrap::WithParts {names files runtimeFile runtimeMembers {root ""}} {
    variable withRoot
    if {![llength $names]} {
        return {{} {}}
    }
    set withRoot [expr {$root eq "" ? "" : [Resolved $root]}]
    set runtimeFacts [ElfFacts [lindex $names 0] $runtimeFile]
    set multiarch [Multiarch [dict get $runtimeFacts machine]]
    lassign [HostSearchPath $multiarch] autoPath tmPath
    if {$withRoot ne ""} {
        # The folders as the root names them, found below it; one that
        # would lead out of it is no place to look.
        foreach name {autoPath tmPath} {
            set found {}
            foreach folder [set $name] {
                if {![catch {Real $folder} folder] && $folder ni $found} {
                    lappend found $folder
                }
            }
            set $name $found
        }
    }
    lassign [IndexedPackages $autoPath] indexed failures
    # For a runtime of another processor the host's folders for that
    # processor are searched: Tcl-only packages, and those installed for it
    # through multiarch, can come along.
    set notFound "not installed [Where] (no package index or module on\
        its Tcl paths provides it)"
    set machine [dict get $runtimeFacts machine]
    if {$machine ne [HostMachine]} {
        set notFound "not installed [Where] for $machine, the runtime's\
            processor (no package index or module on its Tcl paths for $machine\
            provides it; a package with native code comes along only as\
            installed for that processor)"
    }
    set carried [CarriedPackages $names [RuntimePackages $runtimeMembers] \
        $indexed $failures $tmPath $notFound]
    foreach failure $failures {
        puts stderr "packshell: the index \"[Shown [dict get $failure index]]\" failed and\
            is passed over: [ShownMessage [dict get $failure message]]"
    }
    CarriedMembers $carried $indexed $autoPath $files $runtimeMembers \
        $runtimeFacts $multiarch
}

# Where --with takes packages from, as a message says it: "on the host", or
# below the root that --with-root names.
proc ::packshell::wrap::Where {} {
    variable withRoot
    expr {$withRoot eq "" ? "on the host" : "below \"[Shown $withRoot]\""}
}

# `path` with every symbolic link resolved: Resolved on the host; with
# --with-root, as the root resolves it (RootResolved), a path not below the
# root being one as the root names it (an index's literal path, a RUNPATH,
# a folder of its ld.so.conf). Fails, the reason its message, where that
# leads out of the root.
proc ::packshell::wrap::Real {path} {
    variable withRoot
    if {$withRoot eq ""} {
        return [Resolved $path]
    }
    if {[file pathtype $path] ne "absolute"} {
        set path [pwd]/$path
    }
    if {[IsInside $path $withRoot]} {
        set path [string range $path [string length $withRoot] end]
    }
    RootResolved $withRoot $path
}

# The packages to carry for `names` and what they require in turn, as a
# dict of name and chosen declaration (as IndexedPackages or ModulesNamed
# give them, with `kind` and `broughtBy`, the name given to --with that
# brought it). `runtimePackages` are left out, `indexed` and `tmPath` are
# where the host's are found, `failures` the indexes that failed (as
# IndexedPackages gives them): a package asked for that one of them
# declared, or that none declares while one failed, is refused naming it.
# `notFound` says how a package asked for is missing.
proc ::packshell::wrap::CarriedPackages {names runtimePackages indexed failures tmPath notFound} {
    variable needsProgram
    variable runtimeChoice
    set carried [dict create]
    set pending {}
    foreach name $names {
        lappend pending $name $name "" 1
    }
    while {[llength $pending]} {
        set pending [lassign $pending name broughtBy requiredIn loaded]
        if {[dict exists $carried $name]} continue
        set asked [expr {$name eq $broughtBy}]
        set what [expr {$asked ? "--with [Shown $name]" : "--with [Shown $broughtBy]: [Shown $name], required in \"[Shown $requiredIn]\","}]
        # A file the package does not load asks for critcl only to build an
        # accelerator (tcllib's jsonc.tcl beside json.tcl): passed over.
        if {[dict exists $needsProgram $name]} {
            if {!$loaded} continue
            Fail "$what needs [dict get $needsProgram $name] at run time, which no archive carries"
        }
        if {[dict exists $runtimePackages $name]} {
            if {$asked} {
                set version [dict get $runtimePackages $name]
                # Not [expr]: it would read a version "1.0" as a number.
                if {$version ne ""} {
                    set version " $version"
                }
                puts "--with [Shown $name]: the runtime carries [Shown $name]$version already; nothing added"
            }
            continue
        }
        if {$name in $runtimeChoice} {
            if {$asked} {
                Fail "--with [Shown $name]: [Shown $name] comes with the runtime (packshell-tk), not from the host"
            }
            continue
        }
        if {$asked} {
            foreach failure $failures {
                if {$name in [dict get $failure names]} {
                    Fail "--with [Shown $name]: its index \"[Shown [dict get $failure index]]\"\
                        failed: [ShownMessage [dict get $failure message]]"
                }
            }
        }
        set candidates [lmap record $indexed {
            if {[dict get $record name] ne $name} continue
            dict set record kind index
        }]
        lappend candidates {*}[ModulesNamed $name $tmPath]
        set chosen [Choose $candidates]
        if {$chosen eq ""} {
            if {$asked} {
                set failed [lmap failure $failures {
                    format {"%s" failed (%s)} [Shown [dict get $failure index]] \
                        [ShownMessage [dict get $failure message]]
                }]
                if {[llength $failed] == 1} {
                    set notFound "$notFound; the index [lindex $failed 0] and might have declared it"
                } elseif {[llength $failed]} {
                    set notFound "$notFound; the indexes [join $failed {, }] and might have declared it"
                }
                Fail "--with [Shown $name]: $notFound"
            }
            continue
        }
        dict set carried $name [dict merge $chosen [dict create broughtBy $broughtBy]]
        # Its scripts' literal requirements come along in turn, each with
        # whether the package loads the file that asks (its script, its
        # module, or a file its script names).
        set script [dict get $chosen script]
        set texts [list "package ifneeded script of $name" $script 1]
        if {[dict get $chosen kind] eq "module"} {
            lappend texts [dict get $chosen file] [ReadText [dict get $chosen file]] 1
        } else {
            foreach {relative path} [PackageFiles $broughtBy [dict get $chosen folder]] {
                if {[file extension $relative] in {.tcl .tm}} {
                    lappend texts $path [ReadText $path] \
                        [expr {[string first [Tail $relative] $script] >= 0}]
                }
            }
        }
        foreach {source text fileLoaded} $texts {
            foreach required [RequiredNames $text] {
                if {$required ne $name} {
                    lappend pending $required [expr {$asked ? $name : $broughtBy}] \
                        $source $fileLoaded
                }
            }
        }
    }
    return $carried
}

# The files of the package folder `folder` that `package` brings, as
# FolderFiles gives them, a failure naming the package. They are read with
# the application's rule: a link may not lead out of the folder.
proc ::packshell::wrap::PackageFiles {package folder} {
    variable packageFiles
    if {![info exists packageFiles($folder)]} {
        try {
            set packageFiles($folder) [FolderFiles $folder {} "the package folder" \
                ::packshell::wrap::Real]
        } trap {PACKSHELL WRAP} {message} {
            Fail "--with [Shown $package]: $message"
        }
    }
    return $packageFiles($folder)
}

# The members and the origins text of the packages `carried` (see
# CarriedPackages): a folder under lib/ (with its index rewritten where it
# loads from outside), a module under the module root, each library needed
# under lib/. Arguments and result as for WithParts.
proc ::packshell::wrap::CarriedMembers {carried indexed autoPath files runtimeMembers
        runtimeFacts multiarch} {
    variable moduleRoot
    variable withRoot
    set members [dict create]
    set origins {}
    set folders [dict create]
    set libraries [dict create]
    foreach {name chosen} $carried {
        set package [dict get $chosen broughtBy]
        set folder [dict get $chosen folder]
        if {[dict get $chosen kind] eq "module"} {
            set namespaces [file dirname [string map {:: /} $name]]
            set member $moduleRoot/[expr {$namespaces eq "." ? "" : "$namespaces/"}][Tail $folder]
            dict set members $member [list file $folder 0 $folder $package]
            lappend origins [list package $name [dict get $chosen version] $folder]
            continue
        }
        lappend origins [list package $name [dict get $chosen version] $folder]
        if {[dict exists $folders $folder]} continue
        if {$folder in $autoPath || [file normalize $folder] eq "/" || $folder eq $withRoot} {
            Fail "--with [Shown $package]: the index of [Shown $name] lies in the search folder\
                \"[Shown $folder]\" itself: its own files cannot be told apart"
        }
        set tail [Tail $folder]
        dict for {other otherTail} $folders {
            if {$otherTail eq $tail} {
                Fail "--with [Shown $package]: \"[Shown $folder]\" and \"[Shown $other]\"\
                    would both be lib/[Shown $tail]"
            }
        }
        dict set folders $folder $tail
        set objects {}
        foreach {relative path} [PackageFiles $package $folder] {
            dict set members lib/$tail/$relative [list file $path 0 $path $package]
            if {[IsElf $path]} {
                lappend objects $path
            }
        }
        # The declarations of this folder's own index, as written.
        set index $folder/pkgIndex.tcl
        set records [lmap record $indexed {
            if {[dict get $record file] ne $index || [dict get $record folder] ne $folder} continue
            set record
        }]
        set rewrite 0
        foreach record $records {
            if {[dict size [OutsidePaths [dict get $record script] $folder]]} {
                set rewrite 1
            }
        }
        if {$rewrite} {
            lassign [RewrittenIndex $package $folder $index $records] text copies
            dict set members lib/$tail/pkgIndex.tcl [list text $text [Mtime $index] $index $package]
            dict for {copy path} $copies {
                dict set members lib/$tail/$copy [list file $path 0 $path $package]
                if {[IsElf $path]} {
                    lappend objects $path
                }
                lappend origins [list file lib/$tail/$copy $path]
            }
        }
        NeededLibraries $package $objects $runtimeFacts $multiarch libraries
    }
    CheckLibraryLoops $libraries
    dict for {soname path} $libraries {
        lassign [dict get $libraries $soname] path package
        dict set members lib/$soname [list file $path 0 $path $package]
        lappend origins [list library $soname $path]
    }
    # Nothing carried may take the place of a file of the application or the
    # runtime.
    dict for {member source} $members {
        lassign $source kind path mtime from package
        foreach {owner others} [list application $files runtime $runtimeMembers] {
            if {[dict exists $others $member]} {
                Fail "--with [Shown $package]: \"[Shown $member]\" from \"[Shown $from]\"\
                    would replace the $owner's member of that name"
            }
        }
        CheckName $member "\"[Shown $from]\""
        if {$kind eq "file"} {
            CheckReadableFile $path
        }
    }
    if {![llength $origins]} {
        return {{} {}}
    }
    set text "# packshell with 1: package NAME VERSION FROM | library SONAME FROM | file MEMBER FROM\n"
    foreach origin $origins {
        append text [OriginLine $origin]\n
    }
    list [lsort -stride 2 -index 0 $members] $text
}

# The list `words` as one line of the record of origins: a list, as Tcl
# reads one, that holds no line end, whatever its words hold. Words free of
# them are quoted as [list] quotes them, as the record has always been
# written; in a line holding one, every character a list reads specially is
# escaped with a backslash, line ends as \n and \r.
proc ::packshell::wrap::OriginLine {words} {
    set line [list {*}$words]
    if {![regexp {[\n\r]} $line]} {
        return $line
    }
    set escape [list \\ \\\\ \n \\n \r \\r \t \\t \v \\v \f \\f " " "\\ " \
        \{ \\\{ \} \\\} \[ \\\[ \] \\\] \$ \\\$ \" \\\" \; \\\;]
    join [lmap word $words {
        if {$word eq ""} {
            string cat {{}}
        } else {
            string map $escape $word
        }
    }]
}

# The folders searched for installed packages, as {autoPath tmPath}: those of
# Debian's tclsh8.6 for the processor `multiarch` (e.g. x86_64-linux-gnu),
# or the colon-separated folders of PACKSHELL_WITH_PATH and
# PACKSHELL_WITH_TM_PATH where set and not empty (with --with-root, all of
# them as that root names them; WithParts finds them below it). tclsh8.6 is not asked:
# its answer would depend on its own environment (TCLLIBPATH) and on its
# being installed at all, where the packages need only their own files.
proc ::packshell::wrap::HostSearchPath {multiarch} {
    set autoPath [list /usr/share/tcltk/tcl8.6 /usr/share/tcltk /usr/lib \
        /usr/local/lib/tcltk /usr/local/share/tcltk]
    if {$multiarch ne ""} {
        lappend autoPath /usr/lib/tcltk/$multiarch
    }
    lappend autoPath /usr/lib/tcltk /usr/lib/tcltk/tcl8.6
    set tmPath {}
    foreach root {/usr/lib/tcltk /usr/lib /usr/share/tcltk} {
        foreach version {site-tcl 8.0 8.1 8.2 8.3 8.4 8.5 8.6} {
            lappend tmPath $root/tcl8/$version
        }
    }
    lappend tmPath /usr/share/tcltk/tcl8.6/tcl8
    foreach {variable name} {PACKSHELL_WITH_PATH autoPath PACKSHELL_WITH_TM_PATH tmPath} {
        if {[info exists ::env($variable)] && $::env($variable) ne ""} {
            set $name [lmap folder [split $::env($variable) :] {
                if {$folder eq ""} continue
                Literal $folder
            }]
        }
    }
    list $autoPath $tmPath
}

# The multiarch name of the processor `machine` (as crapvfs::elfinfo names
# it), where Debian's folders use one; "" otherwise.
proc ::packshell::wrap::Multiarch {machine} {
    switch -- $machine {
        x86_64  { return x86_64-linux-gnu }
        aarch64 { return aarch64-linux-gnu }
        default { return "" }
    }
}

# Every package the index files of `folders` declare (each folder's own
# pkgIndex.tcl and those of its subfolders), as DeclaredBy gives them, in
# the order of `folders`. Returns {declarations failures}: `failures` a list
# of dicts, index, message and names (those it declared before failing),
# one for each index that failed, whose declarations are left out.
proc ::packshell::wrap::IndexedPackages {folders} {
    variable withRoot
    set found {}
    set failures {}
    set seen [dict create]
    set pending $folders
    while {[llength $pending]} {
        set pending [lassign $pending folder]
        if {$withRoot eq ""} {
            set indexes [glob -nocomplain -types f -directory $folder */pkgIndex.tcl]
            lappend indexes {*}[glob -nocomplain -types f -directory $folder pkgIndex.tcl]
            set indexes [lmap index $indexes {file normalize $index}]
        } else {
            # Each entry's links resolved as the root resolves them, which
            # glob, following the host's, would not.
            set indexes [lmap entry [glob -nocomplain -tails -directory $folder *] {
                string cat $folder/$entry/pkgIndex.tcl
            }]
            lappend indexes $folder/pkgIndex.tcl
            set indexes [lmap index $indexes {
                if {[catch {Real $index} index] || ![file isfile $index]} continue
                set index
            }]
        }
        foreach index [lsort $indexes] {
            if {[dict exists $seen $index]} continue
            dict set seen $index 1
            lassign [DeclaredBy $index] declared added failure
            if {$failure ne ""} {
                lappend failures [dict create index $index message $failure \
                    names [lmap record $declared {dict get $record name}]]
                continue
            }
            lappend found {*}$declared
            foreach folder $added {
                if {$withRoot ne "" && [catch {Real $folder} folder]} continue
                if {$folder ni $folders} {
                    lappend folders $folder
                    lappend pending $folder
                }
            }
        }
    }
    list $found $failures
}

# What the host's index file `index` declares, evaluated as Tcl's package
# unknown evaluates it (in a procedure whose variable `dir` names its
# folder), but in a safe interpreter that can neither act on the host nor
# stop the wrap (see IndexInterp). Returns {declarations folders failure}:
# `declarations` a list of dicts, name, version, script (the `package
# ifneeded` script), folder (the caller's `dir` at the declaration, else the
# declaring file's folder), file and line (the index file, or the one it
# sourced, and the line of the declaration); `folders` those the index added
# to auto_path (tcllib's adds its own, for Tcl's package unknown to search
# in turn); `failure` "" or why the index failed, in which case
# `declarations` are those made before it failed.
proc ::packshell::wrap::DeclaredBy {index} {
    variable declared {}
    variable indexCommands
    set child [IndexInterp [Real [file dirname $index]]]
    try {
        set limit [expr {[$child eval {info cmdcount}] + $indexCommands}]
        interp limit $child command -value $limit
        set failure ""
        if {[catch {$child eval [list ::PackshellSourceIndex [file dirname $index]]} message]} {
            set failure $message
        }
        interp limit $child command -value {}
        if {[$child eval {info cmdcount}] > $limit} {
            set failure "it ran more commands than an index may"
        }
        list $declared [$child eval {set ::auto_path}] $failure
    } finally {
        interp delete $child
    }
}

# A safe interpreter to evaluate index files below the folder `root` (a
# resolved path) in. A safe interpreter starts with only the commands that
# touch nothing outside it; an index gets back what Debian's indexes use:
# `file` for paths and read-only questions, `source` of a file below `root`,
# and `package`, whose `ifneeded` is recorded by RecordDeclaration. Every
# command a safe interpreter leaves out (exit, cd, exec, open, socket,
# load...) fails saying so. The environment is not shared: what a variable
# of the wrapping shell says is no part of the package.
proc ::packshell::wrap::IndexInterp {root} {
    set child [interp create -safe]
    foreach command [interp hidden $child] {
        if {![string match tcl:* $command] && $command ni {file source}} {
            interp alias $child $command {} ::packshell::wrap::IndexRefuses $command
        }
    }
    # Each waits or runs the event loop: an index waits for nothing.
    foreach command {after vwait update} {
        interp hide $child $command
        interp alias $child $command {} ::packshell::wrap::IndexRefuses $command
    }
    interp alias $child file {} ::packshell::wrap::IndexFile
    interp alias $child source {} ::packshell::wrap::IndexSource $child $root
    interp alias $child ::packshell::Declared {} ::packshell::wrap::RecordDeclaration
    $child eval {
        set ::auto_path {}
        rename ::package ::packshell::TclPackage
        proc ::package {args} {
            if {[llength $args] == 4 && [lindex $args 0] eq "ifneeded"} {
                set folder [uplevel 1 {
                    if {[info exists dir]} {set dir} else {return -level 0 ""}
                }]
                set file ""
                set line 0
                for {set level [expr {[info frame] - 1}]} {$level > 0} {incr level -1} {
                    set frame [info frame $level]
                    if {[dict get $frame type] eq "source"} {
                        set file [dict get $frame file]
                        set line [dict get $frame line]
                        break
                    }
                }
                if {$folder eq ""} {
                    set folder [file dirname $file]
                }
                ::packshell::Declared [lindex $args 1] [lindex $args 2] \
                    [lindex $args 3] $folder $file $line
            }
            tailcall ::packshell::TclPackage {*}$args
        }
        # A global procedure, as Tcl's own: the index's commands resolve
        # from the global namespace.
        proc ::PackshellSourceIndex {dir} {
            source [file join $dir pkgIndex.tcl]
        }
    }
    return $child
}

# The alias behind `package ifneeded` in IndexInterp: appends a declaration
# to `declared`.
proc ::packshell::wrap::RecordDeclaration {name version script folder file line} {
    variable declared
    variable withRoot
    if {$withRoot eq "" || [catch {Real $folder} folder]} {
        set folder [file normalize $folder]
    }
    lappend declared [dict create name $name version $version script $script \
        folder $folder file $file line $line]
}

# The alias of a command an index may not run.
proc ::packshell::wrap::IndexRefuses {command args} {
    return -code error "$command is not allowed while --with reads an index"
}

# The alias of `file` in an index's interpreter: what only reads paths or
# asks about files.
proc ::packshell::wrap::IndexFile {args} {
    set allowed {dirname exists extension isdirectory isfile join nativename
        normalize pathtype readable rootname separator split tail}
    if {![llength $args] || [lindex $args 0] ni $allowed} {
        return -code error "file [lindex $args 0] is not allowed while --with reads an index"
    }
    # With --with-root, what the index asks of a file is asked of the root's.
    variable withRoot
    if {$withRoot ne "" && [llength $args] == 2
            && [lindex $args 0] in {exists isdirectory isfile readable}} {
        if {[catch {Real [lindex $args 1]} path]} {
            return 0
        }
        return [file [lindex $args 0] $path]
    }
    file {*}$args
}

# The alias of `source` in the index interpreter `child`: a file below
# `root`, sourced by the interpreter's own source where the caller stands
# (an index sourcing another sets `dir` for it).
proc ::packshell::wrap::IndexSource {child root args} {
    set path [lindex $args end]
    if {[llength $args] ni {1 3} || ([llength $args] == 3 && [lindex $args 0] ne "-encoding")} {
        return -code error {wrong # args: should be "source ?-encoding name? fileName"}
    }
    if {[catch {Real $path} real] || ![IsInside $real $root]} {
        return -code error "source of \"$path\", outside the index's folder, is not\
            allowed while --with reads an index"
    }
    # Below another root, the file its links lead to there.
    variable withRoot
    if {$withRoot ne ""} {
        lset args end $real
    }
    interp invokehidden $child source {*}$args
}

# True when `version` is a version number as Tcl's package command reads it.
proc ::packshell::wrap::IsVersion {version} {
    regexp {^[0-9]+(\.[0-9]+)*([ab][0-9]+(\.[0-9]+)*)?$} $version
}

# The modules named `name` on `tmPath`, as a list of dicts like DeclaredBy's
# (kind module; folder and file the module's file).
proc ::packshell::wrap::ModulesNamed {name tmPath} {
    variable withRoot
    # A name is a module's path below its root only without "/" of its own.
    if {$name eq "" || [string first / $name] >= 0} {
        return {}
    }
    set relative [string map {:: /} $name]
    set found {}
    foreach folder $tmPath {
        set pattern [string map {* \\* ? \\? [ \\[ ] \\] \\ \\\\} [Tail $relative]]-*.tm
        set under $folder/[file dirname $relative]
        if {$withRoot ne "" && [catch {Real $under} under]} continue
        set types [expr {$withRoot eq "" ? "f" : ""}]
        foreach file [lsort [glob -nocomplain -types $types -directory $under $pattern]] {
            set version [string range [file rootname [Tail $file]] \
                [string length [Tail $relative]-] end]
            if {![IsVersion $version]} continue
            if {$withRoot eq ""} {
                set file [file normalize $file]
            } elseif {[catch {Real $file} file] || ![file isfile $file]} {
                continue
            }
            lappend found [dict create name $name version $version \
                script [list source $file] folder $file file $file line 0 kind module]
        }
    }
    return $found
}

# The declaration to carry for `name` among `candidates`: the highest
# version, a stable one before any alpha or beta, as `package require`
# chooses; the first found of equal versions. "" when there is none.
proc ::packshell::wrap::Choose {candidates} {
    set chosen ""
    foreach candidate $candidates {
        if {$chosen eq ""} {
            set chosen $candidate
            continue
        }
        set version [dict get $candidate version]
        set best [dict get $chosen version]
        set stable [expr {![regexp {[ab]} $version]}]
        set bestStable [expr {![regexp {[ab]} $best]}]
        if {($stable && !$bestStable)
                || ($stable == $bestStable && [package vcompare $version $best] > 0)} {
            set chosen $candidate
        }
    }
    return $chosen
}

# The packages the runtime carries or has built in, as a dict of name and
# version: those a fresh interpreter of this runtime provides, the static
# ones, and those of the runtime's archive (`members`, a dict of member name
# and path), by its index files and modules. The runtime is read, never run:
# its index files are read as text (IndexDeclarationsRead), not evaluated.
proc ::packshell::wrap::RuntimePackages {members} {
    variable moduleRoot
    set provided [dict create]
    set child [interp create]
    try {
        foreach name [$child eval {package names}] {
            set version [$child eval [list package provide $name]]
            if {$version ne ""} {
                dict set provided $name $version
            }
        }
    } finally {
        interp delete $child
    }
    foreach loaded [info loaded] {
        lassign $loaded file name
        if {$file eq "" && ![dict exists $provided $name]} {
            dict set provided $name ""
        }
    }
    foreach {name path} $members {
        if {[regexp {^lib/(tcl/)?[^/]+/pkgIndex\.tcl$} $name]} {
            dict for {declaredName version} [IndexDeclarationsRead [ReadText $path]] {
                dict set provided $declaredName $version
            }
        } elseif {[regexp "^[string map {/ \\/} $moduleRoot]/(.+)-(\[^-/\]+)\\.tm\$" \
                $name -> module version]} {
            dict set provided [string map {/ ::} $module] $version
        }
    }
    return $provided
}

# The packages the index text `text` declares, as a dict of name and
# version, read without evaluating it: each `package ifneeded` whose name
# and version are literal words, wherever it stands (a declaration made
# only under a condition counts too).
proc ::packshell::wrap::IndexDeclarationsRead {text} {
    set declared [dict create]
    foreach {-> name version} [regexp -all -inline \
            {(?:^|[\s\[;\{"])package\s+ifneeded\s+([^\s\[\]{}"$\\;]+)\s+([0-9][0-9.ab]*)(?=[\s\\])} \
            $text] {
        if {[IsVersion $version]} {
            dict set declared $name $version
        }
    }
    return $declared
}

# The literal `package require` names of a script's text.
proc ::packshell::wrap::RequiredNames {text} {
    set names {}
    foreach {-> name} [regexp -all -inline \
            {(?:^|[\s\[;\{"])package\s+require\s+(?:-exact\s+)?([A-Za-z_][A-Za-z0-9_:]*)} $text] {
        if {$name ni $names} {
            lappend names $name
        }
    }
    return $names
}

# The absolute paths a script names that exist outside `folder`, as the
# keys of a dict: runs of path characters, and the script's words where it
# is a list (a word may hold a space).
proc ::packshell::wrap::OutsidePaths {script folder} {
    variable withRoot
    set found {}
    set paths [regexp -all -inline {/[^\s\[\]{}";$\\]+} $script]
    if {[string is list $script]} {
        foreach word $script {
            if {[file pathtype $word] eq "absolute"} {
                lappend paths $word
            }
        }
    }
    foreach path $paths {
        if {$withRoot eq ""} {
            if {![file exists $path]} continue
            set real [file normalize $path]
        } elseif {[catch {Real $path} real]} {
            # Leading out of the root: RewrittenIndex refuses it.
            dict set found $path 1
            continue
        } elseif {![file exists $real]} {
            continue
        }
        if {![IsInside $real $folder]} {
            dict set found $path 1
        }
    }
    return $found
}

# The package index of `folder` rewritten so that every file its
# declarations `records` load from outside the folder is loaded from a copy
# in it. Returns {text copies}: the new index and a dict of the copies'
# names in the folder and their host files. Fails, naming the index and
# the line, where a declaration cannot be rewritten soundly.
proc ::packshell::wrap::RewrittenIndex {package folder index records} {
    variable withRoot
    set lines [list "# Written by packshell --wrap --with from [Shown $index]:" \
        "# the files it loaded from outside its folder load from copies in it."]
    set copies [dict create]
    foreach record $records {
        dict with record {}
        set where "\"[Shown $file]\" line $line"
        set outside [OutsidePaths $script $folder]
        if {![dict size $outside] && [string first $folder $script] < 0} {
            lappend lines [list package ifneeded $name $version $script]
            continue
        }
        # Only a script in the form [list] gives, one command whose words
        # are all literal, can have a word replaced without changing what
        # the others mean.
        if {![string is list $script] || ![llength $script]
                || [list {*}$script] ne $script} {
            Fail "--with [Shown $package]: cannot rewrite $where: its script is not\
                one command of literal words"
        }
        set words {}
        foreach word $script {
            set normal ""
            if {[file pathtype $word] eq "absolute"} {
                set normal [file normalize $word]
                if {$withRoot ne "" && [catch {Real $word} normal]} {
                    Fail "--with [Shown $package]: cannot rewrite $where: \"[Shown $word]\" $normal"
                }
            }
            if {$normal ne "" && [IsInside $normal $folder] && $normal ne $folder} {
                set relative [string range $normal [string length $folder/] end]
                lappend words "\[file join \$dir [list $relative]\]"
            } elseif {$normal eq $folder} {
                lappend words {$dir}
            } elseif {$normal ne "" && [file isfile $normal]} {
                set tail [Tail $word]
                if {[file exists $folder/$tail]
                        || ([dict exists $copies $tail] && [dict get $copies $tail] ne $normal)} {
                    Fail "--with [Shown $package]: cannot rewrite $where: \"[Shown $word]\"\
                        would replace \"[Shown $tail]\" of its folder"
                }
                dict set copies $tail $normal
                lappend words "\[file join \$dir [list $tail]\]"
            } elseif {[dict size [OutsidePaths $word $folder]]
                    || [string first $folder $word] >= 0} {
                Fail "--with [Shown $package]: cannot rewrite $where: it builds a host path\
                    the archive cannot map"
            } else {
                lappend words [list $word]
            }
        }
        lappend lines "package ifneeded [list $name $version] \[list [join $words]\]"
    }
    list [join $lines \n]\n $copies
}
