# Boot script of the runtime's own archive, sourced at every start once
# Tcl_Init has run from /packshellvfs/lib/tcl, and in every child
# interpreter that Tcl initialises once init.tcl has run there.
#
# Code comes from the archive only: packages, modules and encodings are
# found there first, and nothing of the host's Tcl installation, nor
# anything beside the executable, is looked at. A script that wants host
# packages adds their directories itself. An archive that carries a main.tcl
# is a wrapped application: the runtime then runs that script.
#
# Every start pays for this script, so it is written as plain commands at
# the top level, which Tcl runs as it reads them: the same commands inside
# one `namespace eval` body were compiled first, which cost more than
# running them (a twentieth of the whole start).

namespace eval ::packshell {variable lib /packshellvfs/lib}

# Packages: the archive's library and its lib directory, nothing else (the
# start gave init.tcl an empty auto_path, so that it read no TCLLIBPATH).
# init.tcl also adds the directories compiled into Tcl and one beside the
# executable; those hold packages of the host.
set ::auto_path {/packshellvfs/lib/tcl /packshellvfs/lib}
set ::tcl_pkgPath /packshellvfs/lib

# Modules: Tcl's module support, once loaded, adds roots of the host (its
# compiled-in directories, one beside the executable, and those named by the
# TCLx_y_TM_PATH variables). Loading it costs more than a whole start, so it
# stays lazy: whichever comes first of a package look-up or a script's own
# use of ::tcl::tm::path or ::tcl::tm::roots loads it and leaves only the
# archive's module root. What a script adds after that stays.
proc ::packshell::LoadModuleSupport {} {
    variable lib
    rename ::tcl::tm::path {}
    rename ::tcl::tm::roots {}
    # The archive's tm.tcl without the lines at its end that add the host's
    # default roots: even added and removed again, they have the host's
    # directories looked at.
    set chan [open $lib/tcl/tm.tcl]
    set script [read $chan]
    close $chan
    regsub -all -line {^if \{!\[interp issafe\]\} \{ ?::tcl::tm::(Defaults|roots)\M.*$} \
        $script {} script
    namespace eval :: $script
    ::tcl::tm::path remove {*}[::tcl::tm::path list]
    ::tcl::tm::path add $lib/tcl/tcl8
}
namespace eval ::tcl::tm {}
proc ::tcl::tm::path {args} {
    ::packshell::LoadModuleSupport
    tailcall ::tcl::tm::path {*}$args
}
proc ::tcl::tm::roots {args} {
    ::packshell::LoadModuleSupport
    tailcall ::tcl::tm::roots {*}$args
}
set ::packshell::packageUnknown [package unknown]
proc ::packshell::FirstPackageUnknown {args} {
    variable packageUnknown
    package unknown $packageUnknown
    if {[llength [info procs ::tcl::tm::path]]} LoadModuleSupport
    uplevel 1 [list {*}$packageUnknown {*}$args]
}
package unknown ::packshell::FirstPackageUnknown

# Encodings: the archive's tables only, as the start-up has set them before
# Tcl_Init ran.

set ::packshell::wrapped [file exists /packshellvfs/main.tcl]

# The plain runtime's own tools: `packshell --wrap APP` and its companions.
# A wrapped application's command line is its own; a child interpreter has
# none.
if {!$::packshell::wrapped && [info exists ::argv]
        && [string match --* [lindex $::argv 0]]} {
    source /packshellvfs/lib/packshell/wrap/wrap.tcl
    if {[::packshell::wrap::IsToolOption [lindex $::argv 0]]} {
        exit [::packshell::wrap::Main $::argv]
    }
}
