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
                       ?--with PKG ...? ?--with-root ROOT?
                       ?--target MACHINE?
      Writes one executable: a runtime, its Tcl library and every file of
      APP (a folder holding main.tcl, or a single .tcl file that becomes
      main.tcl). Packages under APP/lib are found by `package require`;
      --with brings a package installed on the host, with the packages
      it requires and the shared libraries it needs; --with-root takes
      them from the root filesystem ROOT (an older system's) instead.
      --target puts an installed runtime for MACHINE (aarch64...) in front.
  packshell --list FILE          members of an executable's archive
  packshell --unwrap FILE DIR    the application's own files back into DIR
  packshell --verify FILE        checks every member against the manifest
  packshell --help | --version}

    # How a name is shown in a message or a listing: each control character
    # (C0, DEL and C1) as \xNN, so that a name cannot drive the terminal,
    # and the backslash doubled, so that what is shown reads back one way.
    variable shownMap [list \\ \\\\]
    for {set code 0} {$code < 0xa0} {incr code} {
        if {$code == 0x20} {
            set code 0x7f
        }
        lappend shownMap [format %c $code] [format {\x%02x} $code]
    }
    unset code
    # The same for a message of Tcl's own, which may hold a name: its
    # newlines and backslashes are its own.
    variable messageMap [lrange $shownMap 2 end]
    dict unset messageMap \n

    # One character of strict UTF-8 as a pattern over bytes (one character
    # a byte): no overlong form, no surrogate, nothing beyond U+10FFFF, no NUL.
    variable utf8Char [join {
        {[\x01-\x7f]}
        "\[\xc2-\xdf\]\[\x80-\xbf\]"
        "\xe0\[\xa0-\xbf\]\[\x80-\xbf\]"
        "\[\xe1-\xec\xee\xef\]\[\x80-\xbf\]{2}"
        "\xed\[\x80-\x9f\]\[\x80-\xbf\]"
        "\xf0\[\x90-\xbf\]\[\x80-\xbf\]{2}"
        "\[\xf1-\xf3\]\[\x80-\xbf\]{3}"
        "\xf4\[\x80-\x8f\]\[\x80-\xbf\]{2}"
    } |]
}

foreach part {collect writer inspect packages libraries target floor} {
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
        puts stderr "packshell: [ShownMessage $message]"
        return 1
    }
    return 0
}

# Fails the tool with `message`, which names what failed and why.
proc ::packshell::wrap::Fail {message} {
    return -code error -errorcode {PACKSHELL WRAP} $message
}

# `text` (a name, a path, a value from outside) as it may be shown: see
# shownMap.
proc ::packshell::wrap::Shown {text} {
    variable shownMap
    string map $shownMap $text
}

# A message of Tcl's own as it may be shown: see messageMap.
proc ::packshell::wrap::ShownMessage {text} {
    variable messageMap
    string map $messageMap $text
}

# True when `bytes` (one character a byte) is strict UTF-8.
proc ::packshell::wrap::IsUtf8 {bytes} {
    variable utf8Char
    regexp "^(?:$utf8Char)*\$" $bytes
}

# `bytes` (one character a byte) as it may be shown: its UTF-8 read and
# shown, each byte that is not UTF-8 as \xNN.
proc ::packshell::wrap::ShownBytes {bytes} {
    variable utf8Char
    set shown ""
    while {$bytes ne ""} {
        if {[regexp "^(?:$utf8Char)+" $bytes run]} {
            append shown [Shown [encoding convertfrom utf-8 $run]]
            set bytes [string range $bytes [string length $run] end]
        } else {
            append shown [format {\x%02x} [scan [string index $bytes 0] %c]]
            set bytes [string range $bytes 1 end]
        }
    }
    return $shown
}

# A path as Tcl's file commands take it literally. Tcl 8.6 reads a leading
# "~" as a home folder; the shell has already expanded the user's tildes, so
# one that is left is part of a name.
proc ::packshell::wrap::Literal {path} {
    expr {[string index $path 0] eq "~" ? "./$path" : $path}
}

# The last component of `path`, as text: [file tail] of ".../~x" is "./~x".
proc ::packshell::wrap::Tail {path} {
    lindex [split [string trimright $path /] /] end
}

# The reason a file command failed, from its options: the system's words
# for a system error, else the message.
proc ::packshell::wrap::Reason {message options} {
    set code [dict get $options -errorcode]
    if {[lindex $code 0] eq "POSIX"} {
        return [lindex $code 2]
    }
    return [ShownMessage $message]
}

proc ::packshell::wrap::Operands {option arguments args} {
    if {[llength $arguments] != [llength $args]} {
        Fail "$option takes [join $args { }]\n$::packshell::wrap::usage"
    }
    lmap path $arguments {Literal $path}
}

# The --wrap command line as a dictionary for Wrap.
proc ::packshell::wrap::WrapOptions {arguments} {
    variable defaultExcludes
    set options [dict create app {} output {} compress zlib \
        excludes $defaultExcludes runtime [info nameofexecutable] with {} withRoot {}]
    set target ""
    while {[llength $arguments]} {
        set arguments [lassign $arguments word]
        if {$word ni {-o --compress --exclude --runtime --with --with-root --target}} {
            if {[string match -* $word] || [dict get $options app] ne ""} {
                Fail "unexpected argument \"[Shown $word]\"\n$::packshell::wrap::usage"
            }
            dict set options app [Literal $word]
            continue
        }
        if {![llength $arguments]} {
            Fail "$word needs a value"
        }
        set arguments [lassign $arguments value]
        switch -- $word {
            -o { dict set options output [Literal $value] }
            --compress {
                if {$value ni {zlib lzma none}} {
                    Fail "bad --compress \"[Shown $value]\": must be zlib, lzma or none"
                }
                dict set options compress $value
            }
            --exclude { dict lappend options excludes $value }
            --runtime {
                dict set options runtime [Literal $value]
                set runtimeGiven 1
            }
            --target { set target [MachineName $value] }
            --with {
                if {$value ni [dict get $options with]} {
                    dict lappend options with $value
                }
            }
            --with-root {
                if {![file isdirectory [Literal $value]]} {
                    Fail "--with-root \"[Shown $value]\" is not a folder"
                }
                dict set options withRoot [Literal $value]
            }
        }
    }
    if {[dict get $options withRoot] ne "" && ![llength [dict get $options with]]} {
        Fail "--with-root takes packages for --with PKG, and none is given"
    }
    if {[dict get $options app] eq ""} {
        Fail "--wrap needs an application\n$::packshell::wrap::usage"
    }
    if {$target ne "" && [info exists runtimeGiven]} {
        # A missing runtime is reported as without --target, by Wrap.
        if {[file isfile [dict get $options runtime]]} {
            CheckRuntimeMachine [dict get $options runtime] $target
        }
    } elseif {$target ne ""} {
        dict set options runtime [TargetRuntime $target]
    }
    if {[dict get $options output] eq ""} {
        set name [Literal [Tail [file normalize [dict get $options app]]]]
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
