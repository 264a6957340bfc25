#!/usr/bin/env bash
# Runs the page tests: starts `ekranolog serve` three times (normally, with a
# PATH that has no FFmpeg, and with no reachable audio server), runs the tests
# against them in headless Chromium, stops the servers. Expects a display with
# two monitors and an audio server: EKR_MONITORS=2 scripts/with-desktop tests/ui/run.sh BIN
#
#   tests/ui/run.sh [path/to/ekranolog]      (or EKRANOLOG_BIN)
#   EKRANOLOG_SHOTS_DIR=/tmp/ekranolog-shots tests/ui/run.sh ...   also saves screenshots
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-${EKRANOLOG_BIN:-}}
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "usage: $0 path/to/ekranolog (or set EKRANOLOG_BIN)" >&2
  exit 2
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm install --no-audit --no-fund --silent)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ekranolog-ui.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A PATH without FFmpeg: every search folder that holds ffmpeg is replaced by a
# folder of links to its other programs.
no_ffmpeg_path() {
  local out=() dir i=0
  IFS=: read -ra dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    if [ -e "$dir/ffmpeg" ]; then
      local farm="$work/path$i"
      i=$((i + 1))
      mkdir -p "$farm"
      for f in "$dir"/*; do
        case "$(basename "$f")" in ffmpeg | ffprobe | ffplay) continue ;; esac
        [ -x "$f" ] && ln -s "$f" "$farm/"
      done
      out+=("$farm")
    else
      out+=("$dir")
    fi
  done
  (IFS=:; echo "${out[*]}")
}

# Starts one server and waits for its URL (first line of its standard output).
start_server() {
  local name=$1
  shift
  # Each server keeps its settings in a folder of its own, never the user's.
  mkdir -p "$work/$name-config"
  env XDG_CONFIG_HOME="$work/$name-config" "$@" "$bin" serve --port 0 >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  local pid=$! tries=0
  while ! head -n1 "$work/$name.out" 2>/dev/null | grep -q '^http'; do
    tries=$((tries + 1))
    if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -gt 600 ]; then
      echo "ekranolog serve ($name) printed no URL:" >&2
      cat "$work/$name.err" >&2
      return 1
    fi
    sleep 0.1
  done
}

start_server main
start_server noffmpeg PATH="$(no_ffmpeg_path)"
start_server noaudio PULSE_SERVER="unix:$work/no-audio-server"
EKRANOLOG_URL=$(head -n1 "$work/main.out")
EKRANOLOG_URL_NO_FFMPEG=$(head -n1 "$work/noffmpeg.out")
EKRANOLOG_URL_NO_AUDIO=$(head -n1 "$work/noaudio.out")
EKRANOLOG_BIN=$bin
export EKRANOLOG_URL EKRANOLOG_URL_NO_FFMPEG EKRANOLOG_URL_NO_AUDIO EKRANOLOG_BIN

cd "$here"
status=0
node --test --test-concurrency=1 --test-reporter=spec ${EKRANOLOG_UI_TEST_ARGS:-} ./*.test.js || status=$?
if [ -n "${EKRANOLOG_SHOTS_DIR:-}" ]; then
  node ./screenshots.js "$EKRANOLOG_SHOTS_DIR" || status=$?
fi
if [ "$status" -ne 0 ]; then
  # Whole: a failed test's lines lie anywhere in the run, often far from its end.
  echo "--- ekranolog serve (main) stderr and log ---" >&2
  cat "$work/main.err" "$work/main.out" >&2 || true
fi
exit "$status"
