# `file exists`, `file stat` and `glob` on archive paths beside the same on a
# warm native tree, in one interpreter. Run by the runtime under test:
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
    puts -nonewline $out "prefix\n"
    set first [tell $out]
    foreach rel [concat [relativePaths] [wideNames]] {
        set data "contents of $rel\n"
        benchlib::addData $out $rel 0 [string length $data] $data
        file mkdir [file dirname $tmp/native/$rel]
        set f [open $tmp/native/$rel w]
        puts -nonewline $f $data
        close $f
    }
    benchlib::end $out $first
    close $out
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
} finally {
    catch {crapvfs::unmount $mountPoint}
    file delete -force $tmp
}
