# Helpers shared by the script benchmarks: a CRAP archive writer that needs
# nothing but Tcl (the runtime may not carry its writers or library yet), a
# best-of timer, and the shape of the printed lines.
namespace eval benchlib {}

# The 256-byte member header. `method` is the method byte: 0, Z or L.
proc benchlib::header {name method uncompressedSize compressedSize} {
    set suffix [expr {$method eq "Z" ? "L" : "0"}]
    binary format a4a1a1a128a12a12a12a86 FILE $method $suffix \
        [encoding convertto utf-8 $name] $uncompressedSize $compressedSize \
        1000000000 ""
}

# Writes one member whose data is already in its stored form.
proc benchlib::addData {chan name method uncompressedSize data} {
    puts -nonewline $chan [header $name $method $uncompressedSize \
        [string length $data]]
    puts -nonewline $chan $data
}

# Writes one member whose data, already in its stored form, is a file.
proc benchlib::addFile {chan name method uncompressedSize path} {
    set in [open $path rb]
    puts -nonewline $chan [header $name $method $uncompressedSize \
        [file size $path]]
    fcopy $in $chan
    close $in
}

# The end record: `first` is the offset of the first member header.
proc benchlib::end {chan first} {
    puts -nonewline $chan [binary format a4x2a250 CRAP $first]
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
