#!/usr/bin/env bash
# Draws Tonebridge's icon once with ImageMagick and packs it as tonebridge.ico: 256 px
# (PNG-compressed) and 128, 64, 48, 32, 16 px (32 bits per pixel); the same images go to
# dist/icons/<size>.png for the desktop's icon theme. The results are committed; run this only
# to change the design (and draw dist/icons/tonebridge.svg to match).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A navy tile, an amber bridge arc, and a dit and a dah in white below it.
convert -size 256x256 xc:none -fill '#f2a900' -draw 'circle 128,146 128,52' \
  \( -size 256x256 xc:none -fill black -draw 'circle 128,146 128,74' \
     -draw 'rectangle 0,146 255,255' \) -compose DstOut -composite "$work/arc.png"
convert -size 256x256 xc:none \
  -fill '#17324d' -draw 'roundrectangle 8,8 247,247 44,44' \
  "$work/arc.png" -compose Over -composite \
  -fill white -draw 'circle 76,190 76,211' -draw 'roundrectangle 116,169 204,211 21,21' \
  -depth 8 "$work/icon-256.png"

for size in 128 64 48 32 16; do
  convert "$work/icon-256.png" -filter Lanczos -resize ${size}x${size} -define png:color-type=6 \
    "$work/icon-$size.png"
done
# ImageMagick stores 256 px entries as PNG and smaller ones as 32-bit bitmaps.
convert "$work/icon-256.png" "$work/icon-128.png" "$work/icon-64.png" "$work/icon-48.png" \
  "$work/icon-32.png" "$work/icon-16.png" -depth 8 tonebridge.ico
for size in 256 128 64 48 32 16; do
  cp "$work/icon-$size.png" "../../dist/icons/$size.png"
done
