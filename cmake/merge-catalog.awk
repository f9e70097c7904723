# Merges the per-module message sources into one gencat source: every
# message number is kept once (the first definition wins; a later different
# text for the same number is reported, so that modules agree on shared
# messages).  Continuation lines (ending in a backslash) follow their message.
BEGIN { print "$set 1"; print "$quote \"" }
/^\$/ { next }
{
  if (cont) { if (keep) print; cont = ($0 ~ /\\$/); next }
  if ($0 ~ /^[0-9]+[ \t]/) {
    n = $1
    text = $0
    sub(/^[0-9]+[ \t]+/, "", text)
    if (n in seen) {
      keep = 0
      if (seen[n] != text)
        printf("catalog: message %s defined twice (%s / %s): first kept\n", n, where[n], FILENAME) > "/dev/stderr"
    } else {
      seen[n] = text; where[n] = FILENAME; keep = 1; print
    }
    cont = ($0 ~ /\\$/)
  }
}
