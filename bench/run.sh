#!/usr/bin/env bash
# Builds a Release build in build-bench and runs every benchmark inside a private virtual
# desktop (two monitors, PulseAudio with a null sink). Not part of the test suite.
#   BENCH_DRIFT_SECONDS=300   length of the recording with system audio (A/V drift)
#   BENCH_PUMP_SECONDS=30     length of the stand-alone audio pump run
#   BENCH_RUNS=3              alternated runs per configuration of the start/stop bench
#   BENCH_PAUSE_MINUTES=10    length of the recording with pauses whose join is timed
#   BENCH_SYNC_SECONDS=300    length of each recording of the lip-sync benches (X11, Wayland)
#   BENCH_CAST_SECONDS=20     measured seconds of each recording of the Wayland CPU bench
#   BENCH_PEERS_SECONDS=20    length of each recording of the peers bench
#   BENCH_SOAK_MINUTES=60     length of the one long recording (0 leaves it out)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --inside ]; then
  bin="$top/build-bench"
  # The pump's figure is asked for at 48 kHz stereo float: a sink in exactly that format,
  # playing a tone, so the capture copies real packets.
  pactl load-module module-null-sink sink_name=ekr_bench_f32 format=float32le rate=48000 \
    channels=2 sink_properties=device.description=Bench_f32 >/dev/null
  echo "== audio pump alone (audio_pump_bench, ${BENCH_PUMP_SECONDS:-30} s, 48 kHz stereo float)"
  pactl set-default-sink ekr_bench_f32
  tone=$(pactl load-module module-sine sink=ekr_bench_f32 frequency=440)
  # Baseline in the same seconds: PulseAudio's own recorder on the same monitor, with the
  # same 20 ms fragments, i.e. what a capture sleeping on the server's socket costs here.
  parec -d ekr_bench_f32.monitor --format=float32le --rate=48000 --channels=2 \
    --latency-msec=20 --process-time-msec=20 >/dev/null &
  parec_pid=$!
  sleep 1
  "$bin/bench/audio_pump_bench" "${BENCH_PUMP_SECONDS:-30}" "$parec_pid"
  kill "$parec_pid"
  wait "$parec_pid" 2>/dev/null || true
  pactl unload-module "$tone"
  pactl set-default-sink ekr_null
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/recording_bench.py" \
    --drift-seconds "${BENCH_DRIFT_SECONDS:-300}" --audio-device ekr_bench_f32
  echo "== the first frame and the first sound after the click (first_sound_bench.py)"
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/first_sound_bench.py" \
    --runs "${BENCH_RUNS:-3}"
  if command -v pipewire-pulse >/dev/null; then
    EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/first_sound_bench.py" \
      --runs "${BENCH_RUNS:-3}" --pipewire
  fi
  echo "== start and stop against FFmpeg alone (start_stop_bench.py)"
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/start_stop_bench.py" \
    --runs "${BENCH_RUNS:-3}"
  echo "== the stop: picture and sound against the click, every codec and quality (stop_bench.py)"
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/stop_bench.py" --runs "${BENCH_RUNS:-3}"
  echo "== pause, resume and the join (pause_bench.py, ${BENCH_PAUSE_MINUTES:-10} min)"
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/pause_bench.py" \
    --minutes "${BENCH_PAUSE_MINUTES:-10}"
  echo "== encoders against live capture on two cores (encoder_bench.py, plain and grainy picture)"
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/encoder_bench.py"
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/encoder_bench.py" --grain
  echo "== lip sync: flash and beep, at rest and with two busy loops (sync_bench.py, ${BENCH_SYNC_SECONDS:-300} s)"
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/sync_bench.py" \
    --seconds "${BENCH_SYNC_SECONDS:-300}" --busy 0,2
  # The same with libx264, whose look-ahead holds about 1.3 s of video when "q" arrives:
  # FFmpeg then drops the audio it had read but not yet encoded, so the track ends early.
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/recording_bench.py" --only drift \
    --drift-seconds 30 --drift-codec h264 --audio-device ekr_bench_f32
  echo "== Push LAN: glass-to-glass delay and CPU (push_bench.py, loopback only)"
  EKRANOLOG_BIN="$bin/ekranolog" python3 "$top/bench/push_bench.py"
  exit 0
fi

# Warnings are not errors here: GCC 12 at -O3 reports false positives that the Debug
# builds do not see. The desktop shell stays configured as users get it, so the figures are
# those of the `ekranolog` they run (only that target is built).
cmake -S "$top" -B "$top/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DEKRANOLOG_WERROR=OFF -DEKRANOLOG_GTK_SHELL=ON >/dev/null
cmake --build "$top/build-bench" --target ekranolog audio_pump_bench
EKR_MONITORS=2 "$top/scripts/with-desktop" "$0" --inside
# This one starts its own desktops: a Wayland one and an X11 one for its baseline.
echo "== the Wayland picture's CPU against X11 and FFmpeg (cast_cpu_bench.py)"
EKRANOLOG_BIN="$top/build-bench/ekranolog" python3 "$top/bench/cast_cpu_bench.py" \
  --seconds "${BENCH_CAST_SECONDS:-20}"
echo "== lip sync on Wayland: flash and beep, at rest and with two busy loops (sync_bench.py --wayland, ${BENCH_SYNC_SECONDS:-300} s)"
EKRANOLOG_BIN="$top/build-bench/ekranolog" python3 "$top/bench/sync_bench.py" --wayland \
  --seconds "${BENCH_SYNC_SECONDS:-300}" --busy 0,2
echo "== lip sync on Wayland after each resume (sync_bench.py --wayland --pauses 2, 60 s)"
EKRANOLOG_BIN="$top/build-bench/ekranolog" python3 "$top/bench/sync_bench.py" --wayland \
  --seconds 60 --pauses 2
echo "== pause and resume on Wayland (pause_bench.py --wayland, 1 min)"
EKRANOLOG_BIN="$top/build-bench/ekranolog" python3 "$top/bench/pause_bench.py" --wayland \
  --minutes 1
echo "== a Wayland region: cut before the pipe against a crop in FFmpeg (region_crop_bench.py)"
python3 "$top/bench/region_crop_bench.py"
python3 "$top/bench/region_crop_bench.py" --monitor 2560x1440 --region 640x360
echo "== converting x11grab's BGR0 to yuv420p: Ekranolog's scalers' flags against FFmpeg's own (convert_bench.py)"
python3 "$top/bench/convert_bench.py"
# The other recorders come from `scripts/setup --bench`; one that is missing is left out.
echo "== beside other recorders: FFmpeg alone, SimpleScreenRecorder, wf-recorder (peers_bench.py)"
EKRANOLOG_BIN="$top/build-bench/ekranolog" python3 "$top/bench/peers_bench.py" \
  --seconds "${BENCH_PEERS_SECONDS:-20}"
if [ "${BENCH_SOAK_MINUTES:-60}" != 0 ]; then
  echo "== one long recording: memory, descriptors, lip sync at both ends (soak_bench.py, ${BENCH_SOAK_MINUTES:-60} min)"
  EKRANOLOG_BIN="$top/build-bench/ekranolog" python3 "$top/bench/soak_bench.py" \
    --minutes "${BENCH_SOAK_MINUTES:-60}"
fi
