# Runs one tcltest file in the runtime that runs this script, and exits with
# status 1 when any of its tests failed, or was skipped for want of
# something the build makes (see buildProduct in support.tcl).
#   packshell run.tcl file.test ?tcltest options?
#
# PACKSHELL_BARE and PACKSHELL_EXAMPLES default to the build products beside
# the runtime, so that a file run by hand runs the same tests as ctest.

if {[catch {package require tcltest 2.5}]} {
    # A runtime without its library (the bare executable): borrow the host's.
    set tcl_library /usr/share/tcltk/tcl8.6
    source [file join $tcl_library init.tcl]
    package require tcltest 2.5
}

set testFile [file normalize [lindex $argv 0]]
set argv [lrange $argv 1 end]

set buildDir [file dirname [file normalize [info nameofexecutable]]]
if {![info exists env(PACKSHELL_BARE)]} {
    set env(PACKSHELL_BARE) [file join $buildDir packshell-bare]
}
if {![info exists env(PACKSHELL_EXAMPLES)]} {
    set env(PACKSHELL_EXAMPLES) [file join $buildDir examples]
}

namespace eval ::tcltest {
    # Called by cleanupTests before it resets its counters.
    proc cleanupTestsHook {} {
        variable numTests
        variable skippedBecause
        incr ::testFailures $numTests(Failed)
        lassign [::judgeSkips [array get skippedBecause]] failures lines
        lassign $::skipReport allFailures allLines
        set ::skipReport [list [expr {$allFailures + $failures}] \
            [concat $allLines $lines]]
        # Archives the tests wrote with mkcrap.
        file delete {*}[glob -nocomplain -dir [temporaryDirectory] *.crap]
    }
}

# Sorts the skips tcltest counted (constraint or constraint expression ->
# number of tests) into lines for the report, and counts as failures the
# tests skipped for a missing build product or for a constraint declared
# neither here nor by tcltest (a misspelt one would skip its tests for ever).
# Returns {failures lines}.
proc judgeSkips {skipped} {
    upvar #0 ::support::buildProducts buildProducts
    upvar #0 ::support::hostFeatures hostFeatures
    set failures 0
    set lines {}
    foreach {reason count} $skipped {
        if {[string match userSpecified* $reason]} continue
        # A constraint list or expression; its words are constraint names.
        foreach name [lsort -unique [regexp -all -inline {[A-Za-z_][\w.]*} $reason]] {
            if {[info exists buildProducts($name)]} {
                if {!$tcltest::testConstraints($name)} {
                    incr failures $count
                    lappend lines "FAILED: $count skipped for \"$reason\": missing\
                        $buildProducts($name)"
                }
            } elseif {[info exists hostFeatures($name)]} {
                # Only the constraints that can have made the skip.
                set negated [regexp "!\\s*$name\\M" $reason]
                if {!$tcltest::testConstraints($name) != !$negated} continue
                lappend lines "skipped $count for \"$reason\": $name is\
                    [expr {$tcltest::testConstraints($name) ? "true" : "false"}]\
                    ($hostFeatures($name))"
            } elseif {[info exists tcltest::ConstraintInitializer($name)]} {
                lappend lines "skipped $count for \"$reason\": tcltest's\
                    constraint $name is false"
            } else {
                # Misspelt, or set by testConstraint alone: declaring it
                # says why a test may skip.
                incr failures $count
                lappend lines "FAILED: $count skipped for \"$reason\": constraint\
                    \"$name\" is not declared with buildProduct or hostFeature"
            }
        }
    }
    list $failures $lines
}

set ::testFailures 0
set ::skipReport {0 {}}
# Test files run in parallel: each gets a temporary directory of its own.
set tmpDir [file join [pwd] tmp-[file rootname [file tail $testFile]]]
file mkdir $tmpDir
tcltest::configure -testdir [file dirname $testFile] -tmpdir $tmpDir {*}$argv
source [file join [file dirname [info script]] support.tcl]
source $testFile
# Tests that ran after the file's cleanupTests count too: tcltest reset its
# counters there, and would report them nowhere.
if {$tcltest::numTests(Total) > 0} {
    tcltest::cleanupTests
}
file delete -force $tmpDir
lassign $::skipReport skipFailures skipLines
foreach line $skipLines {
    puts [tcltest::outputChannel] $line
}
exit [expr {$::testFailures + $skipFailures > 0}]
