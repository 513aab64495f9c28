# webapp: a small web application in one file. Pages and static files come
# from its own folder (its archive, once wrapped), its data from an SQLite
# database through tdbc, HTTPS through tls, and the requests are answered by
# a pool of Thread workers while this thread only accepts connections.
#
#   webapp ?-http PORT? ?-https PORT -cert FILE -key FILE? ?-db FILE?
#          ?-workers N? ?-stop-after SECONDS? ?-quit-token-file FILE?
#          ?-max-connections N? ?-idle-timeout SECONDS?
#
# It listens on 127.0.0.1 only. Port 0 takes a free port; once listening it
# prints one line, "http PORT" or "http PORT https PORT", so that a script
# can read the ports chosen. It stops cleanly after -stop-after seconds, or
# on a POST to /quit from 127.0.0.1 whose form field token is the
# first line of the -quit-token-file given (without one, /quit does not
# exist): a file, not the command line, which every user of the machine can
# read in the process list. Without -db the
# data lives in a temporary file, removed at the stop.
#
# It holds at most -max-connections connections at once (by default as many
# as its descriptor limit leaves room for); one past them is closed as soon
# as it is accepted. A connection that sends nothing for -idle-timeout
# seconds (10 by default), before its first request or between two, is
# closed.
namespace eval webapp {
    variable root [file dirname [file normalize [info script]]]
    variable workers {}
    variable next 0
    # Connections accepted and not yet closed by their worker, and how many
    # may be.
    variable open 0
    variable maxConnections
    # Set by the timer or by a worker to end the wait in the main thread.
    variable stop ""
}

proc webapp::usage {message} {
    puts stderr "webapp: $message"
    puts stderr "usage: webapp ?-http PORT? ?-https PORT -cert FILE -key FILE? ?-db FILE?\
        ?-workers N? ?-stop-after SECONDS? ?-quit-token-file FILE?\
        ?-max-connections N? ?-idle-timeout SECONDS?"
    exit 2
}

# The command line as a dict of every option, defaults filled in.
proc webapp::options {argv} {
    set options {-http 8080 -https "" -cert "" -key "" -db "" -workers 2
        -stop-after "" -quit-token-file "" -max-connections "" -idle-timeout 10}
    if {[llength $argv] % 2} {
        usage "option [lindex $argv end] needs a value"
    }
    foreach {name value} $argv {
        if {![dict exists $options $name]} {
            usage "unknown option \"$name\""
        }
        dict set options $name $value
    }
    foreach name {-http -https} {
        set port [dict get $options $name]
        if {$port ne "" && !([string is digit -strict $port] && $port <= 65535)} {
            usage "$name wants a port number from 0 to 65535, not \"$port\""
        }
    }
    set workers [dict get $options -workers]
    if {!([string is digit -strict $workers] && $workers >= 1 && $workers <= 64)} {
        usage "-workers wants a number from 1 to 64, not \"$workers\""
    }
    foreach name {-stop-after -idle-timeout} {
        set seconds [dict get $options $name]
        if {$seconds ne "" && !([string is double -strict $seconds] && $seconds > 0)} {
            usage "$name wants a number of seconds, not \"$seconds\""
        }
    }
    set count [dict get $options -max-connections]
    if {$count ne "" && !([string is digit -strict $count] && $count >= 1)} {
        usage "-max-connections wants a number from 1, not \"$count\""
    }
    set https [expr {[dict get $options -https] ne ""}]
    set keys [expr {[dict get $options -cert] ne "" && [dict get $options -key] ne ""}]
    if {$https != $keys} {
        usage "-https, -cert and -key go together"
    }
    return $options
}

# The secret a POST to /quit must give: the first line of `file`, or ""
# (no /quit) without one. An empty secret is refused: it would let anyone
# on the machine stop the application.
proc webapp::quitToken {file} {
    if {$file eq ""} {
        return ""
    }
    if {[catch {open $file r} chan]} {
        usage "cannot read the -quit-token-file: $chan"
    }
    set token [string trim [gets $chan]]
    close $chan
    if {$token eq ""} {
        usage "the -quit-token-file \"$file\" holds no token"
    }
    return $token
}

# How many connections may be open at once: `wanted` (all there is room for
# when empty), never more than the descriptors leave room for. Past them
# accept would fail, and Tcl drops the failure and tries again at once, for
# ever, while the connections waiting go unanswered; below them, one too
# many is accepted and closed at once. The descriptors are the soft limit,
# and never more than the 1024 that Tcl's notifier can watch (tclsh8.6
# aborts past them). Kept free: standard channels, listeners, each worker's
# database and the file it is reading, the notifier's pipes, the libraries
# being loaded.
proc webapp::connectionLimit {wanted workers} {
    set descriptors 1024
    if {![catch {open /proc/self/limits r} chan]} {
        if {[regexp -line {^Max open files +(\d+)} [read $chan] -> soft] && $soft < 1024} {
            set descriptors $soft
        }
        close $chan
    }
    set room [expr {$descriptors - 32 - 4 * $workers}]
    if {$room < 1} {
        usage "a descriptor limit of $descriptors leaves no room for connections"
    }
    expr {$wanted eq "" || $wanted > $room ? $room : $wanted}
}

# The tables, made once here so that the workers never race to make them.
proc webapp::createSchema {path} {
    tdbc::sqlite3::connection create schemaDb $path
    try {
        schemaDb allrows {
            CREATE TABLE IF NOT EXISTS visits (
                page TEXT PRIMARY KEY, count INTEGER NOT NULL)
        }
        schemaDb allrows {
            CREATE TABLE IF NOT EXISTS guestbook (
                id INTEGER PRIMARY KEY, name TEXT NOT NULL,
                message TEXT NOT NULL, posted INTEGER NOT NULL)
        }
    } finally {
        schemaDb close
    }
}

# The pool: each worker is a thread that loads the same packages from the
# same places as this one (the archive's, or the host's when run by tclsh)
# and sources server.tcl from the application's folder.
proc webapp::startWorkers {count config} {
    variable root
    variable workers
    set setup {{autoPath tmPaths root config} {
        set ::auto_path $autoPath
        foreach path [lreverse $tmPaths] {
            catch {::tcl::tm::path add $path}
        }
        source [file join $root server.tcl]
        webapp::init $root $config
    }}
    dict set config main [thread::id]
    for {set i 1} {$i <= $count} {incr i} {
        set tid [thread::create {thread::wait}]
        dict set config worker $i
        # Synchronous, so that a worker that cannot start stops the program
        # with its error.
        thread::send $tid [list apply $setup $::auto_path [::tcl::tm::path list] \
            $root $config]
        lappend workers $tid
    }
}

# A new connection goes to the next worker in turn, with the scheme its
# port serves; the worker does the TLS handshake itself. The socket is
# handed over once its accept callback has returned: until then Tcl holds it
# too, and a held channel cannot move to another thread. One past the limit
# is closed at once.
proc webapp::accept {scheme sock address port} {
    variable open
    variable maxConnections
    if {$open >= $maxConnections} {
        close $sock
        return
    }
    incr open
    after idle [list webapp::handOver $scheme $sock]
}

# Sent by a worker for each connection it has closed.
proc webapp::closed {} {
    variable open
    incr open -1
}

proc webapp::handOver {scheme sock} {
    variable workers
    variable next
    set tid [lindex $workers $next]
    set next [expr {($next + 1) % [llength $workers]}]
    thread::transfer $tid $sock
    thread::send -async $tid [list webapp::serve $sock $scheme]
}

proc webapp::main {argv} {
    variable stop
    variable workers
    variable maxConnections
    set options [options $argv]
    set maxConnections [connectionLimit [dict get $options -max-connections] \
        [dict get $options -workers]]
    package require Thread
    package require tdbc::sqlite3
    set db [dict get $options -db]
    set temporary [expr {$db eq ""}]
    if {$temporary} {
        close [file tempfile db webapp.db]
    }
    createSchema $db
    set config [dict create db $db quitToken [quitToken [dict get $options -quit-token-file]] \
        cert [dict get $options -cert] key [dict get $options -key] \
        idleMs [expr {round([dict get $options -idle-timeout] * 1000)}]]
    startWorkers [dict get $options -workers] $config

    set listeners {}
    set line {}
    foreach scheme {http https} {
        set port [dict get $options -$scheme]
        if {$port eq ""} continue
        set listener [socket -server [list webapp::accept $scheme] -myaddr 127.0.0.1 $port]
        lappend listeners $listener
        lappend line $scheme [lindex [fconfigure $listener -sockname] 2]
    }
    puts $line
    flush stdout

    set seconds [dict get $options -stop-after]
    if {$seconds ne ""} {
        after [expr {round($seconds * 1000)}] {set webapp::stop "time is up"}
    }
    vwait webapp::stop
    foreach listener $listeners {
        close $listener
    }
    foreach tid $workers {
        thread::send $tid webapp::shutdown
        thread::release $tid
    }
    if {$temporary} {
        file delete $db
    }
    puts stderr "webapp: stopped ($stop)"
}

webapp::main $argv
