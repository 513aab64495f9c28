# Boot script of the runtime's own archive, sourced at every start once
# Tcl_Init has run from /packshellvfs/lib/tcl.
#
# It makes the archive the first place where packages, modules and encodings
# are found, and keeps the host's Tcl library out of the way, so that the
# runtime behaves the same on every machine. An archive that carries a
# main.tcl is a wrapped application: the runtime then runs that script.

namespace eval ::packshell {
    variable lib /packshellvfs/lib
    variable hostLibrary [list /usr/share/tcltk/tcl8.6]
    variable hostModuleRoots [list /usr/share/tcltk /usr/lib/tcltk]

    # Packages: the archive's library and its lib directory first; the
    # host's package directories, compiled into Tcl, hold packages built for
    # the host's Tcl and are left out.
    set ::auto_path [concat [list $lib/tcl $lib] [lmap dir $::auto_path {
        if {$dir in [list $lib/tcl $lib] || $dir in $hostLibrary
                || $dir in $::tcl_pkgPath} continue
        set dir
    }]]

    # Modules: the host's module trees belong to the host's Tcl; the archive
    # carries the same modules for this Tcl. Tcl loads its module code only
    # when a package is first looked for, and fixing the paths here would
    # load it at every start: the first package look-up does it instead.
    variable packageUnknown [package unknown]
    proc ArrangeModulePaths {} {
        variable lib
        variable hostModuleRoots
        foreach dir [::tcl::tm::path list] {
            foreach root $hostModuleRoots {
                if {[string match $root/* $dir]} {
                    ::tcl::tm::path remove $dir
                    break
                }
            }
        }
        ::tcl::tm::path add $lib/tcl/tcl8
    }
    proc FirstPackageUnknown {args} {
        variable packageUnknown
        package unknown $packageUnknown
        ArrangeModulePaths
        uplevel 1 [list {*}$packageUnknown {*}$args]
    }
    package unknown ::packshell::FirstPackageUnknown

    # Encodings: the archive's tables before any other.
    encoding dirs [concat [list $lib/tcl/encoding] [lmap dir [encoding dirs] {
        if {$dir eq "$lib/tcl/encoding"
                || [file dirname $dir] in $hostLibrary} continue
        set dir
    }]]

    variable wrapped [file exists /packshellvfs/main.tcl]
}
