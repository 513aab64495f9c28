# The release runtimes (make release) beside the development build: start-up
# on an empty script and of a wrapped hello-world beside the development
# runtime (goal: within 3 %) and beside tclsh8.6 (goal <= 0.9), the sizes of
# the four x86-64 executables, and how long the last make release took (as
# scripts/release.sh recorded it). Run by the development runtime, given the
# build folder:
#     packshell release_bench.tcl build
source [file join [file dirname [info script]] .. common benchlib.tcl]

set build [file normalize [lindex $argv 0]]
set release $build/release
if {![file exists $release/packshell]} {
    puts "no release runtimes in $release: make release first"
    exit 0
}

proc line {label ours anchor anchorName goal} {
    puts [format "%s: %.1f ms  %s %.1f ms  ratio %.3f  (goal %s)" $label \
        [expr {$ours / 1000.0}] $anchorName [expr {$anchor / 1000.0}] \
        [expr {double($ours) / $anchor}] $goal]
}

set tmp [benchlib::tempDir release-bench]
try {
    set f [open $tmp/empty.tcl w]; close $f
    set f [open $tmp/main.tcl w]; puts $f {puts hello}; close $f
    exec $release/packshell --wrap $tmp/main.tcl -o $tmp/hello-release
    exec $build/packshell --wrap $tmp/main.tcl -o $tmp/hello-dev

    lassign [benchlib::bestRunPair 60 [list $release/packshell $tmp/empty.tcl] \
        [list $build/packshell $tmp/empty.tcl] ""] ours anchor
    line "start-up, empty script, release" $ours $anchor development "<= 1.03"
    lassign [benchlib::bestRunPair 60 [list $tmp/hello-release] [list $tmp/hello-dev] hello] \
        ours anchor
    line "start-up, wrapped hello-world, release" $ours $anchor development "<= 1.03"
    lassign [benchlib::bestRunPair 60 [list $release/packshell $tmp/empty.tcl] \
        [list tclsh8.6 $tmp/empty.tcl] ""] ours anchor
    line "start-up, empty script, release" $ours $anchor tclsh8.6 "<= 0.9"
} finally {
    file delete -force $tmp
}

foreach name {packshell packshell-bare packshell-tk packshell-tk-bare} {
    set ours [file size $release/$name]
    set anchor [file size $build/$name]
    puts [format "size, %s: release %d bytes  development %d bytes  ratio %.3f" \
        $name $ours $anchor [expr {double($ours) / $anchor}]]
}
if {[file exists $release/work/times]} {
    set f [open $release/work/times]
    puts -nonewline [read $f]
    close $f
}
