# Helpers shared by the script benchmarks: a CRAP archive writer that needs
# nothing but Tcl and the build's record encoder (the runtime may not carry
# its writers), a best-of timer, and the shape of the printed lines.
namespace eval benchlib {
    # Channel -> members waiting for `end`: {name method size data|path kind}.
    variable pending
    array set pending {}
}

# The runtime's own encoder of CRAP records, built beside the runtime.
proc benchlib::recordTool {} {
    file join [file dirname [info nameofexecutable]] bench common crap_records
}

# A member whose data, already in its stored form (`method` 0, Z or L), is
# `data`. Written by `end`.
proc benchlib::addData {chan name method uncompressedSize data} {
    lappend benchlib::pending($chan) \
        [list $name $method $uncompressedSize [string length $data] data $data]
}

# The same for data that is a file.
proc benchlib::addFile {chan name method uncompressedSize path} {
    lappend benchlib::pending($chan) \
        [list $name $method $uncompressedSize [file size $path] file $path]
}

# Writes the members added to `chan`, each header (encoded in one call of the
# record tool for the whole archive) followed by its data, then the end
# record: `first` is the offset of the first member header.
proc benchlib::end {chan first} {
    variable pending
    set members [expr {[info exists pending($chan)] ? $pending($chan) : {}}]
    unset -nocomplain pending($chan)
    set requests {}
    foreach member $members {
        lassign $member name method uncompressedSize compressedSize
        append requests "member $method $uncompressedSize $compressedSize" \
            " 1000000000 $name\n"
    }
    append requests "end $first\n"
    set tool [open |[list [recordTool] << $requests] rb]
    set records [read $tool]
    close $tool
    fconfigure $chan -translation binary
    set at 0
    foreach member $members {
        lassign $member - - - - kind value
        puts -nonewline $chan [string range $records $at [incr at 256]-1]
        if {$kind eq "data"} {
            puts -nonewline $chan $value
        } else {
            set in [open $value rb]
            fcopy $in $chan
            close $in
        }
    }
    puts -nonewline $chan [string range $records $at end]
}

# Runs `script` in the caller `count` times; returns the fastest run in
# microseconds. The machine is shared, so the best run is the least noisy.
proc benchlib::best {count script} {
    set best Inf
    for {set i 0} {$i < $count} {incr i} {
        set start [clock microseconds]
        uplevel 1 $script
        set elapsed [expr {[clock microseconds] - $start}]
        if {$elapsed < $best} {set best $elapsed}
    }
    return $best
}

# Runs `ours` and `anchor` in the caller `count` times each, alternately, so
# that a change in the machine's load falls on both; returns the fastest run
# of each in microseconds.
proc benchlib::bestPair {count ours anchor} {
    set best(ours) Inf
    set best(anchor) Inf
    for {set i 0} {$i < $count} {incr i} {
        foreach side {ours anchor} {
            set start [clock microseconds]
            uplevel 1 [set $side]
            set elapsed [expr {[clock microseconds] - $start}]
            if {$elapsed < $best($side)} {set best($side) $elapsed}
        }
    }
    return [list $best(ours) $best(anchor)]
}

# Runs two command lines `count` times each, alternately, checking that each
# prints `expected`; returns the fastest run of each in microseconds.
proc benchlib::bestRunPair {count ours anchor expected} {
    set best(ours) Inf
    set best(anchor) Inf
    for {set i 0} {$i < $count} {incr i} {
        foreach side {ours anchor} {
            set command [set $side]
            set start [clock microseconds]
            set output [exec {*}$command 2>@1]
            set elapsed [expr {[clock microseconds] - $start}]
            if {$output ne $expected} {
                error "[lindex $command 0] printed \"$output\", not \"$expected\""
            }
            if {$elapsed < $best($side)} {set best($side) $elapsed}
        }
    }
    return [list $best(ours) $best(anchor)]
}

# Peak resident set size of this process in KiB.
proc benchlib::peakRssKiB {} {
    set f [open /proc/self/status r]
    set status [read $f]
    close $f
    regexp {VmHWM:\s+(\d+)} $status -> kib
    return $kib
}

# A fresh directory under /tmp for this run.
proc benchlib::tempDir {tag} {
    set dir /tmp/$tag-[pid]-[clock microseconds]
    file mkdir $dir
    return $dir
}
