# Word counting for the wordfreq example.
package provide textstats 1.0

namespace eval textstats {
    # Adds the words of `text` to the dictionary `counts` (word -> count).
    proc count {text {counts {}}} {
        foreach word [words $text] {
            dict incr counts $word
        }
        return $counts
    }

    # The words of `text` in lower case: letters and apostrophes. Split in C
    # by the textnative extension where the application carries it.
    if {![catch {package require textnative}]} {
        proc words {text} {textnative::words $text}
    } else {
        proc words {text} {
            regexp -all -inline {[[:alpha:]']+} [string tolower $text]
        }
    }

    # The `n` most frequent words as a flat word/count list, most frequent
    # first, ties in alphabetical order.
    proc top {counts n} {
        set pairs [lsort -stride 2 -index 0 $counts]
        lrange [lsort -stride 2 -index 1 -integer -decreasing $pairs] 0 [expr {2 * $n - 1}]
    }
}
