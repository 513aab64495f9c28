# wordfreq: a wrapped application. Everything it uses (this script, the
# textstats package, its compiled helper textnative and the sample text)
# travels inside its own executable.
#
#   wordfreq ?-top N? ?file ...?     counts words in the files, or in the
#                                     sample text carried in the archive

package require textstats

set top 5
if {[lindex $argv 0] eq "-top"} {
    set top [lindex $argv 1]
    set argv [lrange $argv 2 end]
}
# A first argument that does not begin with "-" arrives as argv0.
set files $argv
if {[file normalize $argv0] ne [info nameofexecutable] && [file exists $argv0]} {
    set files [linsert $files 0 $argv0]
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
