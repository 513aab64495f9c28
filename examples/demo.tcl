# Mounts an archive built on the spot and reads from it like a directory.
set dir [file join [pwd] demo-tmp]
file mkdir $dir
set archive [file join $dir demo.crap]

# An archive is members (a 256-byte header, then the data) and an end record
# that points at the first header.
proc header {name size} {
    set h [binary format a4a2a128a12a12a12 FILE 00 $name $size $size [clock seconds]]
    return [binary format a256 $h]
}
set members {hello.txt "Hello from inside an archive.\n" lib/answer.tcl "proc answer {} {return 42}\n"}
set f [open $archive wb]
puts -nonewline $f "any prefix bytes"
set first [tell $f]
foreach {name data} $members {
    puts -nonewline $f [header $name [string length $data]]$data
}
puts -nonewline $f [binary format a256 [binary format a4a2a250 CRAP "" $first]]
close $f

crapvfs::mount $archive /demo
puts "mounted: [crapvfs::mount]"
puts "members: [lsort [glob -dir /demo -tails * */*]]"
puts "attributes of hello.txt: [file attributes /demo/hello.txt]"
set f [open /demo/hello.txt]
puts -nonewline [read $f]
close $f
source /demo/lib/answer.tcl
puts "answer from the archive: [answer]"
crapvfs::unmount /demo
file delete -force $dir
