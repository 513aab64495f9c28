# The miniarc writers measured in the runtime under test, each beside its
# anchor in the same run: 10,000 small files added with the deflate writer
# beside `tar -czf` of the same tree, and with the tar member writer beside
# `tar -cf`; one 64 MiB text file deflated beside `gzip -6` (speed and
# size), stored beside `cp`, and compressed and expanded by miniarc::gzip
# and miniarc::gunzip beside `gzip -6` and `gzip -dc`, with the peak memory
# of a process that does only that.
#     packshell miniarc_bench.tcl ?BUILD-DIR?
#
# The text is Tcl script, the kind of text this runtime's archives carry:
# the host's *.tcl files under /usr/share/tcltk, in sorted order, repeated
# to 64 MiB. The small files are slices of it, 200 to 3,000 bytes, 100 to a
# directory.
source [file join [file dirname [info script]] .. common benchlib.tcl]

set textSize [expr {64 << 20}]
set smallCount 10000
set repeats 3

proc readBinary {path} {
    set c [open $path rb]
    set data [read $c]
    close $c
    return $data
}

proc writeBinary {path data} {
    set c [open $path wb]
    puts -nonewline $c $data
    close $c
}

# Every regular file below `dir`, depth first, in sorted order, as pairs
# {path name}: the path as glob gives it (which Tcl has already resolved,
# so opening it costs no further look-ups) and the name relative to `dir`.
proc walk {dir {prefix ""}} {
    set files {}
    set paths [lsort [glob -nocomplain -directory $dir *]]
    set names [lsort [glob -nocomplain -directory $dir -tails *]]
    foreach path $paths name $names {
        if {[file isdirectory $path]} {
            lappend files {*}[walk $path $prefix$name/]
        } else {
            lappend files $path $prefix$name
        }
    }
    return $files
}

# An archive of every file below `dir`, named relative to it, deflated.
proc deflateTree {dir archive} {
    set f [open $archive wb]
    foreach {path name} [walk $dir] {
        miniarc::crap::zlib::addfile {} $f $path [list -name $name]
    }
    puts -nonewline $f [binary format a4x2a250 CRAP 0]
    close $f
}

proc addOne {writer path archive} {
    set f [open $archive wb]
    set size [miniarc::crap::${writer}::addfile {} $f $path {-name big}]
    puts -nonewline $f [binary format a4x2a250 CRAP 0]
    close $f
    return $size
}

packshell::loadMiniarc
set tmp [benchlib::tempDir miniarc-bench]

# --- the corpus --------------------------------------------------------------
set sources [lsort [exec find /usr/share/tcltk -name *.tcl -type f]]
if {![llength $sources]} {
    puts "miniarc: skipped (no *.tcl files under /usr/share/tcltk)"
    exit 0
}
set corpus ""
foreach path $sources {append corpus [readBinary $path]}
set text $corpus
while {[string length $text] < $textSize} {append text $corpus}
set text [string range $text 0 [expr {$textSize - 1}]]
writeBinary $tmp/text.txt $text

# --- 10,000 small files beside tar -czf -------------------------------------
file mkdir $tmp/tree
set corpusLength [string length $corpus]
for {set i 0} {$i < $smallCount} {incr i} {
    set dir $tmp/tree/d[format %03d [expr {$i / 100}]]
    if {$i % 100 == 0} {file mkdir $dir}
    set size [expr {200 + ($i * 7919) % 2801}]
    set start [expr {($i * 104729) % ($corpusLength - $size)}]
    writeBinary $dir/f$i.tcl [string range $corpus $start [expr {$start + $size - 1}]]
}
unset corpus text
# Each run takes under a second: more of them, for a machine that is shared.
lassign [benchlib::bestPair [expr {$repeats * 2}] {
    deflateTree $tmp/tree $tmp/tree.crap
} {
    exec tar -czf $tmp/tree.tgz -C $tmp/tree .
}] ours anchor
puts [format "crap::zlib::addfile, %d small files (walk included): %.0f ms  tar -czf %.0f ms  ratio %.2f  (goal <= 1.0)" \
    $smallCount [expr {$ours / 1000.0}] [expr {$anchor / 1000.0}] [expr {double($ours) / $anchor}]]
file delete -force $tmp/tree.crap $tmp/tree.tgz

# --- the same tree with tar::addfile beside tar -cf -------------------------
# Every directory and file as a member, named as `tar -cf ARCHIVE -C TREE .`
# names them ("./", "./d000/", "./d000/f0.tcl"...): the script works from
# the tree's directory, as tar does with -C, and adds each path as it is.
# The list of paths is made first: what is measured is the adding and the
# end blocks. Two more figures: the same members added by their absolute
# paths with -name, which has the kernel look up every directory above each
# file twice (stat, then open); and the walk made in Tcl within the time.
proc tarList {dir} {
    set members {}
    foreach path [lsort [glob -nocomplain -directory $dir *]] {
        lappend members $path
        if {[file isdirectory $path]} {
            lappend members {*}[tarList $path]
        }
    }
    return $members
}
proc tarTree {members archive} {
    set f [open $archive wb]
    foreach path $members {
        miniarc::tar::addfile {} $f $path
    }
    puts -nonewline $f [string repeat \0 1024]
    close $f
}
proc tarTreeNamed {members archive} {
    set f [open $archive wb]
    foreach {path name} $members {
        miniarc::tar::addfile {} $f $path [list -name $name]
    }
    puts -nonewline $f [string repeat \0 1024]
    close $f
}
set benchDir [pwd]
cd $tmp/tree
set members [list . {*}[tarList .]]
lassign [benchlib::bestPair [expr {$repeats * 2}] {
    tarTree $members $tmp/tree.tar
} {
    exec tar -cf $tmp/tree-anchor.tar -C $tmp/tree .
}] ours anchor
# The same members as tar's, in another order.
if {[lsort [exec tar -tf $tmp/tree.tar]] ne [lsort [exec tar -tf $tmp/tree-anchor.tar]]} {
    error "tar::addfile and tar -cf stored different members"
}
lassign [benchlib::bestPair [expr {$repeats * 2}] {
    tarTree [list . {*}[tarList .]] $tmp/tree.tar
} {
    exec tar -cf $tmp/tree-anchor.tar -C $tmp/tree .
}] oursWalking anchorWalking
set named {}
foreach path $members {
    lappend named [file join $tmp/tree $path] $path
}
lassign [benchlib::bestPair [expr {$repeats * 2}] {
    tarTreeNamed $named $tmp/tree.tar
} {
    exec tar -cf $tmp/tree-anchor.tar -C $tmp/tree .
}] oursNamed anchorNamed
cd $benchDir
puts [format "tar::addfile, %d small files and their directories: %.0f ms  tar -cf %.0f ms  ratio %.2f  (goal <= 1.0); by absolute path %.0f ms  tar -cf %.0f ms  ratio %.2f; with the walk in Tcl %.0f ms  tar -cf %.0f ms  ratio %.2f" \
    $smallCount [expr {$ours / 1000.0}] [expr {$anchor / 1000.0}] [expr {double($ours) / $anchor}] \
    [expr {$oursNamed / 1000.0}] [expr {$anchorNamed / 1000.0}] \
    [expr {double($oursNamed) / $anchorNamed}] \
    [expr {$oursWalking / 1000.0}] [expr {$anchorWalking / 1000.0}] \
    [expr {double($oursWalking) / $anchorWalking}]]
file delete -force $tmp/tree $tmp/tree.tar $tmp/tree-anchor.tar

# --- 64 MiB of text beside gzip -6 ------------------------------------------
exec cat $tmp/text.txt > /dev/null
lassign [benchlib::bestPair $repeats {
    set compressed [addOne zlib $tmp/text.txt $tmp/text.crap]
} {
    exec gzip -6 -c $tmp/text.txt > $tmp/text.gz
}] ours anchor
set gzipSize [file size $tmp/text.gz]
puts [format "crap::zlib::addfile, 64 MiB of Tcl text: %.0f MB/s  gzip -6 %.0f MB/s  ratio %.2f  (goal >= 1.0); size %d  gzip %d  ratio %.4f  (goal <= 1.02)" \
    [expr {$textSize / double($ours)}] [expr {$textSize / double($anchor)}] \
    [expr {double($anchor) / $ours}] $compressed $gzipSize [expr {double($compressed) / $gzipSize}]]
file delete $tmp/text.crap $tmp/text.gz

# --- the stored writer beside cp --------------------------------------------
lassign [benchlib::bestPair [expr {$repeats * 3}] {
    addOne none $tmp/text.txt $tmp/stored.crap
} {
    exec cp $tmp/text.txt $tmp/copy.txt
}] ours anchor
puts [format "crap::none::addfile, 64 MiB file: %.0f MB/s  cp %.0f MB/s  ratio %.2f  (goal >= 0.9)" \
    [expr {$textSize / double($ours)}] [expr {$textSize / double($anchor)}] \
    [expr {double($anchor) / $ours}]]


# --- miniarc::gzip and miniarc::gunzip beside gzip -6 and gzip -dc ------------
lassign [benchlib::bestPair $repeats {
    miniarc::gzip -level 6 $tmp/text.txt $tmp/ours.gz
} {
    exec gzip -6 -c $tmp/text.txt > $tmp/anchor.gz
}] ours anchor
set oursSize [file size $tmp/ours.gz]
set anchorSize [file size $tmp/anchor.gz]
puts [format "gzip, 64 MiB of Tcl text: %.0f MB/s  gzip -6 %.0f MB/s  ratio %.2f  (goal >= 1.1); size %d  gzip %d  ratio %.4f  (goal <= 1.02)" \
    [expr {$textSize / double($ours)}] [expr {$textSize / double($anchor)}] \
    [expr {double($anchor) / $ours}] $oursSize $anchorSize [expr {double($oursSize) / $anchorSize}]]
lassign [benchlib::bestPair $repeats {
    miniarc::gunzip $tmp/anchor.gz $tmp/ours.txt
} {
    exec gzip -dc $tmp/anchor.gz > $tmp/anchor.txt
}] ours anchor
puts [format "gunzip, 64 MiB of Tcl text: %.0f MB/s  gzip -dc %.0f MB/s  ratio %.2f  (goal >= 1.0)" \
    [expr {$textSize / double($ours)}] [expr {$textSize / double($anchor)}] \
    [expr {double($anchor) / $ours}]]
# Peak memory: a process of the runtime that does nothing else.
set child $tmp/peak.tcl
writeBinary $child {
    packshell::loadMiniarc
    lassign $argv command from to
    miniarc::$command $from $to
    set f [open /proc/self/status r]
    regexp {VmHWM:\s+(\d+)} [read $f] -> kib
    close $f
    puts $kib
}
set gzipPeak [exec -ignorestderr [info nameofexecutable] $child gzip $tmp/text.txt $tmp/ours.gz]
set gunzipPeak [exec -ignorestderr [info nameofexecutable] $child gunzip $tmp/ours.gz $tmp/ours.txt]
puts [format "gzip and gunzip peak memory (VmHWM of the process): %.1f MiB and %.1f MiB  (goal < 32 MiB)" \
    [expr {$gzipPeak / 1024.0}] [expr {$gunzipPeak / 1024.0}]]

file delete -force $tmp
