# The web application example with the packages --with carries, in one run:
#   - under load: wrk (2 threads, 8 connections, 5 s, 127.0.0.1) on a static
#     page of the wrapped application with 2 worker threads, beside the same
#     application run by tclsh8.6 from its folder with the host's packages;
#     requests per second and failed requests (non-2xx, socket errors);
#   - start-up of a wrapped script that requires sqlite3, tls and Thread
#     (deflated, the default, and stored), beside tclsh8.6 running it with
#     the host's packages;
#   - size: what `--with tls --with tdbc::sqlite3` adds to the wrapped
#     application, beside the gzip -9 size of what it added (each file and
#     library on its own).
# Run by the runtime under test, given the build folder:
#     packshell webapp_bench.tcl build
# Needs wrk and tclsh8.6 with Debian's tcl-tls, libsqlite3-tcl and
# tcl8.6-tdbc-sqlite3 (scripts/install-deps.sh).
source [file join [file dirname [info script]] .. common benchlib.tcl]

set build [file normalize [lindex $argv 0]]
set webappDir [file normalize [file join [file dirname [info script]] .. .. examples webapp]]
set wrkOptions {-t2 -c8 -d5s}
set page /static/about.html

# Wraps `app` into `output`, carrying the installed packages named, with
# the wrap tool's further `options`.
proc wrap {app output packages args} {
    set command [list $::build/packshell --wrap $app -o $output {*}$args]
    foreach package $packages {
        lappend command --with $package
    }
    exec {*}$command
}

proc ratioLine {label ours anchorName anchor unit goal} {
    puts [format "%-46s %9.1f %s  %s %9.1f %s  ratio %.2f  (goal %s)" $label \
        $ours $unit $anchorName $anchor $unit [expr {double($ours) / $anchor}] $goal]
}

# Starts the application (a command line), its messages to `log`, and waits
# for its port; returns {channel port}.
proc startApp {command token log} {
    set chan [open |[list {*}$command -http 0 -workers 2 -stop-after 120 \
        -quit-token-file $::tokenFile 2> $log] r]
    if {[gets $chan line] < 0} {
        catch {close $chan}
        set f [open $log]
        set message [read $f]
        close $f
        error "[lindex $command 0] did not start: $message"
    }
    list $chan [lindex $line 1]
}

# Asks the application to stop and waits until it has. The answer is read
# before the connection closes: the application checks where the request
# comes from, which a closed connection no longer says.
proc stopApp {chan port token} {
    set sock [socket 127.0.0.1 $port]
    fconfigure $sock -translation binary
    puts -nonewline $sock "POST /quit HTTP/1.1\r\nConnection: close\r\nContent-Length:\
        [string length token=$token]\r\n\r\ntoken=$token"
    flush $sock
    set answer [gets $sock]
    close $sock
    if {![string match "HTTP/1.1 200 *" $answer]} {
        error "the application refused to stop: $answer"
    }
    close $chan
}

# One bounded wrk run on `port`; returns {requests/s failed}.
proc wrkRun {port} {
    set output [exec wrk {*}$::wrkOptions http://127.0.0.1:$port$::page]
    if {![regexp {Requests/sec:\s+([0-9.]+)} $output -> rate]} {
        error "wrk printed no rate:\n$output"
    }
    set failed 0
    if {[regexp {Non-2xx or 3xx responses:\s+(\d+)} $output -> n]} {
        incr failed $n
    }
    if {[regexp {Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)} \
            $output -> connect read write timeout]} {
        incr failed [expr {$connect + $read + $write + $timeout}]
    }
    list $rate $failed
}

# The names of an executable's members, from `packshell --list`.
proc members {exe} {
    set names {}
    foreach line [lrange [split [exec $::build/packshell --list $exe] \n] 1 end] {
        if {[regexp {^\s*\S+\s+\d+\s+\d+\s+\d+\s+(.*)$} $line -> name]} {
            lappend names $name
        }
    }
    return $names
}

set tmp [benchlib::tempDir webapp-bench]
try {
    set token [format %08x [expr {int(rand() * 0x7fffffff)}]]
    set ::tokenFile $tmp/token
    set f [open $::tokenFile {WRONLY CREAT TRUNC} 0600]
    puts $f $token
    close $f

    # Under load: each side three times, alternately, the best rate of each; the
    # failures of every run.
    wrap $webappDir $tmp/webapp {tls tdbc::sqlite3}
    set sides [dict create ours [list $tmp/webapp] anchor [list tclsh8.6 $webappDir/main.tcl]]
    foreach side {ours anchor} {
        set best($side) 0
        set failed($side) 0
    }
    for {set round 0} {$round < 3} {incr round} {
        foreach side {ours anchor} {
            lassign [startApp [dict get $sides $side] $token $tmp/$side.log] chan port
            try {
                lassign [wrkRun $port] rate failures
            } finally {
                stopApp $chan $port $token
            }
            if {$rate > $best($side)} {set best($side) $rate}
            incr failed($side) $failures
        }
    }
    ratioLine "webapp, wrk $wrkOptions $page (req/s)" $best(ours) "tclsh8.6" $best(anchor) \
        req/s ">= 1.0"
    puts "webapp, failed requests (non-2xx, socket errors): wrapped $failed(ours)\
        tclsh8.6 $failed(anchor)  (goal 0)"

    # Start-up with the three packages.
    set f [open $tmp/packages.tcl w]
    puts $f {package require sqlite3; package require tls; package require Thread; puts ok}
    close $f
    # Each start inflates the carried libraries (libcrypto is 4.6 MiB) unless
    # they are stored as they are: both ways.
    foreach compress {zlib none} {
        wrap $tmp/packages.tcl $tmp/packages-$compress {sqlite3 tls} --compress $compress
        # tclsh8.6 finds the host's packages on its own auto_path.
        lassign [benchlib::bestRunPair 30 [list $tmp/packages-$compress] \
            [list tclsh8.6 $tmp/packages.tcl] ok] ours anchor
        ratioLine "start-up, wrapped sqlite3+tls+Thread, $compress (ms)" \
            [expr {$ours / 1000.0}] "tclsh8.6" [expr {$anchor / 1000.0}] ms "<= 1.0"
    }

    # Size: the same application with and without the packages; what was
    # added, member by member, compressed alone by gzip -9.
    wrap $webappDir $tmp/webapp-plain {}
    set added 0
    set plainMembers [members $tmp/webapp-plain]
    crapvfs::mount $tmp/webapp /webapp-bench
    try {
        foreach name [members $tmp/webapp] {
            if {$name in $plainMembers || [string match .packshell/* $name]} continue
            set f [open /webapp-bench/$name rb]
            incr added [string length [zlib gzip [read $f] -level 9]]
            close $f
        }
    } finally {
        crapvfs::unmount /webapp-bench
    }
    set with [file size $tmp/webapp]
    set without [file size $tmp/webapp-plain]
    ratioLine "size added by --with tls --with tdbc::sqlite3 (KiB)" \
        [expr {($with - $without) / 1024.0}] "gzip -9 of its files" [expr {$added / 1024.0}] \
        KiB "<= 1.0"
    puts [format "size, wrapped webapp: %.1f KiB with the packages, %.1f KiB without" \
        [expr {$with / 1024.0}] [expr {$without / 1024.0}]]
} finally {
    file delete -force $tmp
}
