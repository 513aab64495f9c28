# The sha1 command measured in the runtime under test, each beside its anchor
# in the same run: a 64 MiB byte array in memory beside OpenSSL's SHA-1 on the
# same bytes, a cached 256 MiB file read through a channel beside sha1sum of
# it, 100,000 digests of 64-byte strings beside tcllib's sha1::sha1, and
# 100,000 descriptors held at once beside as many of tcllib's SHA1Init tokens.
#     packshell sha1_bench.tcl ?BUILD-DIR?
source [file join [file dirname [info script]] .. common benchlib.tcl]

set arraySize [expr {64 << 20}]
set fileSize [expr {256 << 20}]
set smallCount 100000
set smallSize 64
set descriptorCount 100000
set repeats 10

set build [file normalize [expr {[llength $argv] ? [lindex $argv 0] \
    : [file dirname [info nameofexecutable]]}]]
set helper $build/bench/sha1/sha1_helper
set tcllibDir /usr/share/tcltk/tcllib1.21

proc mbPerSecond {bytes us} {expr {$bytes / double($us)}}

proc readBinary {path} {
    set c [open $path rb]
    set data [read $c]
    close $c
    return $data
}

packshell::loadMiniarc
set tmp [benchlib::tempDir sha1-bench]

# --- 64 MiB byte array beside OpenSSL ---------------------------------------
if {![file executable $helper]} {
    puts "sha1 -string of 64 MiB: skipped (no $helper: libcrypto missing)"
} else {
    exec $helper bytes $arraySize $tmp/array.bin
    set data [readBinary $tmp/array.bin]
    # Alternately, two runs on each side at a time, so that a change in the
    # machine's load falls on both.
    set ours Inf
    set anchor Inf
    for {set i 0} {$i < $repeats} {incr i} {
        set ours [expr {min($ours, [benchlib::best 2 {set digest [sha1 -string $data]}])}]
        lassign [exec $helper openssl $tmp/array.bin 2] us anchorDigest
        set anchor [expr {min($anchor, $us)}]
    }
    if {$digest ne $anchorDigest} {error "digests differ: $digest $anchorDigest"}
    puts [format "sha1 -string, 64 MiB byte array: %.0f MB/s  OpenSSL SHA1 %.0f MB/s  ratio %.2f  (goal >= 1.0)" \
        [mbPerSecond $arraySize $ours] [mbPerSecond $arraySize $anchor] \
        [expr {double($anchor) / $ours}]]
    lassign [exec $helper kernels [expr {256 << 10}] 2000] oursMBs anchorMBs
    puts [format "    the SHA-1 functions alone, 256 KiB in cache, best of 2000: %.0f MB/s  OpenSSL %.0f MB/s  ratio %.2f  (no goal)" \
        $oursMBs $anchorMBs [expr {double($oursMBs) / $anchorMBs}]]
    unset data
    file delete $tmp/array.bin
}

# --- cached 256 MiB file beside sha1sum -------------------------------------
if {![file executable $helper] || [auto_execok sha1sum] eq ""} {
    puts "sha1 -chan of 256 MiB: skipped (needs $helper and sha1sum)"
} else {
    set big $tmp/big.bin
    exec $helper bytes $fileSize $big
    # Read once, so that both sides find it in the page cache.
    exec cat $big > /dev/null
    lassign [benchlib::bestPair 3 {
        set c [open $big rb]
        set result [sha1 -chan $c]
        close $c
    } {
        set sum [exec sha1sum $big]
    }] ours anchor
    if {$result ne "$fileSize[lindex $sum 0]"} {error "digests differ: $result $sum"}
    puts [format "sha1 -chan, cached 256 MiB file: %.0f MB/s  sha1sum %.0f MB/s  ratio %.2f  (goal >= 1.0)" \
        [mbPerSecond $fileSize $ours] [mbPerSecond $fileSize $anchor] \
        [expr {double($anchor) / $ours}]]
    file delete $big
}

# --- 100,000 short strings beside tcllib ------------------------------------
lappend auto_path $tcllibDir
if {[catch {package require sha1 2}]} {
    puts "sha1 of 64-byte strings: skipped (tcllib's sha1 package not found)"
} else {
    set strings {}
    for {set i 0} {$i < $smallCount} {incr i} {
        lappend strings [string range [format %064d $i][string repeat x 64] 0 [expr {$smallSize - 1}]]
    }
    set start [clock microseconds]
    foreach s $strings {set digest [sha1 -string $s]}
    set ours [expr {[clock microseconds] - $start}]
    set start [clock microseconds]
    foreach s $strings {set anchorDigest [sha1::sha1 -hex $s]}
    set anchor [expr {[clock microseconds] - $start}]
    if {$digest ne $anchorDigest} {error "digests differ: $digest $anchorDigest"}
    puts [format "sha1 -string, %d strings of %d bytes: %.0f ms  tcllib sha1::sha1 %.0f ms  ratio %.1f  (goal >= 20)" \
        $smallCount $smallSize [expr {$ours / 1000.0}] [expr {$anchor / 1000.0}] \
        [expr {double($anchor) / $ours}]]
}

# --- 100,000 descriptors held, then finalised, beside tcllib -----------------
# All -init calls come first, so that every one finds the others held: the
# cost of handing out a slot must not grow with the slots in use.
if {[info commands ::sha1::SHA1Init] eq ""} {
    puts "sha1 -init/-final of $descriptorCount descriptors: skipped (tcllib's sha1::SHA1Init not found)"
} else {
    # Two runs a side: tcllib takes some 12 s a run here.
    lassign [benchlib::bestPair 2 {
        set held {}
        for {set i 0} {$i < $descriptorCount} {incr i} {lappend held [sha1 -init]}
        foreach d $held {set digest [sha1 -final $d]}
    } {
        set held {}
        for {set i 0} {$i < $descriptorCount} {incr i} {lappend held [sha1::SHA1Init]}
        foreach token $held {set anchorDigest [sha1::SHA1Final $token]}
    }] ours anchor
    binary scan $anchorDigest H* anchorDigest
    if {$digest ne "0$anchorDigest"} {error "digests differ: $digest $anchorDigest"}
    puts [format "sha1 -init then -final, %d descriptors held: %.0f ms  tcllib SHA1Init/SHA1Final %.0f ms  ratio %.1f  (goal >= 1.0)" \
        $descriptorCount [expr {$ours / 1000.0}] [expr {$anchor / 1000.0}] \
        [expr {double($anchor) / $ours}]]
}

file delete -force $tmp
