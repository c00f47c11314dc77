# Waiting in the daemon's end-to-end scripts, sourced after each defines fail() (POSIX sh).
# eventually SECONDS COMMAND...: COMMAND succeeds within SECONDS (tried every tenth of a second).
eventually() {
  _end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$_end" ] || return 1
    sleep 0.1
  done
}
# waitfor PATH: the path exists within a minute, or the script fails.
waitfor() { eventually 60 test -e "$1" || fail "no $1"; }
