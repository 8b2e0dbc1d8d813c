#!/usr/bin/env bash
# The real qz-ferrix under Xvfb: its window appears at 1120x760, titled "QZ Ferrix", from the
# build tree and, with a build folder given, from the layout `cmake --install` makes of the
# shell and App (bin/qz-ferrix finding lib/libqzapp.so through $ORIGIN/../lib).
# Usage: ferrix_window.sh <qz-ferrix> [<build folder>]. Runs itself again inside xvfb-run.
set -euo pipefail
program=$1
build=${2:-}
if [[ -z "${DISPLAY:-}" || -z "${QZ_IN_XVFB:-}" ]]; then
  exec env QZ_IN_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi

home=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

check() {
  # Its own stores, and no server to reach: the window is what is looked at.
  HOME=$home XDG_CONFIG_HOME=$home/config QT_QPA_PLATFORM=xcb QZ_VARNEX_URL=http://127.0.0.1:9 \
    QZ_UPDATE_URL=http://127.0.0.1:9 "$1" >"$home/out.log" 2>&1 &
  pid=$!

  window=$(timeout 60 xdotool search --sync --onlyvisible --name '^QZ Ferrix$' | head -n 1)
  if [[ -z "$window" ]]; then
    echo "no window titled QZ Ferrix" >&2
    cat "$home/out.log" >&2
    exit 1
  fi
  name=$(xdotool getwindowname "$window")
  geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')
  echo "window $window: \"$name\" $geometry"
  [[ "$name" == "QZ Ferrix" ]] || { echo "title is \"$name\"" >&2; exit 1; }
  [[ "$geometry" == "1120x760" ]] || { echo "size is $geometry" >&2; exit 1; }
  # The program ends with its window: stopped by its id here (Xvfb has no window manager to ask
  # it to close; the offscreen shell test closes the window itself).
  kill "$pid"
  timeout 20 tail --pid="$pid" -f /dev/null
  pid=
}

check "$program"
if [[ -n "$build" ]]; then
  cmake --install "$build" --component ferrix --prefix "$home/QZ-Ferrix" >/dev/null
  check "$home/QZ-Ferrix/bin/qz-ferrix"
fi
