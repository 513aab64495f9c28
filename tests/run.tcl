# Runs one tcltest file in the runtime that runs this script, and exits with
# status 1 when any of its tests failed.
#   packshell run.tcl file.test ?tcltest options?

if {[catch {package require tcltest 2.5}]} {
    # A runtime without its library (the bare executable): borrow the host's.
    set tcl_library /usr/share/tcltk/tcl8.6
    source [file join $tcl_library init.tcl]
    package require tcltest 2.5
}

set testFile [file normalize [lindex $argv 0]]
set argv [lrange $argv 1 end]

namespace eval ::tcltest {
    # Called by cleanupTests before it resets its counters.
    proc cleanupTestsHook {} {
        variable numTests
        set ::testFailures $numTests(Failed)
        # Archives the tests wrote with mkcrap.
        file delete {*}[glob -nocomplain -dir [temporaryDirectory] *.crap]
    }
}
set ::testFailures 0
# Test files run in parallel: each gets a temporary directory of its own.
set tmpDir [file join [pwd] tmp-[file rootname [file tail $testFile]]]
file mkdir $tmpDir
tcltest::configure -testdir [file dirname $testFile] -tmpdir $tmpDir {*}$argv
source [file join [file dirname [info script]] support.tcl]
source $testFile
file delete -force $tmpDir
exit [expr {$::testFailures > 0}]
