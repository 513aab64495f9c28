# `load` of a 1 MiB extension from a deflated member: straight from a memory
# file, beside Tcl's own way (copy to a temporary file in /tmp, load, delete),
# forced through the runtime's test-only switch, in the same process. Each run
# loads and unloads, so that every load reaches the filesystem driver. Run by
# the runtime under test:
#     packshell load_bench.tcl
# Needs gcc and Tcl's stub library to build the extension.
source [file join [file dirname [info script]] .. common benchlib.tcl]

set payloadSize [expr {1 << 20}]
set runs 25
set mountPoint /load-bench

# Read-only data that compresses as a real extension does: machine code,
# the first `size` bytes of the runtime executable itself.
proc payload {size} {
    set f [open [info nameofexecutable] rb]
    set bytes [read $f $size]
    close $f
    return $bytes
}

# The extension: an init and an unload procedure, and the payload as
# read-only data beside them.
proc buildExtension {dir} {
    set f [open $dir/payload.bin wb]
    puts -nonewline $f [payload $::payloadSize]
    close $f
    set f [open $dir/bench.c w]
    puts $f [string map [list @PAYLOAD@ $dir/payload.bin] {
#include <tcl.h>
__asm__(".section .rodata\n.globl bench_payload\nbench_payload:\n"
        ".incbin \"@PAYLOAD@\"\n.previous");
int Bench_Init(Tcl_Interp *interp) {
  if (Tcl_InitStubs(interp, "8.6", 0) == NULL) return TCL_ERROR;
  return Tcl_PkgProvide(interp, "bench", "1.0");
}
int Bench_Unload(Tcl_Interp *interp, int flags) {
  (void)interp; (void)flags;
  return TCL_OK;
}
}]
    close $f
    exec gcc -shared -fPIC -O2 -DUSE_TCL_STUBS -I/usr/include/tcl8.6 \
        -o $dir/libbench.so $dir/bench.c /usr/lib/x86_64-linux-gnu/libtclstub8.6.a
    return $dir/libbench.so
}

proc buildArchive {dir library} {
    set f [open $library rb]
    set data [read $f]
    close $f
    set out [open $dir/load.crap wb]
    benchlib::addData $out libbench.so Z [string length $data] [zlib deflate $data 9]
    benchlib::end $out 0
    close $out
    return [list $dir/load.crap [string length $data]]
}

proc loadOnce {path fallback} {
    set ::env(PACKSHELL_TEST_LOAD_FALLBACK) $fallback
    load $path Bench
    unload $path
}

set tmp [benchlib::tempDir load-bench]
try {
    lassign [buildArchive $tmp [buildExtension $tmp]] archive size
    crapvfs::mount $archive $mountPoint
    set path $mountPoint/libbench.so
    lassign [benchlib::bestPair $runs {loadOnce $path 0} {loadOnce $path 1}] \
        ours anchor
    puts [format "%-44s %8.3f  fallback %8.3f  ratio %.2f  (goal <= 0.8)" \
        "load, [expr {$size / 1024}] KiB extension, deflated (ms)" \
        [expr {$ours / 1000.0}] [expr {$anchor / 1000.0}] \
        [expr {double($ours) / $anchor}]]
} finally {
    unset -nocomplain env(PACKSHELL_TEST_LOAD_FALLBACK)
    catch {crapvfs::unmount $mountPoint}
    file delete -force $tmp
}
