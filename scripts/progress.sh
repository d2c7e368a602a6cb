# shellcheck shell=bash
# The scripts' status line, sourced by them: on a terminal (standard output)
# rewritten in place at every call, elsewhere (a log) a plain line at most
# every 30 s. scripts/status_line.py is the same for the Python programs
# (tests/programs/stress.py, bench/run.py).
STATUS_SHOWN=-30
# status_line TEXT
status_line() {
  if [ -t 1 ]; then
    printf '\r\033[K%s' "$1"
  elif [ $((SECONDS - STATUS_SHOWN)) -ge 30 ]; then
    echo "$1"
    STATUS_SHOWN=$SECONDS
  fi
}
# status_clear: the status line erased, for what the script prints next.
status_clear() {
  if [ -t 1 ]; then printf '\r\033[K'; fi
}
