#!/bin/sh
# single_definition.sh ARCHIVE NAME...: each C++ function NAME is defined exactly once in ARCHIVE,
# and strongly (a weak definition in a static archive can silently win a link).
archive=$1
shift
status=0
for name in "$@"; do
  mangled="_Z${#name}${name}"
  strong=$(nm "$archive" | awk -v m="$mangled" 'index($NF, m) == 1 && $(NF-1) == "T"' | wc -l)
  weak=$(nm "$archive" | awk -v m="$mangled" 'index($NF, m) == 1 && ($(NF-1) == "W" || $(NF-1) == "V")' | wc -l)
  if [ "$strong" -ne 1 ] || [ "$weak" -ne 0 ]; then
    echo "$name: $strong strong and $weak weak definitions in $archive"
    status=1
  fi
done
exit $status
