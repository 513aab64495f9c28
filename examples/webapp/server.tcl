# The web application's HTTP side, sourced by each worker thread: reads the
# requests of the connections the main thread hands over (HTTP/1.1 with
# keep-alive, TLS where the port is the HTTPS one), answers pages from the
# templates in pages/ and the database, and files from static/.
#
# Everything a client sends is bounded and checked before use: the request
# line and each header line, the number of headers, the body, the time a
# request may take, the time a connection may wait for its next request;
# one request is answered per turn of the event loop, so that a client
# sending requests back to back keeps no other waiting; a client that does
# not read its answers is read no more until they have left, so that they
# cannot pile up; a path is taken apart into names that can only be plain
# file names below static/; values reach SQL as bound variables only and
# HTML escaped only.
package require tdbc::sqlite3

namespace eval webapp {
    variable root             ;# the application's folder
    variable config           ;# dict from the main thread: db quitToken cert key idleMs main worker
    variable db               ;# this thread's connection to the database
    variable statements       ;# dict: name -> prepared statement
    variable templates        ;# dict: page name -> template text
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
    variable types {
        .html {text/html; charset=utf-8} .css {text/css; charset=utf-8}
        .txt {text/plain; charset=utf-8} .svg image/svg+xml .png image/png
        .js {text/javascript; charset=utf-8}
    }
}

proc webapp::init {rootDir configDict} {
    variable root $rootDir
    variable config $configDict
    variable db
    variable statements
    variable templates
    if {[dict get $config cert] ne ""} {
        package require tls
    }
    set db [tdbc::sqlite3::connection new [dict get $config db]]
    # Workers write to one file: a writer waits for another instead of failing.
    $db configure -timeout 5000
    set statements [dict create \
        visit [$db prepare {
            INSERT INTO visits (page, count) VALUES (:page, 1)
            ON CONFLICT (page) DO UPDATE SET count = count + 1
            RETURNING count
        }] \
        sign [$db prepare {
            INSERT INTO guestbook (name, message, posted)
            VALUES (:name, :message, :posted)
        }] \
        entries [$db prepare {
            SELECT name, message, posted FROM guestbook ORDER BY id DESC LIMIT 20
        }]]
    set templates {}
    foreach file [glob -directory [file join $root pages] *.html] {
        dict set templates [file rootname [file tail $file]] [readFile $file]
    }
}

proc webapp::shutdown {} {
    variable conn
    variable db
    foreach sock [array names conn] {
        closeConnection $sock
    }
    $db close
}

proc webapp::readFile {path} {
    set f [open $path rb]
    try {
        return [read $f]
    } finally {
        close $f
    }
}

# ---- Connections ----------------------------------------------------------

# A connection handed over by the main thread.
proc webapp::serve {sock scheme} {
    variable conn
    variable config
    set conn($sock) [dict create scheme $scheme]
    if {$scheme eq "https"} {
        if {[catch {tls::import $sock -server 1 -certfile [dict get $config cert] \
                -keyfile [dict get $config key] -request 0}]} {
            closeConnection $sock
            return
        }
    }
    newRequest $sock
}

# Readies the connection for its next request: bytes in, one for one, lines
# ending in LF (a CR before it is dropped by the reader, a CR elsewhere is no
# line end); reads it; and starts the clock of its wait for that request.
proc webapp::newRequest {sock} {
    variable conn
    variable config
    fconfigure $sock -blocking 0 -translation {lf binary} -encoding iso8859-1
    dict set conn($sock) phase line
    dict set conn($sock) headers {}
    dict set conn($sock) headerCount 0
    dict set conn($sock) body ""
    setTimer $sock [dict get $config idleMs] webapp::idle
    fileevent $sock readable [list webapp::readable $sock]
}

# Runs `command` with the socket after `ms`, in place of the connection's
# timer before.
proc webapp::setTimer {sock ms command} {
    variable conn
    stopTimer $sock
    dict set conn($sock) timer [after $ms [list {*}$command $sock]]
    dict set conn($sock) timerCommand $command
}

proc webapp::stopTimer {sock} {
    variable conn
    if {[dict exists $conn($sock) timer]} {
        after cancel [dict get $conn($sock) timer]
        dict unset conn($sock) timer
    }
    dict set conn($sock) timerCommand ""
}

# Closes the connection, and tells the main thread, which counts them.
proc webapp::closeConnection {sock} {
    variable conn
    variable config
    if {[info exists conn($sock)]} {
        stopTimer $sock
        unset conn($sock)
        thread::send -async [dict get $config main] webapp::closed
    }
    catch {close $sock}
}

# Nothing came for the idle time: closed without a word, as the client may
# be sending its next request just now, and would take a 408 for its answer.
proc webapp::idle {sock} {
    closeConnection $sock
}

proc webapp::timedOut {sock} {
    fail $sock 408 "The request took too long."
}

proc webapp::readable {sock} {
    variable conn
    variable requestMs
    # The first bytes of a request (or of a TLS handshake) start its clock.
    if {[dict get $conn($sock) timerCommand] eq "webapp::idle"} {
        setTimer $sock $requestMs webapp::timedOut
    }
    if {[catch {step $sock} message]} {
        # A client that went away mid-handshake or mid-request.
        closeConnection $sock
    }
}

# Reads what has arrived, up to the end of one request, and answers it.
# Requests sent back to back are answered one per turn of the event loop
# (Tcl calls again for the bytes already read), so that other connections
# of this worker take turns with them.
proc webapp::step {sock} {
    variable conn
    variable maxLine
    variable maxHeaders
    variable maxBody
    while {[info exists conn($sock)]} {
        set phase [dict get $conn($sock) phase]
        if {$phase eq "body"} {
            set wanted [expr {[dict get $conn($sock) length] \
                - [string length [dict get $conn($sock) body]]}]
            set data [read $sock $wanted]
            dict append conn($sock) body $data
            if {[string length $data] < $wanted} {
                if {[eof $sock]} {
                    closeConnection $sock
                }
                return
            }
            answer $sock
            return
        }
        set n [gets $sock line]
        if {$n < 0} {
            if {[eof $sock]} {
                closeConnection $sock
            } elseif {[chan pending input $sock] > $maxLine} {
                fail $sock [expr {$phase eq "line" ? 414 : 431}] "A line is too long."
            }
            return
        }
        if {$n > $maxLine} {
            fail $sock [expr {$phase eq "line" ? 414 : 431}] "A line is too long."
            return
        }
        if {[string index $line end] eq "\r"} {
            set line [string range $line 0 end-1]
        }
        if {$phase eq "line"} {
            if {$line eq ""} {
                # Blank lines before a request are allowed.
                continue
            }
            if {![regexp {^([A-Z]+) (/[^ ]*) HTTP/1\.([01])$} $line -> method target minor]} {
                fail $sock 400 "That is not an HTTP/1.x request line."
                return
            }
            dict set conn($sock) method $method
            dict set conn($sock) target $target
            dict set conn($sock) minor $minor
            dict set conn($sock) phase headers
            continue
        }
        if {$line ne ""} {
            dict incr conn($sock) headerCount
            if {[dict get $conn($sock) headerCount] > $maxHeaders} {
                fail $sock 431 "Too many header lines."
                return
            }
            if {![regexp {^([!#$%&'*+.^_`|~0-9A-Za-z-]+):[ \t]*(.*?)[ \t]*$} $line -> name value]} {
                fail $sock 400 "A header line is malformed."
                return
            }
            set name [string tolower $name]
            # Two lengths would let two readers of this stream see two
            # different requests.
            if {$name eq "content-length" && [dict exists $conn($sock) headers $name]} {
                fail $sock 400 "Content-Length is given twice."
                return
            }
            dict set conn($sock) headers $name $value
            continue
        }
        # The end of the headers.
        set headers [dict get $conn($sock) headers]
        if {[dict exists $headers transfer-encoding]} {
            fail $sock 501 "Chunked request bodies are not accepted."
            return
        }
        set length 0
        if {[dict exists $headers content-length]} {
            set length [dict get $headers content-length]
            if {![regexp {^[0-9]{1,9}$} $length]} {
                fail $sock 400 "Content-Length is not a number."
                return
            }
            set length [scan $length %d]
            if {$length > $maxBody} {
                fail $sock 413 "The request body is too large."
                return
            }
        }
        dict set conn($sock) length $length
        if {$length == 0} {
            answer $sock
            return
        }
        fconfigure $sock -translation binary
        dict set conn($sock) phase body
    }
}

# Answers the request just read, then, once the answer has left, keeps the
# connection for the next one or closes it.
proc webapp::answer {sock} {
    variable conn
    set c $conn($sock)
    set headers [dict get $c headers]
    set connection [string tolower [expr {[dict exists $headers connection]
        ? [dict get $headers connection] : ""}]]
    set keepAlive [expr {[dict get $c minor] == 1
        ? $connection ne "close" : $connection eq "keep-alive"}]
    if {[catch {route $sock $c} response]} {
        set response [errorPage 500 "Something went wrong on our side."]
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
proc webapp::afterAnswer {sock keepAlive} {
    if {[chan pending output $sock] > 0} {
        stopTimer $sock
        fileevent $sock readable {}
        fileevent $sock writable [list webapp::sent $sock $keepAlive]
        return
    }
    sent $sock $keepAlive
}

# The answer has left: Tcl calls a writable handler only once its queued
# output is written.
proc webapp::sent {sock keepAlive} {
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
proc webapp::respond {sock status fields body keepAlive headOnly} {
    variable reasons
    set out "HTTP/1.1 $status [dict get $reasons $status]\r\n"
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
proc webapp::fail {sock status message} {
    if {[catch {
        lassign [errorPage $status $message] status fields body
        respond $sock $status $fields $body 0 0
    }]} {
        closeConnection $sock
        return
    }
    setTimer $sock 500 webapp::drained
    fconfigure $sock -translation binary
    fileevent $sock readable [list webapp::drain $sock]
}

# The refused connection closes, once its answer has left.
proc webapp::drained {sock} {
    afterAnswer $sock 0
}

# Drops input, at most 1 MiB of it, until the client closes or the time is up.
proc webapp::drain {sock} {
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

# ---- Requests -------------------------------------------------------------

# The response to one request: {status fields body}, the body in bytes.
proc webapp::route {sock request} {
    set method [dict get $request method]
    set target [dict get $request target]
    set path [lindex [split $target ?] 0]
    if {[catch {pathNames $path} names]} {
        return [errorPage 400 "That path is refused."]
    }
    set first [lindex $names 0]
    set count [llength $names]
    if {$first eq ""} {
        allow $method {GET HEAD}
        return [homePage $request]
    } elseif {$first eq "guestbook" && $count == 1} {
        allow $method {GET HEAD POST}
        if {$method eq "POST"} {
            return [sign $request]
        }
        return [guestbookPage $request]
    } elseif {$first eq "static" && $count > 1} {
        allow $method {GET HEAD}
        return [staticFile [lrange $names 1 end]]
    } elseif {$first eq "quit" && $count == 1 && [hasQuit] && $method eq "POST"} {
        return [quit $sock $request]
    }
    return [errorPage 404 "There is nothing at [html $path]."]
}

proc webapp::hasQuit {} {
    variable config
    expr {[dict get $config quitToken] ne ""}
}

# Makes the caller return 405 unless the method is one of those allowed.
proc webapp::allow {method allowed} {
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
proc webapp::pathNames {path} {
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
proc webapp::percentDecode {text} {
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
proc webapp::formFields {body} {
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

proc webapp::html {text} {
    string map {& &amp; < &lt; > &gt; \" &quot; ' &#39;} $text
}

# A page: the layout around a template, each @NAME@ replaced by a value
# already made safe for HTML.
proc webapp::page {status title template values} {
    variable templates
    variable config
    set body [string map $values [dict get $templates $template]]
    set page [string map [list @TITLE@ [html $title] @BODY@ $body \
        @WORKER@ [dict get $config worker]] [dict get $templates layout]]
    list $status [dict create Content-Type "text/html; charset=utf-8" \
        Content-Security-Policy "default-src 'self'"] [encoding convertto utf-8 $page]
}

proc webapp::errorPage {status message} {
    variable reasons
    page $status "$status [dict get $reasons $status]" error [list @MESSAGE@ [html $message]]
}

proc webapp::homePage {request} {
    variable statements
    set count [lindex [[dict get $statements visit] allrows -as lists {page /}] 0 0]
    page 200 "packshell web application" index [list @VISITS@ $count \
        @SCHEME@ [string toupper [dict get $request scheme]]]
}

proc webapp::guestbookPage {request} {
    variable statements
    set entries ""
    foreach row [[dict get $statements entries] allrows -as lists] {
        lassign $row name message posted
        append entries "<li><strong>[html $name]</strong>\
            <time>[clock format $posted -format {%Y-%m-%d %H:%M} -gmt 1]</time>\
            <p>[html $message]</p></li>\n"
    }
    if {$entries eq ""} {
        set entries "<li>No one has signed yet.</li>"
    }
    page 200 "Guestbook" guestbook [list @ENTRIES@ $entries]
}

proc webapp::sign {request} {
    variable statements
    if {[catch {formFields [dict get $request body]} fields]} {
        return [errorPage 400 "The form is malformed."]
    }
    set name [string trim [expr {[dict exists $fields name] ? [dict get $fields name] : ""}]]
    set message [string trim [expr {[dict exists $fields message]
        ? [dict get $fields message] : ""}]]
    if {$name eq "" || $message eq ""} {
        return [errorPage 400 "Both a name and a message, please."]
    }
    if {[string length $name] > 60 || [string length $message] > 500} {
        return [errorPage 400 "At most 60 characters of name and 500 of message."]
    }
    set posted [clock seconds]
    [dict get $statements sign] allrows [dict create name $name message $message posted $posted]
    list 303 [dict create Location /guestbook Content-Type "text/plain; charset=utf-8"] \
        "Signed.\n"
}

proc webapp::staticFile {names} {
    variable root
    variable types
    # Every step a real folder, the last a real file: a link could lead out.
    set path [file join $root static]
    foreach name [lrange $names 0 end-1] {
        set path [file join $path $name]
        if {[catch {file type $path} type] || $type ne "directory"} {
            return [errorPage 404 "There is no such file."]
        }
    }
    set path [file join $path [lindex $names end]]
    if {[catch {file type $path} type] || $type ne "file"} {
        return [errorPage 404 "There is no such file."]
    }
    set extension [string tolower [file extension $path]]
    set type [expr {[dict exists $types $extension]
        ? [dict get $types $extension] : "application/octet-stream"}]
    list 200 [dict create Content-Type $type] [readFile $path]
}

# Stops the program: only from this machine, with the secret given at start.
proc webapp::quit {sock request} {
    variable config
    set peer ""
    catch {set peer [lindex [fconfigure $sock -peername] 0]}
    if {[catch {formFields [dict get $request body]} fields]} {
        set fields {}
    }
    set token [expr {[dict exists $fields token] ? [dict get $fields token] : ""}]
    if {$peer ne "127.0.0.1" || ![sameSecret $token [dict get $config quitToken]]} {
        return [errorPage 404 "There is nothing at /quit."]
    }
    thread::send -async [dict get $config main] [list set webapp::stop "asked to quit"]
    list 200 [dict create Content-Type "text/plain; charset=utf-8"] "Stopping.\n"
}

# Compares two strings in a time that does not tell where they differ.
proc webapp::sameSecret {given expected} {
    if {[string length $given] != [string length $expected]} {
        return 0
    }
    set difference 0
    foreach a [split $given ""] b [split $expected ""] {
        set difference [expr {$difference | ([scan $a %c] ^ [scan $b %c])}]
    }
    expr {$difference == 0}
}
