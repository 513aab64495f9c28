# crapvfs::nativepath beside `file copy` of the same member to a native file:
# both decode the member once and copy its bytes once. Then the cost of the
# calls that find the copy made. Run by the runtime under test:
#     packshell nativepath_bench.tcl
source [file join [file dirname [info script]] .. common benchlib.tcl]

set memberBytes [expr {10 << 20}]
set rounds 9
set mountPoint /nativepath-bench

# Text that compresses about as Tcl sources do.
proc memberText {size} {
    set words {proc set if else foreach return namespace variable list dict
        string expr incr lappend puts open close read file join {$x} {$y}}
    set x 20240601
    set line {}
    set lines {}
    for {set length 0} {$length < $size} {} {
        set x [expr {($x * 1103515245 + 12345) & 0x7fffffff}]
        set word [lindex $words [expr {($x >> 16) % [llength $words]}]]
        lappend line $word
        incr length [expr {[string length $word] + 1}]
        if {$x % 7 == 0} {
            lappend lines [join $line]
            set line {}
        }
    }
    lappend lines [join $line]
    return [string range [join $lines \n] 0 $size-1]
}

set tmp [benchlib::tempDir nativepath-bench]
set data [memberText $memberBytes]
set archive $tmp/native.crap
set out [open $archive wb]
benchlib::addData $out big.txt Z $memberBytes [zlib deflate $data 6]
benchlib::end $out 0
close $out
crapvfs::mount $archive $mountPoint
set member $mountPoint/big.txt

lassign [benchlib::bestPair $rounds {
    crapvfs::nativepath $member
    crapvfs::nativepath -release $member
} {
    file copy -force $member $tmp/copy.txt
}] ours anchor
puts [format "first nativepath of a 10 MiB deflated member: %.1f ms  file copy to a native file %.1f ms  ratio %.2f  (goal <= 1.1)" \
    [expr {$ours / 1000.0}] [expr {$anchor / 1000.0}] [expr {double($ours) / $anchor}]]

set path [crapvfs::nativepath $member]
if {[file size $path] != $memberBytes} {
    error "the copy holds [file size $path] bytes, not $memberBytes"
}
set calls 100000
set perCall [lindex [time {crapvfs::nativepath $member} $calls] 0]
set native [lindex [time {file size $path} $calls] 0]
puts [format "later nativepath of the same member: %.2f us  (goal <= 5 us; file size of its path %.2f us)" \
    $perCall $native]

crapvfs::unmount $mountPoint
file delete -force $tmp
