# Helpers shared by the script tests.

namespace eval ::support {
    variable testsDir [file dirname [file normalize [info script]]]
    variable mkcrap [file join $testsDir tools mkcrap.py]
}

# Writes an archive described in mkcrap.py's directive language to `path`
# (made under the test's temporary directory when relative) and returns the
# absolute path.
proc mkcrap {path description} {
    set path [file join [tcltest::temporaryDirectory] $path]
    exec python3 $::support::mkcrap $path << $description
    return $path
}

# Unmounts everything mounted below /tmp or at test mount points, so that no
# test sees what another left behind.
proc unmountAll {} {
    foreach archive [crapvfs::mount] {
        catch {crapvfs::unmount [crapvfs::mount $archive]}
    }
}

# The runtime under test, as a command for exec.
proc runtime {} { info nameofexecutable }

# Reads a whole file in binary.
proc readBinary {path} {
    set f [open $path rb]
    try { read $f } finally { close $f }
}

proc writeBinary {path data} {
    set f [open $path wb]
    try { puts -nonewline $f $data } finally { close $f }
}
