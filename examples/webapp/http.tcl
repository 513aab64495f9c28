# A small HTTP/1.1 server for an application answered by a pool of Thread
# workers, sourced by the main thread and by each worker. It knows nothing
# of the application: the main thread hands it a route command, an error
# page command and the files that define them, and each worker calls them.
#
# Everything a client sends is bounded and checked before use: the request
# line and each header line, the number of headers, the body, the time a
# request may take, the time a connection may wait for its next request;
# one request is answered per turn of the event loop, so that a client
# sending requests back to back keeps no other waiting; a client that does
# not read its answers is read no more until they have left, so that they
# cannot pile up; the connections open at once are capped below the
# descriptors the process may hold.
#
# Its parts, in order: the main thread's (workers, listeners, the cap), a
# worker's connections, the phases of reading a request, answering it, and
# helpers for routes (methods, paths, forms).
#
# The namespace is not ::http (Tcl's own client package) nor ::httpd
# (tcllib's server): an application may load either beside it.
namespace eval webserver {
    variable file [file normalize [info script]] ;# sourced again by each worker

    # The main thread's.
    variable workers {}       ;# the workers' thread ids
    variable next 0           ;# index in workers of the one the next connection goes to
    variable listeners {}     ;# the listening sockets
    variable open 0           ;# connections accepted and not yet closed by their worker
    variable maxConnections   ;# how many may be open at once

    # A worker's.
    variable settings         ;# dict: route errorPage shutdown idleMs cert key main
    variable conn             ;# array: socket -> dict of the request being read
    array set conn {}

    variable maxLine 4096     ;# bytes of the request line, or of one header line
    variable maxHeaders 64    ;# header lines in one request
    variable maxBody 16384    ;# bytes of a request body
    variable requestMs 10000  ;# time for a whole request, from its first byte to its answer

    variable reasons {
        200 OK 303 {See Other} 400 {Bad Request} 404 {Not Found}
        405 {Method Not Allowed} 408 {Request Timeout} 413 {Content Too Large}
        414 {URI Too Long} 431 {Request Header Fields Too Large}
        500 {Internal Server Error} 501 {Not Implemented}
    }
}

# ---- The main thread ------------------------------------------------------

# How many connections may be open at once: `wanted` (all there is room for
# when empty), never more than the descriptors leave room for; an error when
# they leave none. Past them accept would fail, and Tcl drops the failure
# and tries again at once, for ever, while the connections waiting go
# unanswered; below them, one too many is accepted and closed at once. The
# descriptors are the soft limit, and never more than the 1024 that Tcl's
# notifier can watch (tclsh8.6 aborts past them). Kept free: standard
# channels, listeners, each worker's database and the file it is reading,
# the notifier's pipes, the libraries being loaded.
proc webserver::connectionLimit {wanted workers} {
    set descriptors 1024
    if {![catch {open /proc/self/limits r} chan]} {
        if {[regexp -line {^Max open files +(\d+)} [read $chan] -> soft] && $soft < 1024} {
            set descriptors $soft
        }
        close $chan
    }
    set room [expr {$descriptors - 32 - 4 * $workers}]
    if {$room < 1} {
        error "a descriptor limit of $descriptors leaves no room for connections"
    }
    expr {$wanted eq "" || $wanted > $room ? $room : $wanted}
}

# Starts `count` workers and admits at most `max` connections at once.
# Each worker is a thread that loads the same packages from the same places
# as this one (the archive's, or the host's when run by tclsh), sources this
# file and then `files`, and calls `init` with `config`, to which are added
# `main` (this thread's id) and `worker` (its number from 1). `server` is a
# dict: route, a command called with a socket and the request read (a dict:
# scheme method target minor headers body) that returns the response
# {status fields body}, the body in bytes; errorPage, a command called with
# a status and a message that returns the response of a refusal; shutdown, a
# command called when the worker stops; idleMs, how long a connection may
# wait for its next request; cert and key, the files of the HTTPS port's
# TLS (both "" without one).
proc webserver::start {count max files init config server} {
    variable file
    variable workers
    variable maxConnections $max
    set setup {{autoPath tmPaths file files init config server} {
        set ::auto_path $autoPath
        foreach path [lreverse $tmPaths] {
            catch {::tcl::tm::path add $path}
        }
        source $file
        webserver::configure $server [dict get $config main]
        foreach path $files {
            source $path
        }
        {*}$init $config
    }}
    dict set config main [thread::id]
    for {set i 1} {$i <= $count} {incr i} {
        set tid [thread::create {thread::wait}]
        dict set config worker $i
        # Synchronous, so that a worker that cannot start stops the program
        # with its error.
        thread::send $tid [list apply $setup $::auto_path [::tcl::tm::path list] \
            $file $files $init $config $server]
        lappend workers $tid
    }
}

# Listens on 127.0.0.1 `port` (0 for a free one) for connections of
# `scheme` (http or https); returns the port.
proc webserver::listen {scheme port} {
    variable listeners
    set listener [socket -server [list webserver::accept $scheme] -myaddr 127.0.0.1 $port]
    lappend listeners $listener
    lindex [fconfigure $listener -sockname] 2
}

# Closes the listeners, then each worker's connections, and ends the workers,
# waiting for each to be gone: a worker still tearing its interpreter down
# while the process exits races the exit's own clean-up (a double free in a
# worker thread, seen once at exit under AddressSanitizer).
proc webserver::stop {} {
    variable listeners
    variable workers
    foreach listener $listeners {
        close $listener
    }
    foreach tid $workers {
        thread::send $tid webserver::shutdown
        thread::release -wait $tid
    }
}

# A new connection goes to the next worker in turn, with the scheme its
# port serves; the worker does the TLS handshake itself. The socket is
# handed over once its accept callback has returned: until then Tcl holds it
# too, and a held channel cannot move to another thread. One past the limit
# is closed at once.
proc webserver::accept {scheme sock address port} {
    variable open
    variable maxConnections
    if {$open >= $maxConnections} {
        close $sock
        return
    }
    incr open
    after idle [list webserver::handOver $scheme $sock]
}

# Sent by a worker for each connection it has closed.
proc webserver::closed {} {
    variable open
    incr open -1
}

proc webserver::handOver {scheme sock} {
    variable workers
    variable next
    set tid [lindex $workers $next]
    set next [expr {($next + 1) % [llength $workers]}]
    thread::transfer $tid $sock
    thread::send -async $tid [list webserver::serve $sock $scheme]
}

# ---- A worker's connections -----------------------------------------------

# The worker's part of `server` (see start), and the main thread's id.
proc webserver::configure {server main} {
    variable settings [dict replace $server main $main]
    if {[dict get $settings cert] ne ""} {
        package require tls
    }
}

proc webserver::shutdown {} {
    variable conn
    variable settings
    foreach sock [array names conn] {
        closeConnection $sock
    }
    {*}[dict get $settings shutdown]
}

# A connection handed over by the main thread.
proc webserver::serve {sock scheme} {
    variable conn
    variable settings
    set conn($sock) [dict create scheme $scheme]
    if {$scheme eq "https"} {
        if {[catch {tls::import $sock -server 1 -certfile [dict get $settings cert] \
                -keyfile [dict get $settings key] -request 0}]} {
            closeConnection $sock
            return
        }
    }
    newRequest $sock
}

# Readies the connection for its next request: bytes in, one for one, lines
# ending in LF (a CR before it is dropped by the reader, a CR elsewhere is no
# line end); reads it; and starts the clock of its wait for that request.
proc webserver::newRequest {sock} {
    variable conn
    variable settings
    fconfigure $sock -blocking 0 -translation {lf binary} -encoding iso8859-1
    dict set conn($sock) phase requestLine
    dict set conn($sock) headers {}
    dict set conn($sock) headerCount 0
    dict set conn($sock) body ""
    setTimer $sock [dict get $settings idleMs] webserver::idle
    fileevent $sock readable [list webserver::readable $sock]
}

# Runs `command` with the socket after `ms`, in place of the connection's
# timer before.
proc webserver::setTimer {sock ms command} {
    variable conn
    stopTimer $sock
    dict set conn($sock) timer [after $ms [list {*}$command $sock]]
    dict set conn($sock) timerCommand $command
}

proc webserver::stopTimer {sock} {
    variable conn
    if {[dict exists $conn($sock) timer]} {
        after cancel [dict get $conn($sock) timer]
        dict unset conn($sock) timer
    }
    dict set conn($sock) timerCommand ""
}

# Closes the connection, and tells the main thread, which counts them.
proc webserver::closeConnection {sock} {
    variable conn
    variable settings
    if {[info exists conn($sock)]} {
        stopTimer $sock
        unset conn($sock)
        thread::send -async [dict get $settings main] webserver::closed
    }
    catch {close $sock}
}

# Nothing came for the idle time: closed without a word, as the client may
# be sending its next request just now, and would take a 408 for its answer.
proc webserver::idle {sock} {
    closeConnection $sock
}

proc webserver::timedOut {sock} {
    fail $sock 408 "The request took too long."
}

proc webserver::readable {sock} {
    variable conn
    variable requestMs
    # The first bytes of a request (or of a TLS handshake) start its clock.
    if {[dict get $conn($sock) timerCommand] eq "webserver::idle"} {
        setTimer $sock $requestMs webserver::timedOut
    }
    if {[catch {step $sock} message]} {
        # A client that went away mid-handshake or mid-request.
        closeConnection $sock
    }
}

# ---- Reading a request ----------------------------------------------------

# Reads what has arrived, up to the end of one request, and answers it.
# Each phase (requestLine, headerLine, requestBody, the connection's phase
# naming the one it is in) reads its part and says whether to go on in
# this turn: not once the request is answered or refused, the connection
# closed, or what has arrived used up. Requests sent back to back are
# answered one per turn of the event loop (Tcl calls again for the bytes
# already read), so that other connections of this worker take turns with
# them.
proc webserver::step {sock} {
    variable conn
    while {[info exists conn($sock)] && [[dict get $conn($sock) phase] $sock]} {}
}

# Reads one line of the request's head into `lineVar`, a CR before its LF
# dropped; 0 when there is none: not all of it has arrived, or the
# connection has ended (it is closed), or the line is longer than maxLine
# (refused with `tooLong`).
proc webserver::readLine {sock tooLong lineVar} {
    variable maxLine
    upvar 1 $lineVar line
    set n [gets $sock line]
    if {$n < 0} {
        if {[eof $sock]} {
            closeConnection $sock
        } elseif {[chan pending input $sock] > $maxLine} {
            fail $sock $tooLong "A line is too long."
        }
        return 0
    }
    if {$n > $maxLine} {
        fail $sock $tooLong "A line is too long."
        return 0
    }
    if {[string index $line end] eq "\r"} {
        set line [string range $line 0 end-1]
    }
    return 1
}

proc webserver::requestLine {sock} {
    variable conn
    if {![readLine $sock 414 line]} {
        return 0
    }
    if {$line eq ""} {
        # Blank lines before a request are allowed.
        return 1
    }
    if {![regexp {^([A-Z]+) (/[^ ]*) HTTP/1\.([01])$} $line -> method target minor]} {
        fail $sock 400 "That is not an HTTP/1.x request line."
        return 0
    }
    dict set conn($sock) method $method
    dict set conn($sock) target $target
    dict set conn($sock) minor $minor
    dict set conn($sock) phase headerLine
    return 1
}

proc webserver::headerLine {sock} {
    variable conn
    variable maxHeaders
    if {![readLine $sock 431 line]} {
        return 0
    }
    if {$line eq ""} {
        return [endOfHead $sock]
    }
    dict incr conn($sock) headerCount
    if {[dict get $conn($sock) headerCount] > $maxHeaders} {
        fail $sock 431 "Too many header lines."
        return 0
    }
    if {![regexp {^([!#$%&'*+.^_`|~0-9A-Za-z-]+):[ \t]*(.*?)[ \t]*$} $line -> name value]} {
        fail $sock 400 "A header line is malformed."
        return 0
    }
    set name [string tolower $name]
    # Two lengths would let two readers of this stream see two different
    # requests.
    if {$name eq "content-length" && [dict exists $conn($sock) headers $name]} {
        fail $sock 400 "Content-Length is given twice."
        return 0
    }
    dict set conn($sock) headers $name $value
    return 1
}

# The headers are read: the request is answered now, or once its body has
# come.
proc webserver::endOfHead {sock} {
    variable conn
    variable maxBody
    set headers [dict get $conn($sock) headers]
    if {[dict exists $headers transfer-encoding]} {
        fail $sock 501 "Chunked request bodies are not accepted."
        return 0
    }
    set length 0
    if {[dict exists $headers content-length]} {
        set length [dict get $headers content-length]
        if {![regexp {^[0-9]{1,9}$} $length]} {
            fail $sock 400 "Content-Length is not a number."
            return 0
        }
        set length [scan $length %d]
        if {$length > $maxBody} {
            fail $sock 413 "The request body is too large."
            return 0
        }
    }
    dict set conn($sock) length $length
    if {$length == 0} {
        answer $sock
        return 0
    }
    fconfigure $sock -translation binary
    dict set conn($sock) phase requestBody
    return 1
}

proc webserver::requestBody {sock} {
    variable conn
    set wanted [expr {[dict get $conn($sock) length] \
        - [string length [dict get $conn($sock) body]]}]
    set data [read $sock $wanted]
    dict append conn($sock) body $data
    if {[string length $data] < $wanted} {
        if {[eof $sock]} {
            closeConnection $sock
        }
        return 0
    }
    answer $sock
    return 0
}

# ---- Answering ------------------------------------------------------------

# Answers the request just read, then, once the answer has left, keeps the
# connection for the next one or closes it.
proc webserver::answer {sock} {
    variable conn
    variable settings
    set c $conn($sock)
    set headers [dict get $c headers]
    set connection [string tolower [expr {[dict exists $headers connection]
        ? [dict get $headers connection] : ""}]]
    set keepAlive [expr {[dict get $c minor] == 1
        ? $connection ne "close" : $connection eq "keep-alive"}]
    if {[catch {{*}[dict get $settings route] $sock $c} response]} {
        set response [{*}[dict get $settings errorPage] 500 "Something went wrong on our side."]
        set keepAlive 0
    }
    lassign $response status fields body
    respond $sock $status $fields $body $keepAlive [expr {[dict get $c method] eq "HEAD"}]
    afterAnswer $sock $keepAlive
}

# Once the answer written has left, readies the connection for its next
# request (`keepAlive`) or closes it. Until then the client is not reading:
# nothing more is read from it (nor answered, nor queued), however long that
# takes. Closing it sooner would not free its descriptor: Tcl 8.6 keeps a
# closed socket until its queued output is written, and the main thread,
# counting it gone, could let in more connections than there are
# descriptors. It goes when the client reads, or leaves (the write then
# fails and the queue is dropped).
proc webserver::afterAnswer {sock keepAlive} {
    if {[chan pending output $sock] > 0} {
        stopTimer $sock
        fileevent $sock readable {}
        fileevent $sock writable [list webserver::sent $sock $keepAlive]
        return
    }
    sent $sock $keepAlive
}

# The answer has left: Tcl calls a writable handler only once its queued
# output is written.
proc webserver::sent {sock keepAlive} {
    if {[chan pending output $sock] > 0} {
        return
    }
    fileevent $sock writable {}
    if {$keepAlive} {
        newRequest $sock
    } else {
        closeConnection $sock
    }
}

# Writes a whole response; a non-blocking socket sends it in the background.
proc webserver::respond {sock status fields body keepAlive headOnly} {
    set out "HTTP/1.1 $status [reason $status]\r\n"
    dict set fields Content-Length [string length $body]
    dict set fields Connection [expr {$keepAlive ? "keep-alive" : "close"}]
    dict set fields X-Content-Type-Options nosniff
    dict for {name value} $fields {
        append out "$name: $value\r\n"
    }
    append out "\r\n"
    if {!$headOnly} {
        append out $body
    }
    puts -nonewline $sock $out
    flush $sock
}

# Refuses the request and closes the connection: what follows on it cannot
# be trusted to start a request. What the client is still sending is read
# and dropped for a moment first: closing a socket with unread input resets
# the connection, and the client could lose the answer.
proc webserver::fail {sock status message} {
    variable settings
    if {[catch {
        lassign [{*}[dict get $settings errorPage] $status $message] status fields body
        respond $sock $status $fields $body 0 0
    }]} {
        closeConnection $sock
        return
    }
    setTimer $sock 500 webserver::drained
    fconfigure $sock -translation binary
    fileevent $sock readable [list webserver::drain $sock]
}

# The refused connection closes, once its answer has left.
proc webserver::drained {sock} {
    afterAnswer $sock 0
}

# Drops input, at most 1 MiB of it, until the client closes or the time is up.
proc webserver::drain {sock} {
    variable conn
    if {[catch {read $sock 65536} data]} {
        closeConnection $sock
        return
    }
    dict incr conn($sock) drained [string length $data]
    if {[eof $sock] || [dict get $conn($sock) drained] > 1048576} {
        drained $sock
    }
}

# ---- For routes -----------------------------------------------------------

# The reason phrase of a status this server answers with.
proc webserver::reason {status} {
    variable reasons
    dict get $reasons $status
}

# Makes the caller return 405 unless the method is one of those allowed.
proc webserver::allow {method allowed} {
    if {$method ni $allowed} {
        return -code return [list 405 [dict create Allow [join $allowed ", "] \
            Content-Type "text/plain; charset=utf-8"] "Method not allowed.\n"]
    }
}

# The names of a path's parts, percent-decoded; an error when any part
# could lead out of the folder it names or is not a plain file name: empty
# parts (//, an absolute path inside), "." and "..", names beginning with a
# dot, NUL, slashes or backslashes however encoded, malformed escapes. "/" has
# the one name "".
proc webserver::pathNames {path} {
    if {$path eq "/"} {
        return [list ""]
    }
    set names {}
    foreach part [lrange [split $path /] 1 end] {
        set name [percentDecode $part]
        if {$name eq "" || ![regexp {^[A-Za-z0-9_-][A-Za-z0-9._-]*$} $name]} {
            error "refused"
        }
        lappend names $name
    }
    return $names
}

# %XX escapes as the bytes they stand for; a malformed escape gives "".
proc webserver::percentDecode {text} {
    if {[regexp {%(?![0-9A-Fa-f]{2})} $text]} {
        return ""
    }
    set out ""
    foreach {- before hex} [regexp -all -inline {([^%]*)(?:%([0-9A-Fa-f]{2}))?} $text] {
        append out $before
        if {$hex ne ""} {
            append out [format %c [scan $hex %x]]
        }
    }
    return $out
}

# A form's fields (application/x-www-form-urlencoded, UTF-8) as a dict, or
# raises an error for a malformed one.
proc webserver::formFields {body} {
    set fields {}
    foreach pair [split $body &] {
        if {$pair eq ""} continue
        set at [string first = $pair]
        if {$at < 0} {
            set name $pair
            set value ""
        } else {
            set name [string range $pair 0 $at-1]
            set value [string range $pair $at+1 end]
        }
        set name [string map {+ " "} $name]
        set value [string map {+ " "} $value]
        foreach part {name value} {
            if {[regexp {%(?![0-9A-Fa-f]{2})} [set $part]]} {
                error "malformed escape"
            }
            set $part [encoding convertfrom utf-8 [percentDecode [set $part]]]
        }
        dict set fields $name $value
    }
    return $fields
}
