# The web application's answers, sourced by each worker thread after the
# server (http.tcl), which calls webapp::route for every request read:
# pages from the templates in pages/ and the database, files from static/,
# the guestbook, and /quit.
#
# A path is taken apart into names that can only be plain file names below
# static/; values reach SQL as bound variables only and HTML escaped only.
package require tdbc::sqlite3

namespace eval webapp {
    variable root             ;# the application's folder
    variable config           ;# dict from the main thread: db quitToken main worker
    variable db               ;# this thread's connection to the database
    variable statements       ;# dict: name -> prepared statement
    variable templates        ;# dict: page name -> template text
    variable types {
        .html {text/html; charset=utf-8} .css {text/css; charset=utf-8}
        .txt {text/plain; charset=utf-8} .svg image/svg+xml .png image/png
        .js {text/javascript; charset=utf-8}
    }
}

# The response to one request: {status fields body}, the body in bytes.
proc webapp::route {sock request} {
    set method [dict get $request method]
    set path [lindex [split [dict get $request target] ?] 0]
    if {[catch {webserver::pathNames $path} names]} {
        return [errorPage 400 "That path is refused."]
    }
    set first [lindex $names 0]
    set count [llength $names]
    if {$first eq ""} {
        webserver::allow $method {GET HEAD}
        return [homePage $request]
    } elseif {$first eq "guestbook" && $count == 1} {
        webserver::allow $method {GET HEAD POST}
        if {$method eq "POST"} {
            return [sign $request]
        }
        return [guestbookPage $request]
    } elseif {$first eq "static" && $count > 1} {
        webserver::allow $method {GET HEAD}
        return [staticFile [lrange $names 1 end]]
    } elseif {$first eq "quit" && $count == 1 && [hasQuit] && $method eq "POST"} {
        return [quit $sock $request]
    }
    return [errorPage 404 "There is nothing at [html $path]."]
}

proc webapp::init {rootDir configDict} {
    variable root $rootDir
    variable config $configDict
    variable db
    variable statements
    variable templates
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
    variable db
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

proc webapp::hasQuit {} {
    variable config
    expr {[dict get $config quitToken] ne ""}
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
    page $status "$status [webserver::reason $status]" error [list @MESSAGE@ [html $message]]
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
    if {[catch {webserver::formFields [dict get $request body]} fields]} {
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
    if {[catch {webserver::formFields [dict get $request body]} fields]} {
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
