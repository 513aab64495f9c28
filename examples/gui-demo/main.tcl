# The GUI example: one window with a canvas drawing, ttk widgets in the clam
# theme, a PNG image read from the application's own archive and text in
# Greek and Cyrillic, all from one executable.
#
#   gui-demo ?--screenshot?
#
# With --screenshot it prints its window's place on the screen once it is
# drawn ("x y width height") and ends when its standard input does: the way
# `make demo-gui` photographs it under Xvfb.
package require Tk

set here [file dirname [info script]]
wm title . "packshell-tk"
ttk::style theme use clam
ttk::style configure TFrame -background #eef1f5
ttk::style configure TLabel -background #eef1f5

ttk::frame .f -padding 10
pack .f -fill both -expand 1

# The drawing: sky, sun, a house and a path.
canvas .f.c -width 380 -height 180 -background #bfe3ff -highlightthickness 0
.f.c create rectangle 0 130 400 180 -fill #5fae4a -outline {}
.f.c create oval 300 20 350 70 -fill #ffd23f -outline #f2a900 -width 3
.f.c create polygon 60 90 110 50 160 90 -fill #b8452e -outline #7a2b1c -width 2
.f.c create rectangle 70 90 150 140 -fill #f4e3c1 -outline #7a2b1c -width 2
.f.c create rectangle 100 110 120 140 -fill #6b4226 -outline {}
.f.c create polygon 110 180 118 140 102 140 90 180 -fill #d9c89e -outline {}
.f.c create line 180 150 360 150 -fill #3b7d2d -width 3 -dash {6 4}
.f.c create text 270 105 -text "canvas" -font {{DejaVu Sans} 12 bold} -fill #1f3b57

# An image member of the archive, through Tk's own PNG reader.
image create photo badge -file [file join $here images badge.png]
ttk::label .f.badge -image badge

# Text in scripts other than Latin, drawn with whatever fontconfig finds.
ttk::label .f.hello -justify left -font {{DejaVu Sans} 13} -text \
    "Καλημέρα κόσμε\nПривет, мир\nΓεια από ένα αρχείο"

ttk::progressbar .f.progress -length 200 -value 65
ttk::checkbutton .f.check -text "one file" -variable ::oneFile
set ::oneFile 1
ttk::button .f.quit -text "Close" -command {destroy .}

grid .f.c - -sticky nsew
grid .f.badge .f.hello -sticky w -pady 8
grid .f.progress .f.check -sticky w
grid .f.quit - -sticky e -pady {8 0}
grid configure .f.badge -padx {0 12}

if {[lindex $argv 0] eq "--screenshot"} {
    wm geometry . +0+0
    bind . <Map> {
        bind . <Map> {}
        # Drawn once every idle callback has run and the server caught up.
        after 300 {
            update idletasks
            puts "[winfo rootx .] [winfo rooty .] [winfo width .] [winfo height .]"
            flush stdout
            fileevent stdin readable {if {[eof stdin] || [gets stdin] ne ""} exit}
        }
    }
}
