# GUI start beside wish8.6: from the start of the process to its first
# window mapped, packshell-tk and wish8.6 running the same small GUI script
# under one Xvfb server, alternately; and the size of the wrapped GUI
# example. Run by a runtime, given the build folder:
#     packshell tk_bench.tcl build
set build [file normalize [lindex $argv 0]]
set sourceDir [file normalize [file join [file dirname [info script]] .. ..]]
source [file join $sourceDir tools xvfb xvfb.tcl]
source [file join $sourceDir bench common benchlib.tcl]


set tmp /tmp/tk-bench-[pid]-[clock microseconds]
file mkdir $tmp
set server [xvfb::start $tmp/xvfb 640 480]
try {
    set env(DISPLAY) [xvfb::display $server]
    # A window of the usual kinds of widget, the clam theme, and a font
    # looked up by family: the process ends when the window is first mapped.
    set f [open $tmp/gui.tcl w]
    puts $f {
        package require Tk
        ttk::style theme use clam
        wm title . "bench"
        canvas .c -width 200 -height 100 -background white
        .c create oval 20 20 80 80 -fill red
        ttk::label .l -text "Καλημέρα" -font {{DejaVu Sans} 12}
        ttk::entry .e
        ttk::button .b -text OK
        pack .c .l .e .b
        bind . <Map> {puts mapped; exit}
    }
    close $f
    lassign [benchlib::bestRunPair 20 [list $build/packshell-tk $tmp/gui.tcl] \
        [list wish8.6 $tmp/gui.tcl] mapped] ours anchor
    puts [format "start to first window mapped: %.1f ms  wish8.6 %.1f ms  ratio %.2f  (goal <= 1.0)" \
        [expr {$ours / 1000.0}] [expr {$anchor / 1000.0}] [expr {double($ours) / $anchor}]]
    set example [file join $build examples gui-demo]
    puts [format "size of the wrapped GUI example: %.2f MB (%d bytes; packshell-tk %d bytes)" \
        [expr {[file size $example] / 1e6}] [file size $example] \
        [file size $build/packshell-tk]]
} finally {
    xvfb::stop $server
    file delete -force $tmp
}
