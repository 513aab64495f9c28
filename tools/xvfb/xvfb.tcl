# A virtual X server for the GUI tests, the GUI demo and the GUI benchmark:
# starts Xvfb on a display nobody uses, and reads what its screen shows from
# the framebuffer file Xvfb keeps (XWD format), so that no screenshot tool
# is needed. Plain Tcl.

namespace eval xvfb {}

# Starts Xvfb with one screen of `width`x`height` at 24 bits, its framebuffer
# file in `dir`; Xvfb itself picks a free display (-displayfd) and names it
# once it accepts connections. Returns a handle for the other procs; the
# display is [xvfb::display $handle].
proc xvfb::start {dir {width 640} {height 480}} {
    file mkdir $dir
    set chan [open |[list Xvfb -displayfd 1 -screen 0 ${width}x${height}x24 \
        -fbdir $dir -nolisten tcp 2>@1] r]
    if {[gets $chan number] <= 0 || ![string is integer -strict $number]} {
        set said [string trim "$number [read $chan]"]
        catch {close $chan}
        error "Xvfb did not start: $said"
    }
    return [dict create chan $chan display :$number \
        framebuffer [file join $dir Xvfb_screen0]]
}

proc xvfb::display {handle} {
    dict get $handle display
}

# Ends the server start began.
proc xvfb::stop {handle} {
    set chan [dict get $handle chan]
    foreach pid [pid $chan] {
        catch {exec kill $pid}
    }
    catch {close $chan}
}

# The screen as it is now: a dict of width, height and rows, each row a
# list of #rrggbb colours (only the part x0,y0 .. x0+w-1,y0+h-1 when given).
proc xvfb::capture {handle {x0 0} {y0 0} {w {}} {h {}}} {
    set f [open [dict get $handle framebuffer] rb]
    try {
        set data [read $f]
    } finally {
        close $f
    }
    # The XWD header: 25 big-endian 32-bit fields, then the window name and
    # `ncolors` colour records of 12 bytes, then the pixels.
    binary scan $data Iu25 fields
    lassign $fields headerSize - format depth width height - byteOrder - - - \
        bitsPerPixel bytesPerLine - redMask greenMask blueMask - - ncolors
    if {$format != 2 || $bitsPerPixel != 32} {
        error "framebuffer is not a 32-bit ZPixmap (format $format,\
            $bitsPerPixel bits per pixel)"
    }
    if {$w eq ""} {set w [expr {$width - $x0}]}
    if {$h eq ""} {set h [expr {$height - $y0}]}
    if {$x0 < 0 || $y0 < 0 || $x0 + $w > $width || $y0 + $h > $height} {
        error "region $x0,$y0 ${w}x$h is outside the ${width}x$height screen"
    }
    set pixels [expr {$headerSize + 12 * $ncolors}]
    set pixelFormat [expr {$byteOrder == 0 ? "iu" : "Iu"}]
    set rows {}
    for {set y $y0} {$y < $y0 + $h} {incr y} {
        binary scan $data @[expr {$pixels + $y * $bytesPerLine + 4 * $x0}]$pixelFormat$w \
            values
        lappend rows [lmap v $values {
            format #%02x%02x%02x [Channel $v $redMask] [Channel $v $greenMask] \
                [Channel $v $blueMask]
        }]
    }
    dict create width $w height $h rows $rows
}

# The colour of one screen pixel, #rrggbb.
proc xvfb::pixel {handle x y} {
    lindex [dict get [capture $handle $x $y 1 1] rows] 0 0
}

# Writes the screen (or a part of it, as for capture) to a PNG file: 8-bit
# RGB, every row unfiltered, in one zlib stream.
proc xvfb::savePng {handle path args} {
    set screen [capture $handle {*}$args]
    set raw ""
    foreach row [dict get $screen rows] {
        append raw \0 [binary format H* [string map {# ""} [join $row ""]]]
    }
    set png \x89PNG\r\n\x1a\n
    append png [PngChunk IHDR [binary format IIccccc [dict get $screen width] \
        [dict get $screen height] 8 2 0 0 0]]
    append png [PngChunk IDAT [zlib compress $raw 9]]
    append png [PngChunk IEND ""]
    set f [open $path wb]
    try {
        puts -nonewline $f $png
    } finally {
        close $f
    }
}

# One PNG chunk: length, type, data, CRC of type and data.
proc xvfb::PngChunk {type data} {
    binary format Ia4a*I [string length $data] $type $data \
        [zlib crc32 $type$data]
}

# One 8-bit channel of a pixel value, given its mask.
proc xvfb::Channel {value mask} {
    set shift 0
    while {$mask && !($mask & 1)} {
        set mask [expr {$mask >> 1}]
        incr shift
    }
    expr {(($value >> $shift) & $mask) * 255 / ($mask ? $mask : 1)}
}
