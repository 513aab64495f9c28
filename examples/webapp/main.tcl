# webapp: a small web application in one file. Pages and static files come
# from its own folder (its archive, once wrapped), its data from an SQLite
# database through tdbc, HTTPS through tls, and the requests are answered by
# a pool of Thread workers while this thread only accepts connections. This
# file reads the command line and starts it; http.tcl is the HTTP server,
# app.tcl what the application answers.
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
    # Set by the timer or by a worker to end the wait in the main thread.
    variable stop ""
}
source [file join $webapp::root http.tcl]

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

proc webapp::main {argv} {
    variable root
    variable stop
    set options [options $argv]
    if {[catch {webserver::connectionLimit [dict get $options -max-connections] \
            [dict get $options -workers]} maxConnections]} {
        usage $maxConnections
    }
    package require Thread
    package require tdbc::sqlite3
    set db [dict get $options -db]
    set temporary [expr {$db eq ""}]
    if {$temporary} {
        close [file tempfile db webapp.db]
    }
    createSchema $db
    set config [dict create db $db quitToken [quitToken [dict get $options -quit-token-file]]]
    webserver::start [dict get $options -workers] $maxConnections \
        [list [file join $root app.tcl]] [list webapp::init $root] $config \
        [dict create route webapp::route errorPage webapp::errorPage shutdown webapp::shutdown \
            idleMs [expr {round([dict get $options -idle-timeout] * 1000)}] \
            cert [dict get $options -cert] key [dict get $options -key]]

    set line {}
    foreach scheme {http https} {
        set port [dict get $options -$scheme]
        if {$port ne ""} {
            lappend line $scheme [webserver::listen $scheme $port]
        }
    }
    puts $line
    flush stdout

    set seconds [dict get $options -stop-after]
    if {$seconds ne ""} {
        after [expr {round($seconds * 1000)}] {set webapp::stop "time is up"}
    }
    vwait webapp::stop
    webserver::stop
    if {$temporary} {
        file delete $db
    }
    puts stderr "webapp: stopped ($stop)"
}

webapp::main $argv
