# wordfreq: a wrapped application. Everything it uses (this script, the
# textstats package, its compiled helper textnative and the sample text)
# travels inside its own executable.
#
#   wordfreq ?-top N? ?file ...?     counts words in the files, or in the
#                                     sample text carried in the archive

package require textstats

# A wrapped application's command line is entirely its own: every argument
# is in argv.
set top 5
set files {}
for {set i 0} {$i < [llength $argv]} {incr i} {
    set arg [lindex $argv $i]
    if {$arg eq "-top"} {
        set top [lindex $argv [incr i]]
    } else {
        lappend files $arg
    }
}
if {![llength $files]} {
    set files [list /packshellvfs/data/sample.txt]
}

set counts [dict create]
foreach file $files {
    set f [open $file]
    set counts [textstats::count [read $f] $counts]
    close $f
}
set script [lindex [package ifneeded textstats [package present textstats]] end]
puts "textstats [package present textstats], loaded from [file dirname $script]"
if {![catch {package present textnative} version]} {
    set library [lindex [lsearch -inline -index 1 [info loaded] Textnative] 0]
    puts "textnative $version (compiled), loaded from $library"
}
puts "[dict size $counts] distinct words in [join $files {, }]"
foreach {word n} [textstats::top $counts $top] {
    puts [format "%6d  %s" $n $word]
}
