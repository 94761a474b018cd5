# Reads the project's tables by name (builds, architectures, kernels, ...:
# the files of this folder, and the classifier's outcomes, reasons,
# machines, conditions and errors, which ship with it in kernel-ci/): text files of
# one row a line, blank-separated columns, and comment lines that begin
# with '#'. The comment just above
# the first row ("# name compiler ...") names the columns. Sourced by the
# shell scripts that read them, from the project's top directory.

# The file of table $1.
table_file() {
  case $1 in
    outcomes | reasons | machines | conditions | errors) echo "kernel-ci/$1" ;;
    *) echo "tests/tables/$1" ;;
  esac
}

# The rows of table $1, without comments.
rows() {
  awk '!/^#/ && NF' "$(table_file "$1")"
}

# The value in column $3 of the row of table $1 whose first column is $2
# (the last column runs to the end of the line). Fails where there is no
# such row or column.
field() {
  awk -v key="$2" -v column="$3" '
    /^#/ { header = $0; next }
    !NF { next }
    !named { named = 1; sub(/^# */, "", header); n = split(header, names, " ")
      for (i = 1; i <= n; i++) at[names[i]] = i
      if (!(column in at)) exit 2 }
    $1 == key { value = $(at[column])
      if (at[column] == n) for (i = n + 1; i <= NF; i++) value = value " " $i
      print value; found = 1; exit }
    END { exit !found }' "$(table_file "$1")"
}

# The columns named $2... of every row of table $1, blank-separated, a row
# a line (a last column of the table runs to the end of the line). Fails
# where the table has no such column.
columns() {
  table=$1
  shift
  awk -v wanted="$*" '
    /^#/ { header = $0; next }
    !NF { next }
    !named { named = 1; sub(/^# */, "", header); n = split(header, names, " ")
      for (i = 1; i <= n; i++) at[names[i]] = i
      k = split(wanted, want, " ")
      for (j = 1; j <= k; j++) if (!(want[j] in at)) exit 2 }
    { line = ""
      for (j = 1; j <= k; j++) { i = at[want[j]]; value = $i
        if (i == n) for (m = n + 1; m <= NF; m++) value = value " " $m
        line = line (j > 1 ? " " : "") value }
      print line }' "$(table_file "$table")"
}
