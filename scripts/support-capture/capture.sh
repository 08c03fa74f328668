#!/bin/sh
# Stands in for the screen capture tools of the support chat's screenshot
# (ImageMagick's import and convert on Linux, screencapture and sips on
# macOS) through the command map. Point the client at it with
#   ZORVANE_COMMAND_MAP="$(scripts/support-capture/command-map)"
#
# The selection step writes shot.jpg (320 x 200, next to this script) to the
# last argument; the scaling step copies the selection to its last argument.
# What the selection does is read, at each capture, from the file named by
# ZV_CAPTURE_MODE_FILE when it exists, else from ZV_CAPTURE_MODE:
#   (empty) or ok   the picture
#   cancel          no file, as when the user presses Escape ("已取消截图")
#   fail            exit status 1 (the tool failed)
#   empty           an empty file
#   big             a file of 750,001 bytes (too large for the chat)
#   exact           a file of exactly 750,000 bytes (the largest accepted)
#   wait:N          waits N seconds first, then the picture
# Every call is appended to $ZV_CAPTURE_LOG when set.
dir=$(cd "$(dirname "$0")" && pwd)
eval "out=\${$#}"
[ -n "$ZV_CAPTURE_LOG" ] && echo "$(basename "$0") $*" >> "$ZV_CAPTURE_LOG"

case "$(basename "$0")" in
  convert|sips)
    in=
    for a in "$@"; do
      case "$a" in */screen.jpg) in=$a ;; esac
    done
    [ -n "$in" ] || in=$1
    exec cp "$in" "$out"
    ;;
esac

mode=$ZV_CAPTURE_MODE
if [ -n "$ZV_CAPTURE_MODE_FILE" ] && [ -f "$ZV_CAPTURE_MODE_FILE" ]; then
  mode=$(cat "$ZV_CAPTURE_MODE_FILE")
fi
case "$mode" in
  ""|ok) cp "$dir/shot.jpg" "$out" ;;
  cancel) exit 0 ;;
  fail) echo "capture failed" >&2; exit 1 ;;
  empty) : > "$out" ;;
  big) { cat "$dir/shot.jpg"; head -c 750001 /dev/zero; } | head -c 750001 > "$out" ;;
  exact) { cat "$dir/shot.jpg"; head -c 750000 /dev/zero; } | head -c 750000 > "$out" ;;
  wait:*) sleep "${mode#wait:}"; cp "$dir/shot.jpg" "$out" ;;
  *) echo "unknown capture mode: $mode" >&2; exit 2 ;;
esac
