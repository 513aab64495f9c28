# Runtimes for other processors: which processor a runtime is for, and where
# `--wrap --target MACHINE` finds an installed runtime of one. A runtime is
# only ever read here (its ELF header, its archive), never run, so one of
# any processor can be put in front of an application.

# The processor `file` (an ELF executable) is for: x86_64, aarch64...
proc ::packshell::wrap::MachineOf {file} {
    if {[catch {crapvfs::elfinfo $file} info]} {
        Fail "\"[Shown $file]\" is not an executable"
    }
    dict get $info machine
}

# The processor of the running runtime.
proc ::packshell::wrap::HostMachine {} {
    MachineOf [info nameofexecutable]
}

# `machine` as --target gave it, checked: a name, never a path.
proc ::packshell::wrap::MachineName {machine} {
    if {![regexp {^[A-Za-z0-9_]+$} $machine]} {
        Fail "bad --target \"[Shown $machine]\": must be a processor's name, such as aarch64"
    }
    return $machine
}

# The runtime for `machine`: the running one for its own processor, else the
# first of the places a build and `make install` put the others, beside the
# running runtime: DIR/MACHINE/packshell in a build (build/aarch64), and
# PREFIX/lib/packshell/MACHINE/packshell for PREFIX/bin/packshell.
proc ::packshell::wrap::TargetRuntime {machine} {
    set self [info nameofexecutable]
    if {$machine eq [HostMachine]} {
        return $self
    }
    set dir [file dirname [Resolved $self]]
    set places [list $dir/$machine/packshell \
        [file dirname $dir]/lib/packshell/$machine/packshell]
    foreach place $places {
        if {[file isfile $place]} {
            CheckRuntimeMachine $place $machine
            return $place
        }
    }
    Fail "no runtime for $machine: looked for [Shown [lindex $places 0]]\
        and [Shown [lindex $places 1]]"
}

# Fails unless `runtime` is for `machine`.
proc ::packshell::wrap::CheckRuntimeMachine {runtime machine} {
    set found [MachineOf $runtime]
    if {$found ne $machine} {
        Fail "\"[Shown $runtime]\" is a runtime for $found, not $machine"
    }
}
