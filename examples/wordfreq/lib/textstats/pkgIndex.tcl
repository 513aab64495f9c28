package ifneeded textstats 1.0 [list source [file join $dir textstats.tcl]]
