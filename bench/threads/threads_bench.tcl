# Two threads reading members of one mounted archive at once beside one
# thread reading the same amount, in the same run: the read path takes no
# process-wide lock, so on two cores two readers should come near twice the
# throughput of one. Run by the runtime under test:
#     packshell threads_bench.tcl
source [file join [file dirname [info script]] .. common benchlib.tcl]
package require Thread

set members 32
set memberSize [expr {256 * 1024}]
set passes 5
set mountPoint /threads-bench

# Text that deflates about 3:1, as scripts and data files do, so that each
# read costs inflating, not copying.
proc memberData {seed size} {
    set words {archive member thread channel inflate window header offset
               mount reader budget digest script library package extension}
    expr {srand($seed)}
    set data ""
    while {[string length $data] < $size} {
        append data [lindex $words [expr {int(rand() * [llength $words])}]] \
            [expr {int(rand() * 1000)}] " "
    }
    string range $data 0 $size-1
}

proc buildArchive {path} {
    set out [open $path wb]
    for {set i 0} {$i < $::members} {incr i} {
        set data [memberData $i $::memberSize]
        benchlib::addData $out m$i.txt Z [string length $data] [zlib deflate $data]
    }
    benchlib::end $out 0
    close $out
}

# In a worker: reads every member `rounds` times; returns the bytes read.
set readerScript {
    proc readAll {mountPoint rounds} {
        set bytes 0
        for {set r 0} {$r < $rounds} {incr r} {
            foreach path [lsort [glob -directory $mountPoint *]] {
                set f [open $path rb]
                incr bytes [string length [read $f]]
                close $f
            }
        }
        return $bytes
    }
    # Work of about the same length that touches no archive.
    proc spin {rounds} {
        set x 0
        for {set i 0} {$i < $rounds * 3000000} {incr i} {incr x $i}
        return 0
    }
}

# Sends `readAll rounds` (or `what rounds`) to every thread of `ids` at once
# and waits for all.
proc readInThreads {ids rounds {what readAll}} {
    global mountPoint
    array unset ::done
    foreach id $ids {
        set command [expr {$what eq "readAll" ? [list readAll $mountPoint $rounds] : [list $what $rounds]}]
        thread::send -async $id $command ::done($id)
    }
    foreach id $ids {
        if {![info exists ::done($id)]} {vwait ::done($id)}
    }
    set bytes 0
    foreach id $ids {incr bytes $::done($id)}
    return $bytes
}

set tmp [benchlib::tempDir threads]
buildArchive $tmp/members.crap
crapvfs::mount $tmp/members.crap $mountPoint
set workers {}
foreach i {1 2} {
    set id [thread::create]
    thread::send $id $readerScript
    lappend workers $id
}
set total [expr {2 * $members * $memberSize}]
# Once each, so that every page of the archive is in the cache.
readInThreads $workers 1

lassign [benchlib::bestPair $passes {
    readInThreads $workers 1
} {
    readInThreads [lrange $workers 0 0] 2
}] twoThreads oneThread

puts [format "two threads reading %d deflated members of %d KiB, each all of them: %.0f MB/s  one thread reading as much %.0f MB/s  ratio %.2f  (goal >= 1.6)" \
    $members [expr {$memberSize / 1024}] [expr {$total / double($twoThreads)}] \
    [expr {$total / double($oneThread)}] [expr {double($oneThread) / $twoThreads}]]

# The same for work that touches no archive: how much of two cores the
# machine gives this process at the moment, the ceiling of the line above.
lassign [benchlib::bestPair $passes {
    readInThreads $workers 1 spin
} {
    readInThreads [lrange $workers 0 0] 2 spin
}] twoThreads oneThread
puts [format "    the same for a Tcl loop touching no archive: ratio %.2f  (the machine's ceiling in this run; no goal)" \
    [expr {double($oneThread) / $twoThreads}]]

foreach id $workers {thread::release $id}
crapvfs::unmount $mountPoint
file delete -force $tmp
