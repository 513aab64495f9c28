# Member channels measured in the runtime under test, each beside its anchor
# in the same run: whole reads of 64 MiB members (stored, deflated, LZMA),
# reading a 10,000-file tree, and peak memory of many LZMA members open at
# once. Start-up has a benchmark of its own (bench/startup).
#     packshell channels_bench.tcl ?BUILD-DIR?
source [file join [file dirname [info script]] .. common benchlib.tcl]

set bigSize [expr {64 << 20}]
set treeDirectories 100
set filesPerDirectory 100
set smallLzmaCount 100
set smallLzmaSize 1024
set bombSize 1600000000

# --- memory child -----------------------------------------------------------
# Run as `channels_bench.tcl memory-child ARCHIVE COUNT open|none`: mounts the
# archive, opens and reads COUNT members at once (or nothing) and prints the
# process's peak resident set in KiB.
if {[lindex $argv 0] eq "memory-child"} {
    lassign $argv - archive count mode
    crapvfs::mount $archive /channels-bench-memory
    set chans {}
    if {$mode eq "open"} {
        for {set k 0} {$k < $count} {incr k} {
            set c [open /channels-bench-memory/small-$k.txt r]
            fconfigure $c -translation binary
            if {[string length [read $c]] != $smallLzmaSize} {
                error "small-$k.txt did not read whole"
            }
            lappend chans $c
        }
    }
    puts [benchlib::peakRssKiB]
    foreach c $chans {close $c}
    exit 0
}

# --- dictionary bomb child --------------------------------------------------
# Run as `channels_bench.tcl bomb-child ARCHIVE`: reads the bomb member until
# its read fails and prints {bytesRead error peakKiB beforeKiB}.
if {[lindex $argv 0] eq "bomb-child"} {
    lassign $argv - archive
    crapvfs::mount $archive /channels-bench-bomb
    set f [open /proc/self/status r]
    regexp {VmRSS:\s+(\d+)} [read $f] -> before
    close $f
    set c [open /channels-bench-bomb/bomb r]
    fconfigure $c -translation binary
    set total 0
    while {![catch {read $c 1048576} chunk]} {
        if {$chunk eq ""} break
        incr total [string length $chunk]
    }
    close $c
    puts [list $total [lindex $::errorCode 1] [benchlib::peakRssKiB] $before]
    exit 0
}

# --- set-up -----------------------------------------------------------------
set build [file normalize [expr {[llength $argv] ? [lindex $argv 0] \
    : [file dirname [info nameofexecutable]]}]]
set here [file dirname [file normalize [info script]]]
set helper $build/bench/channels/channels_helper
proc readBinary {path} {
    set c [open $path r]
    fconfigure $c -translation binary
    set data [read $c]
    close $c
    return $data
}

proc readInflated {path} {
    set c [open $path r]
    fconfigure $c -translation binary
    zlib push inflate $c
    set data [read $c]
    close $c
    return $data
}

# The same bytes taken 64 KiB at a time: the channel's own cost, without
# Tcl growing one 64 MiB result (which dominates a whole `read`).
proc readPieces {path {push 0}} {
    set c [open $path r]
    fconfigure $c -translation binary
    if {$push} {zlib push inflate $c}
    set total 0
    while {![eof $c]} {incr total [string length [read $c 65536]]}
    close $c
    return $total
}

proc readTree {root} {
    set files 0
    foreach dir [glob -directory $root *] {
        foreach path [glob -directory $dir *] {
            set c [open $path]
            read $c
            close $c
            incr files
        }
    }
    return $files
}

proc mbps {bytes microseconds} {
    expr {$bytes / double($microseconds)}
}

# Writes the data files and the archives; the two slow encoders run side by
# side.
proc makeData {tmp} {
    global helper here bigSize smallLzmaCount smallLzmaSize bombSize
    exec $helper text $bigSize $tmp/text.bin
    set lzmaJob [open |[list python3 $here/lzma_members.py big $tmp/text.bin \
        $tmp/text.lzma] r]
    exec $helper deflate $tmp/text.bin $tmp/text.deflate
    file mkdir $tmp/small
    exec python3 $here/lzma_members.py small $tmp/text.bin $smallLzmaCount \
        $smallLzmaSize $tmp/small
    read $lzmaJob
    close $lzmaJob
    exec python3 $here/lzma_members.py bomb $bombSize $tmp/bomb.lzma

    # The anchors' files are written by Tcl exactly as the archive is: how a
    # file was written (one large write or many small ones) shows in the
    # page cache and changes how fast it reads back by up to half.
    foreach {from to} {text.bin native.txt text.deflate native.deflate} {
        set in [open $tmp/$from rb]
        set out [open $tmp/$to wb]
        fcopy $in $out
        close $in
        close $out
    }

    set out [open $tmp/big.crap wb]
    set first [tell $out]
    benchlib::addFile $out stored.txt 0 $bigSize $tmp/text.bin
    benchlib::addFile $out deflated.txt Z $bigSize $tmp/text.deflate
    benchlib::addFile $out lzma.txt L $bigSize $tmp/text.lzma
    benchlib::end $out $first
    close $out

    set out [open $tmp/small.crap wb]
    set first [tell $out]
    for {set k 0} {$k < $smallLzmaCount} {incr k} {
        benchlib::addFile $out small-$k.txt L $smallLzmaSize \
            $tmp/small/small-$k.lzma
    }
    benchlib::end $out $first
    close $out

    # The header declares 2 GiB of output; the stream holds bombSize bytes.
    set out [open $tmp/bomb.crap wb]
    set first [tell $out]
    benchlib::addFile $out bomb L 2147483647 $tmp/bomb.lzma
    benchlib::end $out $first
    close $out
}

# The same small files as stored members, as deflated members and as a
# native tree. Sizes vary from a few hundred bytes to a few KiB, like scripts.
proc makeTree {tmp} {
    global treeDirectories filesPerDirectory
    set in [open $tmp/text.bin rb]
    set text [read $in [expr {4 << 20}]]
    close $in
    set stored [open $tmp/tree.crap wb]
    set deflated [open $tmp/tree-deflated.crap wb]
    set first [tell $stored]
    set offset 0
    for {set d 0} {$d < $treeDirectories} {incr d} {
        file mkdir [format $tmp/native/dir%03d $d]
        for {set m 0} {$m < $filesPerDirectory} {incr m} {
            set rel [format dir%03d/file%05d.tcl $d \
                [expr {$d * $filesPerDirectory + $m}]]
            set size [expr {200 + ($d * 7919 + $m * 104729) % 3800}]
            set data [string range $text $offset [expr {$offset + $size - 1}]]
            set offset [expr {($offset + $size) % ((4 << 20) - 4096)}]
            benchlib::addData $stored $rel 0 $size $data
            benchlib::addData $deflated $rel Z $size [zlib deflate $data]
            set f [open $tmp/native/$rel wb]
            puts -nonewline $f $data
            close $f
        }
    }
    benchlib::end $stored $first
    benchlib::end $deflated $first
    close $stored
    close $deflated
}

# --- reads of 64 MiB members ------------------------------------------------
proc benchBigReads {tmp} {
    global helper bigSize
    crapvfs::mount $tmp/big.crap /channels-bench
    set expected [readBinary $tmp/text.bin]
    foreach member {stored deflated lzma} {
        if {[readBinary /channels-bench/$member.txt] ne $expected} {
            error "the $member member does not read back as written"
        }
    }
    if {[readInflated $tmp/native.deflate] ne $expected} {
        error "zlib push inflate does not give the text back"
    }
    unset expected

    lassign [benchlib::bestPair 3 {readBinary /channels-bench/stored.txt} \
        {readBinary $tmp/native.txt}] ours native
    puts [format "read 64 MiB stored member: %.0f MB/s  native file %.0f MB/s  ratio %.2f  (goal >= 0.95)" \
        [mbps $bigSize $ours] [mbps $bigSize $native] [expr {double($native) / $ours}]]
    lassign [benchlib::bestPair 7 {readPieces /channels-bench/stored.txt} \
        {readPieces $tmp/native.txt}] ours native
    puts [format "    in 64 KiB reads: %.0f MB/s  native file %.0f MB/s  ratio %.2f  (no goal)" \
        [mbps $bigSize $ours] [mbps $bigSize $native] [expr {double($native) / $ours}]]

    lassign [benchlib::bestPair 3 {readBinary /channels-bench/deflated.txt} \
        {readInflated $tmp/native.deflate}] ours push
    set raw [exec $helper inflate $tmp/text.deflate $bigSize 3]
    puts [format "read 64 MiB deflated member: %.0f MB/s  zlib push inflate %.0f MB/s  ratio %.2f  (goal >= 1.2)" \
        [mbps $bigSize $ours] [mbps $bigSize $push] [expr {double($push) / $ours}]]
    puts [format "    raw zlib inflate in C++ %.0f MB/s: ours is %.2f of it  (no goal)" \
        [mbps $bigSize $raw] [expr {double($raw) / $ours}]]
    lassign [benchlib::bestPair 3 {readPieces /channels-bench/deflated.txt} \
        {readPieces $tmp/native.deflate 1}] ours push
    puts [format "    in 64 KiB reads: %.0f MB/s  zlib push inflate %.0f MB/s  ratio %.2f, %.2f of raw zlib  (no goal)" \
        [mbps $bigSize $ours] [mbps $bigSize $push] [expr {double($push) / $ours}] \
        [expr {double($raw) / $ours}]]

    set ours [benchlib::best 2 {readBinary /channels-bench/lzma.txt}]
    set bareDecoder [exec $helper lzma $tmp/text.lzma $bigSize 2]
    puts [format "read 64 MiB LZMA member: %.1f MB/s  bare decoder in C++ %.1f MB/s  ratio %.2f  (goal >= 0.85)" \
        [mbps $bigSize $ours] [mbps $bigSize $bareDecoder] \
        [expr {double($bareDecoder) / $ours}]]
    set ours [benchlib::best 2 {readPieces /channels-bench/lzma.txt}]
    puts [format "    in 64 KiB reads: %.1f MB/s  ratio %.2f to the bare decoder  (no goal)" \
        [mbps $bigSize $ours] [expr {double($bareDecoder) / $ours}]]
    crapvfs::unmount /channels-bench
}

# --- a tree of small files --------------------------------------------------
proc benchTree {tmp} {
    global treeDirectories filesPerDirectory
    set files [expr {$treeDirectories * $filesPerDirectory}]
    crapvfs::mount $tmp/tree.crap /channels-bench-tree
    crapvfs::mount $tmp/tree-deflated.crap /channels-bench-deflated
    foreach root {/channels-bench-tree /channels-bench-deflated} {
        if {[readTree $root] != $files} {error "$root did not list every file"}
    }
    readTree $tmp/native
    lassign [benchlib::bestPair 3 {readTree /channels-bench-tree} \
        {readTree $tmp/native}] ours native
    set deflated [benchlib::best 3 {readTree /channels-bench-deflated}]
    puts [format "read all %d files (glob, open, read, close): %.0f ms  native tree %.0f ms  ratio %.2f  (goal <= 1.2)" \
        $files [expr {$ours / 1000.0}] [expr {$native / 1000.0}] \
        [expr {double($ours) / $native}]]
    puts [format "    the same as deflated members: %.0f ms  ratio %.2f to native  (no goal)" \
        [expr {$deflated / 1000.0}] [expr {double($deflated) / $native}]]
    crapvfs::unmount /channels-bench-tree
    crapvfs::unmount /channels-bench-deflated
}

# --- many channels open at once -------------------------------------------
# Tcl's own bookkeeping grows with the number of channels of any kind, so the
# anchor is as many native files, opened and closed in the same order: a scan
# of the member channels on each open or close would cost several times that.
proc openClose {count paths} {
    set channels {}
    for {set i 0} {$i < $count} {incr i} {
        lappend channels [open [lindex $paths [expr {$i % [llength $paths]}]]]
    }
    foreach f $channels {close $f}
}

proc benchManyChannels {tmp} {
    crapvfs::mount $tmp/tree.crap /channels-bench-tree
    set native $tmp/native/dir000/file00000.tcl
    # As many native files as the process may hold, up to 20,000.
    set probe {}
    while {[llength $probe] < 20000 && ![catch {open $native} f]} {
        lappend probe $f
    }
    foreach f [lreverse $probe] {close $f}
    set count [expr {[llength $probe] - 50}]
    set members [glob -directory /channels-bench-tree/dir000 *]
    lassign [benchlib::bestPair 2 {openClose $count $members} \
        {openClose $count [list $native]}] ours anchor
    puts [format "open %d member channels at once, then close them: %.0f ms  native files %.0f ms  ratio %.2f  (goal < 3)" \
        $count [expr {$ours / 1000.0}] [expr {$anchor / 1000.0}] \
        [expr {double($ours) / $anchor}]]
    crapvfs::unmount /channels-bench-tree
}

# --- memory -----------------------------------------------------------------
proc benchMemory {tmp} {
    global smallLzmaCount
    set self [list [info nameofexecutable] [file normalize [info script]] \
        memory-child $tmp/small.crap $smallLzmaCount]
    set peak [lindex [exec {*}$self open 2>@1] end]
    set anchor [lindex [exec {*}$self none 2>@1] end]
    puts [format "memory, %d LZMA members of 1 KiB asking 64 MiB dictionaries, open and read: peak RSS %.1f MiB  opening nothing %.1f MiB  (+%.1f MiB)  (goal: peak < 64 MiB)" \
        $smallLzmaCount [expr {$peak / 1024.0}] [expr {$anchor / 1024.0}] \
        [expr {($peak - $anchor) / 1024.0}]]

    global bombSize
    lassign [exec [info nameofexecutable] [file normalize [info script]] \
        bomb-child $tmp/bomb.crap 2>@1] total error peak before
    puts [format "memory, LZMA dictionary bomb (%.1f GB of zeros, header asks a 4 GiB dictionary and 2 GiB of output): read %.0f MiB, then %s; peak RSS %.1f MiB, +%.1f MiB over before opening  (budget %d MiB; goal: within it)" \
        [expr {$bombSize / 1e9}] [expr {$total / 1048576.0}] $error \
        [expr {$peak / 1024.0}] [expr {($peak - $before) / 1024.0}] 256]
}

set tmp [benchlib::tempDir channels-bench]
try {
    makeData $tmp
    benchBigReads $tmp
    file delete $tmp/text.deflate $tmp/text.lzma $tmp/native.txt \
        $tmp/native.deflate $tmp/big.crap
    makeTree $tmp
    benchTree $tmp
    benchManyChannels $tmp
    benchMemory $tmp
} finally {
    foreach mount {/channels-bench /channels-bench-tree /channels-bench-deflated} {
        catch {crapvfs::unmount $mount}
    }
    file delete -force $tmp
}
