#!/usr/bin/env bash
# Runs N encoders at once on the same 300-image testsrc2 stream and counts
# the frames of each recording. Every run should end with status 0 and 300
# frames; under this load some end with status 0 and 299.
#   fuzz/findings/lost-frame-under-load.sh [BUILD_DIR] [N]   (default build, 8)
set -euo pipefail
BUILD=${1:-build}
N=${2:-8}
export VIREON_PATH=${VIREON_PATH:-/usr/bin/chromium}
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-lost.XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -f lavfi -i "testsrc2=size=320x240:rate=30" -frames:v 300 -f image2pipe -c:v png - >"$work/in.png"
for i in $(seq 1 "$N"); do
  ("$BUILD/qel-encoder" <"$work/in.png" >"$work/out$i.webm" 2>"$work/err$i"; echo $? >"$work/rc$i") &
done
wait
for i in $(seq 1 "$N"); do
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$work/out$i.webm")
  echo "run $i: status $(cat "$work/rc$i"), $frames frames"
done
