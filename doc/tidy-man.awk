# Tidies the paragraph macros scdoc writes, which man page checkers warn about: a paragraph macro
# in front of the end or the start of an indented block moves behind that macro (so the blank
# line it stands for stays), and one with no text after it (at the start or end of a section,
# before another block macro) is dropped.
{ line[NR] = $0 }
END {
    n = NR
    for (i = 1; i < n; i++) {
        if (line[i] == ".P" && line[i + 1] ~ /^\.(RE|RS)( |$)/) {
            line[i] = line[i + 1]
            line[i + 1] = ".P"
        }
    }
    kept = ""
    for (i = 1; i <= n; i++) {
        if (line[i] == ".P") {
            following = i < n ? line[i + 1] : ""
            if (i == n || following ~ /^\.(P|PP|SH|SS|RE|RS)( |$)/ || kept ~ /^\.(SH|SS|TH|P)( |$)/)
                continue
        }
        print line[i]
        kept = line[i]
    }
}
