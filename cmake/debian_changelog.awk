# Turns CHANGELOG.md into the Debian changelog format that a package's
# changelog.gz is read as. Each "## VERSION (YYYY-MM-DD)" section becomes one
# entry; each paragraph or "- " item of it becomes one "  * " item, wrapped
# at 80 columns. Needs -v package=NAME -v maintainer="NAME <EMAIL>".
function flush(    words, n, i, line) {
    if (item == "") return
    n = split(item, words, " ")
    line = "  *"
    for (i = 1; i <= n; i++) {
        if (length(line) + 1 + length(words[i]) > 80) {
            print line
            line = "   "
        }
        line = line " " words[i]
    }
    print line
    item = ""
}
function close_entry(    command, stamp) {
    if (date == "") return
    flush()
    command = "date -u -R -d " date
    command | getline stamp
    close(command)
    print ""
    print " -- " maintainer "  " stamp
}
/^## / {
    if (date != "") { close_entry(); print "" }
    version = $2
    date = $3
    gsub(/[()]/, "", date)
    print package " (" version ") unstable; urgency=medium"
    print ""
    next
}
date == "" { next } # the title and introduction before the first version
/^- / { flush(); item = substr($0, 3); next }
/^$/ { flush(); next }
{ sub(/^ +/, ""); item = item == "" ? $0 : item " " $0 }
END { close_entry() }
