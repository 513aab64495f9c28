# `file exists`, `file stat` and `glob` on archive paths beside the same on a
# warm native tree, in one interpreter; reading every member of the archive
# beside tclsh8.6 reading the native tree; and the system calls a member open
# costs. Run by the runtime under test:
#     packshell filesystem_bench.tcl
source [file join [file dirname [info script]] .. common benchlib.tcl]

set directories 100
set membersPerDirectory 100
set wideEntries 1000
set passes 9
set mountPoint /filesystem-bench

# Member names, also the native tree's file names below its root.
proc relativePaths {} {
    global directories membersPerDirectory
    set paths {}
    for {set d 0} {$d < $directories} {incr d} {
        for {set m 0} {$m < $membersPerDirectory} {incr m} {
            lappend paths [format dir%03d/member%05d.txt $d \
                [expr {$d * $membersPerDirectory + $m}]]
        }
    }
    return $paths
}

proc wideNames {} {
    global wideEntries
    set names {}
    for {set i 0} {$i < $wideEntries} {incr i} {
        lappend names [format wide/entry%04d.txt $i]
    }
    return $names
}

proc buildTrees {tmp} {
    set out [open $tmp/tree.crap wb]
    set deflated [open $tmp/tree-deflated.crap wb]
    puts -nonewline $out "prefix\n"
    set first [tell $out]
    foreach rel [concat [relativePaths] [wideNames]] {
        set data "contents of $rel\n"
        benchlib::addData $out $rel 0 [string length $data] $data
        benchlib::addData $deflated $rel Z [string length $data] [zlib deflate $data]
        file mkdir [file dirname $tmp/native/$rel]
        set f [open $tmp/native/$rel w]
        puts -nonewline $f $data
        close $f
    }
    benchlib::end $out $first
    close $out
    benchlib::end $deflated 0
    close $deflated
}

# One path object per path, reused on every pass: Tcl keeps the filesystem's
# claim in the object, which is what a script looping over a list sees.
proc existsCached {paths} {
    set found 0
    foreach p $paths {incr found [file exists $p]}
    return $found
}
proc statCached {paths} {
    foreach p $paths {file stat $p st}
}

# A new string per call: every call makes Tcl look the path up afresh.
proc existsFresh {root rels} {
    set found 0
    foreach rel $rels {incr found [file exists $root/$rel]}
    return $found
}
proc statFresh {root rels} {
    foreach rel $rels {file stat $root/$rel st}
}

# One glob takes well under a millisecond: a pass repeats it.
set globsPerPass 20
proc globRepeatedly {dir} {
    for {set i 0} {$i < $::globsPerPass} {incr i} {glob -directory $dir *}
}

# One timed pass of every operation over the tree at `root`: a dictionary
# of microseconds per operation (per glob for "glob").
proc measureOnce {root rels paths} {
    set n [llength $rels]
    set wide [file join $root wide]
    set r [dict create]
    foreach {key script} {
        existsCached {existsCached $paths}
        statCached {statCached $paths}
        existsFresh {existsFresh $root $rels}
        statFresh {statFresh $root $rels}
        glob {globRepeatedly $wide}
    } {
        set start [clock microseconds]
        eval $script
        set elapsed [expr {[clock microseconds] - $start}]
        set count [expr {$key eq "glob" ? $::globsPerPass : $n}]
        dict set r $key [expr {$elapsed / double($count)}]
    }
    return $r
}

proc pathsBelow {root rels} {
    set paths {}
    foreach rel $rels {lappend paths $root/$rel}
    if {[existsCached $paths] != [llength $paths]} {
        error "not every path under $root exists"
    }
    if {[llength [glob -directory $root/wide *]] != $::wideEntries} {
        error "glob of $root/wide did not list every entry"
    }
    return $paths
}

# Times every operation over each root in turn, `passes` times, so that a
# change in the machine's load falls on all of them; returns a dictionary
# root -> operation -> the fastest pass.
proc measure {roots rels} {
    global passes
    foreach root $roots {set paths($root) [pathsBelow $root $rels]}
    set best [dict create]
    for {set i 0} {$i < $passes} {incr i} {
        foreach root $roots {
            dict for {key value} [measureOnce $root $rels $paths($root)] {
                if {![dict exists $best $root $key] ||
                        $value < [dict get $best $root $key]} {
                    dict set best $root $key $value
                }
            }
        }
    }
    return $best
}

# Reads every file below `root` (glob, open, read, close), `count` times;
# prints the fastest run in microseconds. The same text runs in packshell and
# in tclsh8.6.
set readTreeScript {
    proc readTree {root} {
        set files 0
        foreach dir [glob -directory $root -types d *] {
            foreach path [glob -directory $dir *] {
                set f [open $path rb]
                read $f
                close $f
                incr files
            }
        }
        return $files
    }
    proc bestReadTree {root count} {
        set best Inf
        for {set i 0} {$i < $count} {incr i} {
            set start [clock microseconds]
            readTree $root
            set elapsed [expr {[clock microseconds] - $start}]
            if {$elapsed < $best} {set best $elapsed}
        }
        return $best
    }
}
eval $readTreeScript

# The archive side in this process, the native side in tclsh8.6, which is
# what a user would otherwise run; alternately, so that a change in the
# machine's load falls on both.
proc benchReadAll {tmp root {kind stored} {where ""} {goal ""}} {
    global readTreeScript
    set script [file join $tmp readtree.tcl]
    set f [open $script w]
    puts $f $readTreeScript
    puts $f {puts [bestReadTree [lindex $argv 0] 1]}
    close $f
    readTree $root
    set files [readTree $tmp/native]
    set best(ours) Inf
    set best(anchor) Inf
    for {set i 0} {$i < 5} {incr i} {
        set ours [bestReadTree $root 1]
        set anchor [exec tclsh8.6 $script $tmp/native]
        if {$ours < $best(ours)} {set best(ours) $ours}
        if {$anchor < $best(anchor)} {set best(anchor) $anchor}
    }
    if {$goal eq ""} {set goal [expr {$kind eq "stored" ? 0.9 : 1.0}]}
    puts [format "read all %d %s members%s (glob, open, read, close): %.0f ms  tclsh8.6 on the native tree %.0f ms  ratio %.2f  (goal <= %s)" \
        $files $kind $where [expr {$best(ours) / 1000.0}] [expr {$best(anchor) / 1000.0}] \
        [expr {double($best(ours)) / $best(anchor)}] $goal]
}

# System calls of opening and closing `count` members mounted at
# `mountPoint`, less those of a run that opens none, per open. Both runs open
# one native file first; `where` says where the mount point lies.
proc benchCallsPerOpen {tmp archive mountPoint {where ""}} {
    if {[auto_execok strace] eq ""} {
        puts "system calls per member open: strace is missing, not measured"
        return
    }
    set script [file join $tmp count.tcl]
    set f [open $script w]
    puts $f {
        lassign $argv archive mountPoint count
        # What the first open of a channel sets up once (Tcl's standard
        # channels), both runs do: it is no cost of a member open.
        close [open [info script]]
        crapvfs::mount $archive $mountPoint
        set i 0
        foreach path [glob -directory $mountPoint/wide *] {
            if {[incr i] > $count} break
            close [open $path]
        }
    }
    close $f
    set count 1000
    foreach n [list 0 $count] {
        set trace [file join $tmp strace-$n.txt]
        exec strace -f -c -o $trace [info nameofexecutable] $script $archive \
            $mountPoint $n
        set in [open $trace]
        foreach line [split [read $in] \n] {
            if {[lindex $line end] eq "total"} {set calls($n) [lindex $line 3]}
        }
        close $in
    }
    puts [format "system calls per member open (and close)%s: %.2f  (goal <= 2)" \
        $where [expr {($calls($count) - $calls(0)) / double($count)}]]
}

proc line {label ours native goal} {
    puts [format "%-44s %8.3f  native %8.3f  ratio %.2f  (goal <= %s)" \
        $label $ours $native [expr {double($ours) / $native}] $goal]
}

set tmp [benchlib::tempDir filesystem-bench]
try {
    buildTrees $tmp
    crapvfs::mount $tmp/tree.crap $mountPoint
    set rels [relativePaths]
    set results [measure [list $mountPoint $tmp/native] $rels]
    array set ours [dict get $results $mountPoint]
    array set native [dict get $results $tmp/native]
    set n [llength $rels]
    line "file exists, $n distinct paths (us/op)" $ours(existsCached) $native(existsCached) 1.0
    line "file stat, $n distinct paths (us/op)" $ours(statCached) $native(statCached) 1.0
    line "file exists, fresh path strings (us/op)" $ours(existsFresh) $native(existsFresh) 1.0
    line "file stat, fresh path strings (us/op)" $ours(statFresh) $native(statFresh) 1.0
    line "glob of a $wideEntries-entry directory (us)" $ours(glob) $native(glob) 1.0
    benchReadAll $tmp $mountPoint
    crapvfs::mount $tmp/tree-deflated.crap $mountPoint-deflated
    benchReadAll $tmp $mountPoint-deflated deflated
    benchCallsPerOpen $tmp $tmp/tree.crap /filesystem-bench-count
    # A mount point five directories deep (/tmp/filesystem-bench-*/data/app/mnt),
    # four of them native directories that exist: Tcl resolves every path it
    # opens, and resolving used to ask the kernel about each of them.
    set deepMount $tmp/data/app/mnt
    file mkdir [file dirname $deepMount]
    crapvfs::mount $tmp/tree.crap $deepMount
    benchReadAll $tmp $deepMount stored " five directories deep" 0.7
    benchCallsPerOpen $tmp $tmp/tree.crap $deepMount " five directories deep"
} finally {
    catch {crapvfs::unmount $mountPoint}
    catch {crapvfs::unmount $mountPoint-deflated}
    catch {crapvfs::unmount $deepMount}
    file delete -force $tmp
}
