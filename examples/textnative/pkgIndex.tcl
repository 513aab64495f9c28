package ifneeded textnative 1.0 [list load [file join $dir libtextnative.so]]
