# The runtime for 64-bit ARM beside Debian's tclsh8.6 for 64-bit ARM, both
# run by the same qemu-aarch64-static in the same run: start-up on an empty
# script, and a whole read of a 64 MiB member (tclsh8.6: of the same bytes
# in a native file). Absolute times under emulation say little; the ratios
# compare like with like. Run by the host's runtime, given the build folder:
#     packshell aarch64_bench.tcl build
# Skipped, saying so, where `make runtimes` has not built the runtime or
# the anchor is missing (make bench-aarch64 unpacks it).
source [file join [file dirname [info script]] .. common benchlib.tcl]

set build [file normalize [lindex $argv 0]]
set runtime $build/aarch64/packshell
set tclsh $build/aarch64/target/root/usr/bin/tclsh8.6
set qemu [lindex [auto_execok qemu-aarch64-static] 0]
foreach {path what} [list $runtime "the runtime (make runtimes)" \
        $tclsh "tclsh8.6 for arm64 (make bench-aarch64)" $qemu qemu-aarch64-static] {
    if {$path eq "" || ![file isfile $path]} {
        puts "skipped: no $what"
        exit 0
    }
}

set bigSize [expr {64 << 20}]

# Prints the microseconds one whole read of `path` takes, in the program
# that runs it; mounts `archive` first when one is given.
set readScript {
    lassign $argv path size archive
    if {$archive ne ""} {crapvfs::mount $archive /bench}
    set start [clock microseconds]
    set c [open $path rb]
    set data [read $c]
    close $c
    set elapsed [expr {[clock microseconds] - $start}]
    if {[string length $data] != $size} {error "read [string length $data] bytes"}
    puts $elapsed
}

# The fastest of `count` runs of each command line, run alternately, the
# read time each prints.
proc bestPrinted {count ours anchor} {
    set best(ours) Inf
    set best(anchor) Inf
    for {set i 0} {$i < $count} {incr i} {
        foreach side {ours anchor} {
            set elapsed [exec {*}[set $side]]
            if {$elapsed < $best($side)} {set best($side) $elapsed}
        }
    }
    list $best(ours) $best(anchor)
}

set tmp [benchlib::tempDir aarch64-bench]
try {
    set f [open $tmp/empty.tcl w]; close $f
    set f [open $tmp/read.tcl w]; puts $f $readScript; close $f
    # The data file is written once and the archive made of it by this
    # runtime's writer, stored: both hold the same bytes, as written.
    set in [open /dev/urandom rb]
    set out [open $tmp/data.bin wb]
    fcopy $in $out -size $bigSize
    close $in
    close $out
    packshell::loadMiniarc
    set out [open $tmp/big.crap wb]
    miniarc::crap::none::addfile {} $out $tmp/data.bin {-name big.bin}
    miniarc::crap::end {} $out 0
    close $out

    lassign [benchlib::bestRunPair 15 [list $qemu $runtime $tmp/empty.tcl] \
        [list $qemu $tclsh $tmp/empty.tcl] ""] ours anchor
    puts [format "aarch64 under qemu, start-up, empty script: %.1f ms  tclsh8.6:arm64 %.1f ms  ratio %.2f  (goal <= 1.0)" \
        [expr {$ours / 1000.0}] [expr {$anchor / 1000.0}] [expr {double($ours) / $anchor}]]

    lassign [bestPrinted 5 \
        [list $qemu $runtime $tmp/read.tcl /bench/big.bin $bigSize $tmp/big.crap] \
        [list $qemu $tclsh $tmp/read.tcl $tmp/data.bin $bigSize]] ours anchor
    puts [format "aarch64 under qemu, read 64 MiB stored member: %.0f MB/s  tclsh8.6:arm64 native file %.0f MB/s  ratio %.2f  (goal >= 0.9)" \
        [expr {$bigSize / double($ours)}] [expr {$bigSize / double($anchor)}] \
        [expr {double($anchor) / $ours}]]
} finally {
    file delete -force $tmp
}
