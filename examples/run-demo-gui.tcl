# `make demo-gui`: runs the wrapped GUI example under Xvfb and saves what its
# window shows to build/demo-gui.png. Run by a runtime, given the build
# folder:
#     packshell run-demo-gui.tcl build
set build [file normalize [lindex $argv 0]]
set sourceDir [file normalize [file join [file dirname [info script]] ..]]
source [file join $sourceDir tools xvfb xvfb.tcl]

set app [file join $build examples gui-demo]
set png [file join $build demo-gui.png]
set dir [file join $build demo-gui-xvfb]
set server [xvfb::start $dir 640 480]
try {
    set env(DISPLAY) [xvfb::display $server]
    set chan [open |[list $app --screenshot 2>@stderr] r+]
    if {[gets $chan place] < 0 || [llength $place] != 4} {
        error "the demo did not say where its window is"
    }
    xvfb::savePng $server $png {*}$place
    close $chan
} finally {
    xvfb::stop $server
    file delete -force $dir
}
puts "== gui-demo: [file size $app] bytes, one file; its window is in $png"
