# The wrap tool: `packshell --wrap` and its companions --list, --unwrap and
# --verify. The plain runtime's boot script hands it the command line when
# the first argument is one of its options; the build runs this file with the
# bare runtime to make the runtime itself (see BuildRuntime).
#
# It needs nothing of Tcl's script library, so that the bare runtime, which
# has none, can run it: only built-in commands, the archive commands and
# miniarc.

namespace eval ::packshell::wrap {
    variable here [file dirname [info script]]
    variable version 0.1

    # Left out of every application unless --exclude says otherwise... they
    # are never part of what ships.
    variable defaultExcludes {.git .svn .hg .bzr CVS _darcs}

    variable usage {usage:
  packshell --wrap APP ?-o FILE? ?--compress zlib|lzma|none?
                       ?--exclude PATTERN ...? ?--runtime FILE?
      Writes one executable: a runtime, its Tcl library and every file of
      APP (a folder holding main.tcl, or a single .tcl file that becomes
      main.tcl). Packages under APP/lib are found by `package require`.
  packshell --list FILE          members of an executable's archive
  packshell --unwrap FILE DIR    the application's own files back into DIR
  packshell --verify FILE        checks every member against the manifest
  packshell --help | --version}
}

foreach part {collect writer inspect} {
    source [file join $::packshell::wrap::here $part.tcl]
}
unset part

# Options the boot script recognises as the first argument.
proc ::packshell::wrap::IsToolOption {word} {
    expr {$word in {--wrap --list --unwrap --verify --help --version}}
}

# Runs the tool on `arguments`; returns the exit status. Messages go to
# standard error, results to standard output.
proc ::packshell::wrap::Main {arguments} {
    packshell::loadMiniarc
    set arguments [lassign $arguments option]
    try {
        switch -- $option {
            --wrap    { Wrap {*}[WrapOptions $arguments] }
            --list    { List {*}[Operands $option $arguments FILE] }
            --unwrap  { Unwrap {*}[Operands $option $arguments FILE DIR] }
            --verify  { return [Verify {*}[Operands $option $arguments FILE]] }
            --version { puts "packshell $::packshell::wrap::version (Tcl [info patchlevel])" }
            default   { puts $::packshell::wrap::usage }
        }
    } trap {PACKSHELL WRAP} {message} {
        puts stderr "packshell: $message"
        return 1
    } on error {message} {
        # What the checks did not foresee still ends in a message, not a
        # trace.
        puts stderr "packshell: $message"
        return 1
    }
    return 0
}

# Fails the tool with `message`, which names what failed and why.
proc ::packshell::wrap::Fail {message} {
    return -code error -errorcode {PACKSHELL WRAP} $message
}

proc ::packshell::wrap::Operands {option arguments args} {
    if {[llength $arguments] != [llength $args]} {
        Fail "$option takes [join $args { }]\n$::packshell::wrap::usage"
    }
    return $arguments
}

# The --wrap command line as a dictionary for Wrap.
proc ::packshell::wrap::WrapOptions {arguments} {
    variable defaultExcludes
    set options [dict create app {} output {} compress zlib \
        excludes $defaultExcludes runtime [info nameofexecutable]]
    while {[llength $arguments]} {
        set arguments [lassign $arguments word]
        if {$word ni {-o --compress --exclude --runtime}} {
            if {[string match -* $word] || [dict get $options app] ne ""} {
                Fail "unexpected argument \"$word\"\n$::packshell::wrap::usage"
            }
            dict set options app $word
            continue
        }
        if {![llength $arguments]} {
            Fail "$word needs a value"
        }
        set arguments [lassign $arguments value]
        switch -- $word {
            -o { dict set options output $value }
            --compress {
                if {$value ni {zlib lzma none}} {
                    Fail "bad --compress \"$value\": must be zlib, lzma or none"
                }
                dict set options compress $value
            }
            --exclude { dict lappend options excludes $value }
            --runtime { dict set options runtime $value }
        }
    }
    if {[dict get $options app] eq ""} {
        Fail "--wrap needs an application\n$::packshell::wrap::usage"
    }
    if {[dict get $options output] eq ""} {
        set name [file tail [file normalize [dict get $options app]]]
        dict set options output [file rootname $name]
        if {[file extension $name] ne ".tcl"} {
            dict set options output $name
        }
    }
    return [list $options]
}

# The build's entry: makes a runtime (no application) from a bare runtime and
# members given as NAME=PATH (a file, or a folder whose files go below NAME).
#   packshell-bare wrap.tcl OUTPUT BARE-RUNTIME ?--stored NAME? NAME=PATH ...
proc ::packshell::wrap::BuildRuntime {arguments} {
    packshell::loadMiniarc
    set arguments [lassign $arguments output bare]
    set stored {}
    set members {}
    while {[llength $arguments]} {
        set arguments [lassign $arguments word]
        if {$word eq "--stored"} {
            set arguments [lassign $arguments name]
            lappend stored $name
            continue
        }
        set eq [string first = $word]
        lappend members [string range $word 0 $eq-1] \
            [string range $word $eq+1 end]
    }
    try {
        WriteRuntime $output $bare $members $stored
    } trap {PACKSHELL WRAP} {message} {
        puts stderr "packshell: $message"
        exit 1
    }
}

if {[info exists ::argv0] && [file tail $::argv0] eq "wrap.tcl"
        && [info script] eq $::argv0} {
    ::packshell::wrap::BuildRuntime $::argv
    exit 0
}
