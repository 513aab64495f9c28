# Start-up beside tclsh8.6: the runtime running an empty script, and a
# wrapped hello-world beside tclsh8.6 running the same main.tcl. Run by the
# runtime under test, given the build folder:
#     packshell startup_bench.tcl build
source [file join [file dirname [info script]] .. common benchlib.tcl]

set build [file normalize [lindex $argv 0]]


proc line {label ours anchor anchorName} {
    puts [format "%s: %.1f ms  %s %.1f ms  ratio %.2f  (goal <= 0.9)" $label \
        [expr {$ours / 1000.0}] $anchorName [expr {$anchor / 1000.0}] \
        [expr {double($ours) / $anchor}]]
}

set tmp [benchlib::tempDir startup-bench]
try {
    set f [open $tmp/empty.tcl w]; close $f
    set f [open $tmp/main.tcl w]; puts $f {puts hello}; close $f
    # A wrapped hello-world, as users make one.
    exec $build/packshell --wrap $tmp/main.tcl -o $tmp/hello

    lassign [benchlib::bestRunPair 60 [list $build/packshell $tmp/empty.tcl] \
        [list tclsh8.6 $tmp/empty.tcl] ""] ours anchor
    line "start-up, empty script" $ours $anchor tclsh8.6
    lassign [benchlib::bestRunPair 60 [list $tmp/hello] [list tclsh8.6 $tmp/main.tcl] hello] \
        ours anchor
    line "start-up, wrapped hello-world" $ours $anchor "tclsh8.6 main.tcl"
} finally {
    file delete -force $tmp
}
