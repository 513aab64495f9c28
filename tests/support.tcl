# Helpers shared by the script tests.

namespace eval ::support {
    variable testsDir [file dirname [file normalize [info script]]]
    variable mkcrap [file join $testsDir tools mkcrap.py]
    # Constraint name -> what it stands for, for the runner's report.
    variable buildProducts
    variable hostFeatures
}

# Declares a constraint on something the build makes. A test skipped for
# want of it is a failure of the run (tests/run.tcl): a run that passes
# must have run it.
proc buildProduct {name description available} {
    set ::support::buildProducts($name) $description
    tcltest::testConstraint $name [expr {!!$available}]
}

# Declares a constraint on the host or on the kind of build, which may be
# missing for good reasons; tests skipped for it are reported with
# `description`.
proc hostFeature {name description available} {
    set ::support::hostFeatures($name) $description
    tcltest::testConstraint $name [expr {!!$available}]
}

# The path an environment variable names, joined with `tail`; empty when the
# variable is unset.
proc ::support::envPath {variable {tail {}}} {
    if {![info exists ::env($variable)]} {
        return ""
    }
    file join $::env($variable) $tail
}

# The bare runtime and the wrapped example. tests/run.tcl points the
# variables at the products beside the runtime when the environment does not.
buildProduct bare "the bare runtime, PACKSHELL_BARE=[::support::envPath PACKSHELL_BARE]" \
    [file executable [::support::envPath PACKSHELL_BARE]]
buildProduct examples "the wrapped example,\
        [::support::envPath PACKSHELL_EXAMPLES wordfreq]" \
    [file executable [::support::envPath PACKSHELL_EXAMPLES wordfreq]]

# Runtimes built for another processor run under an emulator:
# PACKSHELL_LAUNCHER (for example qemu-aarch64-static) runs the test file,
# and every program of the runtime's own processor that a test starts
# (the runtime itself, the bare runtime, what the tests wrap) goes through
# it too, as the kernel cannot run them. The host's programs (sh, python3,
# env, strace...) run as they are. Tests whose children must run directly
# (traced, or started by a program of the host) need the constraint native.
namespace eval ::support {
    variable launcher {}
    if {[info exists ::env(PACKSHELL_LAUNCHER)] && $::env(PACKSHELL_LAUNCHER) ne ""} {
        # A full path: a test may start its child with an empty PATH.
        variable launcher [auto_execok $::env(PACKSHELL_LAUNCHER)]
        variable machine [dict get [crapvfs::elfinfo [info nameofexecutable]] machine]
    }
}
hostFeature native "the runtime runs on this machine's processor, not under\
    PACKSHELL_LAUNCHER" [expr {$::support::launcher eq ""}]

# True when `program` names (as exec finds it) an ELF file of the runtime's
# processor.
proc ::support::isLaunched {program} {
    variable machine
    if {[string first / $program] < 0} {
        set program [lindex [auto_execok $program] 0]
    }
    expr {$program ne "" && ![catch {crapvfs::elfinfo $program} info]
        && [dict get $info machine] eq $machine}
}

# An exec command line with the launcher put before each program it runs of
# the runtime's processor: a pipeline's every command, and the command that
# `env` runs (after its options and assignments).
proc ::support::launched {words} {
    variable launcher
    set result {}
    set expectProgram 1
    set afterEnv 0
    set optionValue 0
    foreach word $words {
        if {$optionValue} {
            set optionValue 0
        } elseif {$expectProgram} {
            if {$word eq "env" && !$afterEnv} {
                set afterEnv 1
            } elseif {$afterEnv && $word in {-u --unset}} {
                set optionValue 1
            } elseif {$afterEnv && ([string match -* $word] || [string match *=* $word])} {
                # -i, -, --unset=NAME, NAME=VALUE
            } else {
                set expectProgram 0
                set afterEnv 0
                if {[isLaunched $word]} {
                    lappend result {*}$launcher
                }
            }
        } elseif {$word in {| |&}} {
            set expectProgram 1
        }
        lappend result $word
    }
    return $result
}

# The command line that runs this runtime, for a program of the host that
# starts it (exec itself launches only the programs it is given).
proc selfCommand {} {
    list {*}$::support::launcher [info nameofexecutable]
}

if {$::support::launcher ne ""} {
    rename ::exec ::support::nativeExec
    proc ::exec {args} {
        set switches {}
        while {[string match -* [lindex $args 0]]} {
            set args [lassign $args word]
            lappend switches $word
            if {$word eq "--"} break
        }
        tailcall ::support::nativeExec {*}$switches {*}[::support::launched $args]
    }
    rename ::open ::support::nativeOpen
    proc ::open {name args} {
        if {[string index $name 0] eq "|"} {
            set name |[::support::launched [string range $name 1 end]]
        }
        tailcall ::support::nativeOpen $name {*}$args
    }
}

# Writes an archive described in mkcrap.py's directive language to `path`
# (made under the test's temporary directory when relative) and returns the
# absolute path.
#
# One mkcrap.py process serves the whole test file: starting Python costs
# more than most tests. An archive still holding exactly the bytes written
# for the same description is not written again.
proc mkcrap {path description} {
    set path [file join [tcltest::temporaryDirectory] $path]
    if {[info exists ::support::written($path)] && [file isfile $path]} {
        lassign $::support::written($path) writtenFor bytes
        if {$writtenFor eq $description && [readBinary $path] eq $bytes} {
            return $path
        }
    }
    set request [encoding convertto utf-8 $path\n$description]
    set writer [::support::writer]
    puts -nonewline $writer [string length $request]\n$request
    flush $writer
    if {[gets $writer answer] < 0} {
        catch {close $writer}
        unset ::support::writerChannel
        error "mkcrap: the writer process ended"
    }
    if {$answer ne "ok"} {
        error "mkcrap: [string range $answer 6 end]"
    }
    set ::support::written($path) [list $description [readBinary $path]]
    return $path
}

# The channel to this test file's mkcrap.py process, started on first use.
# It ends when the runtime exits and closes the channel.
proc ::support::writer {} {
    variable writerChannel
    variable mkcrap
    if {![info exists writerChannel]} {
        set writerChannel [open |[list python3 $mkcrap --serve 2>@stderr] r+]
        fconfigure $writerChannel -translation binary -buffering full
    }
    return $writerChannel
}

# Unmounts every archive the tests mounted, so that no test sees what another
# left behind. The runtime's own archive stays.
proc unmountAll {} {
    # One archive may be mounted at several points; query and unmount until
    # none is left (bounded, for a mount point no argument matches).
    for {set i 0} {$i < 100 && [llength [testMounts]]} {incr i} {
        catch {crapvfs::unmount [crapvfs::mount [lindex [testMounts] 0]]}
    }
}

# What `crapvfs::mount` lists, less the runtime's own archive.
proc testMounts {} {
    lmap archive [crapvfs::mount] {
        if {$archive eq [info nameofexecutable]} continue
        set archive
    }
}

# Reads a whole file in binary.
proc readBinary {path} {
    set f [open $path rb]
    try { read $f } finally { close $f }
}

proc writeBinary {path data} {
    set f [open $path wb]
    try { puts -nonewline $f $data } finally { close $f }
}

# A sanitizer build has an allocator of its own, which keeps freed memory
# aside: what a test sees of memory and of malloc says nothing there.
hostFeature notSanitized "the runtime is built without AddressSanitizer" [expr {
    [string first __asan_init [readBinary [info nameofexecutable]]] < 0}]

# An executable made of the bare runtime and an archive whose boot script
# runs `boot` and whose main.tcl runs `main`. Its Tcl library is a stub
# init.tcl unless `library` says otherwise.
proc wrappedExecutable {name boot main {library {member lib/tcl/init.tcl data=set\x20::initRan\x201}}} {
    set bootFile [makeFile $boot $name.boot]
    set mainFile [makeFile $main $name.main]
    set exe [mkcrap $name.crap "prefixfile $::env(PACKSHELL_BARE)
        $library
        member boot.tcl file=$bootFile
        member main.tcl file=$mainFile"]
    file attributes $exe -permissions 0755
    return $exe
}

# Runs a command line; returns {exitStatus stdout stderr}.
proc run {args} {
    set errFile [file join [temporaryDirectory] stderr.txt]
    set status [catch {exec {*}$args 2> $errFile} out options]
    set code [expr {$status ? [lindex [dict get $options -errorcode] 2] : 0}]
    if {$status && [lindex [dict get $options -errorcode] 0] ne "CHILDSTATUS"} {
        set code -1
    }
    regsub {\n?child process exited abnormally$} $out {} out
    set err [string trim [readBinary $errFile]]
    file delete $errFile
    list $code $out $err
}
