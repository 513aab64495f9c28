# The checks of a release runtime in a root with no Tcl (make test-release,
# scripts/release-test.sh), run by the runtime under test:
#   RUNTIME release-checks.tcl DIR WORK LAUNCHER ?deb?
# DIR holds the runtimes (packshell, packshell-bare, and packshell-tk with
# its bare one on x86-64), libtextnative.so built for their processor and
# xvfb.tcl; WORK is a writable folder. LAUNCHER is put before every program
# of the runtimes' processor that is started (qemu-aarch64-static -L ROOT
# for aarch64, empty natively). With "deb", DIR is the installed package's
# /usr/bin and only what a user of the package does first is checked.
# Prints one line a check and exits 1 when any failed.
lassign $argv dir work launcher mode
set failed 0
set checked 0

proc check {name body} {
    incr ::checked
    if {[catch {uplevel 1 $body} message]} {
        puts "FAIL $name: $message"
        incr ::failed
    } else {
        puts "ok   $name"
    }
}

# A program of the runtimes' processor, with its output.
proc run {args} {
    exec {*}$::launcher {*}$args
}

proc expect {got want} {
    if {$got ne $want} {
        error "got \"$got\", expected \"$want\""
    }
}

proc writeFile {path text} {
    file mkdir [file dirname $path]
    set f [open $path w]
    puts -nonewline $f $text
    close $f
}

# The application every runtime wraps: members read by two threads at once,
# a compiled extension loaded from the archive, a shell script run by exec
# through crapvfs::nativepath.
set app $work/app
set data [string repeat "packshell release check, a member read by threads\n" 4000]
writeFile $app/data/a.txt $data
writeFile $app/data/b.txt [string toupper $data]
writeFile $app/bin/hello.sh "#!/bin/sh\necho \"hello from sh \$1\"\n"
writeFile $app/main.tcl {
    package require Thread
    set results {}
    foreach name {a b} {
        set worker [thread::create]
        thread::send -async $worker [list apply {{name} {
            set sizes {}
            for {set i 0} {$i < 20} {incr i} {
                set f [open /packshellvfs/data/$name.txt rb]
                lappend sizes [string length [read $f]]
                close $f
            }
            lsort -unique $sizes
        }} $name] ::result($name)
    }
    vwait ::result(a)
    if {![info exists ::result(b)]} {vwait ::result(b)}
    puts "threads $::result(a) $::result(b)"
    package require textnative
    puts "words [textnative::words {Hello, Wrapped World}]"
    puts [exec [crapvfs::nativepath /packshellvfs/bin/hello.sh] there]
}
file mkdir $app/lib/textnative
if {$mode ne "deb"} {
    file copy -force $dir/libtextnative.so $app/lib/textnative/
    writeFile $app/lib/textnative/pkgIndex.tcl \
        "package ifneeded textnative 1.0 \[list load \[file join \$dir libtextnative.so\]\]\n"
}
set size [string length $data]
set appOutput "threads $size $size\nwords hello wrapped world\nhello from sh there"

set runtimes {packshell}
if {[file exists $dir/packshell-tk]} {
    lappend runtimes packshell-tk
}

if {$mode eq "deb"} {
    # The package's own runtimes, and the aarch64 one found by --target.
    file delete -force $app/lib
    set appOutput "threads $size $size\nhello from sh there"
    writeFile $app/main.tcl {
        package require Thread
        set worker [thread::create]
        set f [open /packshellvfs/data/a.txt rb]
        puts "threads [string length [read $f]] [thread::send $worker {
            set f [open /packshellvfs/data/a.txt rb]; string length [read $f]}]"
        close $f
        puts [exec [crapvfs::nativepath /packshellvfs/bin/hello.sh] there]
    }
    check deb.wrap {
        run $dir/packshell --wrap $app -o $work/app-deb
        expect [run $work/app-deb] $appOutput
    }
    check deb.target-aarch64 {
        run $dir/packshell --wrap $app --target aarch64 -o $work/app-deb-arm
        set f [open $work/app-deb-arm rb]
        binary scan [read $f 20] x18su machine
        close $f
        expect $machine 183
    }
    puts "deb: $checked checks, $failed failed"
    exit [expr {$failed > 0}]
}

foreach runtime $runtimes {
    set exe $dir/$runtime
    set bare $dir/$runtime-bare
    check $runtime.script {
        writeFile $work/hello.tcl {puts "hello [info patchlevel] [package require Thread]"}
        set said [run $exe $work/hello.tcl]
        if {![string match "hello 8.6.13 2.*" $said]} {
            error "said \"$said\""
        }
    }
    check $runtime.shell-pipe {
        expect [run $exe << "puts \[expr {6 * 7}\]\nputs \$tcl_interactive\n"] "42\n0"
    }
    foreach method {zlib lzma} {
        # zlib is deflate
        check $runtime.wrap-$method {
            file delete $work/app-$method
            run $exe --wrap $app -o $work/app-$method --compress $method
            expect [run $work/app-$method] $appOutput
        }
    }
    check $runtime.wrap-bare {
        run $exe --wrap $app -o $work/app-bare --runtime $bare
        expect [run $work/app-bare] $appOutput
    }
}

if {"packshell-tk" in $runtimes} {
    # A window drawn by packshell-tk under Xvfb, read back from the screen.
    check packshell-tk.window {
        source $dir/xvfb.tcl
        set x [xvfb::start $work/xvfb 320 240]
        try {
            writeFile $work/draw.tcl {
                package require Tk
                wm overrideredirect . 1
                wm geometry . 200x150+10+10
                canvas .c -width 200 -height 150 -background #ff0000 -highlightthickness 0
                .c create rectangle 50 50 150 100 -fill #0000ff -outline {}
                pack .c
                update
                update
                puts "mapped [winfo ismapped .c]"
                flush stdout
                gets stdin
                exit
            }
            set env(DISPLAY) [xvfb::display $x]
            set chan [open |[list {*}$launcher $dir/packshell-tk $work/draw.tcl 2>@1] r+]
            expect [gets $chan] "mapped 1"
            after 300
            set screen [xvfb::capture $x 0 0 320 240]
            set rows [dict get $screen rows]
            expect [lindex $rows 20 20] #ff0000
            expect [lindex $rows 85 110] #0000ff
            puts $chan ""
            close $chan
        } finally {
            # A minbase root has no kill program (procps): the shell's
            foreach pid [pid [dict get $x chan]] {
                catch {exec sh -c "kill $pid"}
            }
            xvfb::stop $x
        }
    }
}
puts "[file tail [info nameofexecutable]]: $checked checks, $failed failed"
exit [expr {$failed > 0}]
