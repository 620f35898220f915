#!/usr/bin/env bash
# Screenshots of the progress window for the README, one per language, taken
# from a real window on Xvfb:
#   bash tests/ui/take_screenshots.sh [BUILD_DIR] [OUT_DIR]
# (defaults build and docs). English shows a download on its way, Chinese
# (language 2052) a completed update.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
out=$(realpath "${2:-docs}")
mkdir -p "$out"

xvfb-run -a -s "-screen 0 800x600x24 -nolisten tcp" bash -c '
  set -euo pipefail
  shoot() {  # LANGUAGE STATE SECONDS FILE
    "$0/tests/window_preview" "$1" "$2" &
    local preview=$!
    local window
    window=$(xdotool search --sync --name "^Quorvel Update\.\.\.$" | head -1)
    sleep "$3"
    import -window "$window" "$4"
    kill -TERM "$preview"
    wait "$preview"
  }
  shoot 9 downloading 1.4 "$1/progress-window-en.png"
  shoot 2052 completed 0.5 "$1/progress-window-zh.png"
' "$build" "$out"
echo "screenshots in $out"
