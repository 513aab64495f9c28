# packshell --wrap beside its anchors, in one run: wrapping Debian's tcllib
# tree as an application beside `tar -czf` of the same tree; the size of the
# LZMA-wrapped executable beside the zlib-wrapped one; start-up of a wrapped
# hello-world, under every --compress, beside tclsh8.6 running its main.tcl.
# Run by the runtime under test:
#     packshell wrap_bench.tcl
source [file join [file dirname [info script]] .. common benchlib.tcl]

set runtime [info nameofexecutable]
set tcllib /usr/share/tcltk/tcllib1.21

# Runs `command` and checks that it prints `expected`; returns microseconds.
proc timed {command {expected ""}} {
    set start [clock microseconds]
    set output [exec {*}$command 2>@1]
    set elapsed [expr {[clock microseconds] - $start}]
    if {$expected ne "" && $output ne $expected} {
        error "[lindex $command 0] printed \"$output\", not \"$expected\""
    }
    return $elapsed
}

proc line {label ours anchorName anchor unit goal} {
    puts [format "%-44s %9.1f %s  %s %9.1f %s  ratio %.2f  (goal %s)" $label \
        $ours $unit $anchorName $anchor $unit [expr {double($ours) / $anchor}] $goal]
}

set tmp [benchlib::tempDir wrap-bench]
try {
    # tcllib as an application: its tree under lib, a main.tcl that uses it.
    file mkdir $tmp/app/lib
    file copy $tcllib $tmp/app/lib/tcllib
    set f [open $tmp/app/main.tcl w]
    puts $f {package require base64; puts [base64::encode hello]}
    close $f
    set best(wrap) Inf
    set best(tar) Inf
    for {set i 0} {$i < 3} {incr i} {
        file delete $tmp/tcllib.exe $tmp/tcllib.tar.gz
        set t [timed [list $runtime --wrap $tmp/app -o $tmp/tcllib.exe]]
        if {$t < $best(wrap)} {set best(wrap) $t}
        set t [timed [list tar -czf $tmp/tcllib.tar.gz -C $tmp app]]
        if {$t < $best(tar)} {set best(tar) $t}
    }
    line "wrap tcllib ([llength [glob -directory $tmp/app/lib/tcllib *]] packages), zlib (ms)" \
        [expr {$best(wrap) / 1000.0}] "tar -czf" [expr {$best(tar) / 1000.0}] ms "<= 1.0"

    exec $runtime --wrap $tmp/app -o $tmp/tcllib-lzma.exe --compress lzma
    line "size, tcllib wrapped with lzma (KiB)" [expr {[file size $tmp/tcllib-lzma.exe] / 1024.0}] \
        "zlib" [expr {[file size $tmp/tcllib.exe] / 1024.0}] KiB "<= 0.8"

    set f [open $tmp/main.tcl w]
    puts $f {puts hello}
    close $f
    foreach compress {zlib lzma none} {
        exec $runtime --wrap $tmp/main.tcl -o $tmp/hello-$compress --compress $compress
        set best(ours) Inf
        set best(tclsh) Inf
        for {set i 0} {$i < 40} {incr i} {
            set t [timed [list $tmp/hello-$compress] hello]
            if {$t < $best(ours)} {set best(ours) $t}
            set t [timed [list tclsh8.6 $tmp/main.tcl] hello]
            if {$t < $best(tclsh)} {set best(tclsh) $t}
        }
        line "start-up, wrapped hello-world, $compress (ms)" [expr {$best(ours) / 1000.0}] \
            "tclsh8.6 main.tcl" [expr {$best(tclsh) / 1000.0}] ms "<= 1.0"
    }
} finally {
    file delete -force $tmp
}
