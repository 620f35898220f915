#!/usr/bin/env bash
# Draws the application icon IDI_ICON1: the window's dark panel with a white
# download arrow over the green progress bar, 64 x 64 with alpha, as a 32-bit
# BMP (the format the graphics kit loads without an image library). Run it
# again only to change the drawing; the BMP is kept in the repository.
set -euo pipefail
cd "$(dirname "$0")"
convert -size 64x64 xc:none \
  -fill '#151515' -draw "roundrectangle 1,1 62,62 12,12" \
  -fill '#00A800' -draw "roundrectangle 10,44 53,53 3,3" \
  -fill '#FCFCFC' -draw "polygon 32,39 17,24 27,24 27,9 37,9 37,24 47,24" \
  -define bmp:format=bmp4 IDI_ICON1.bmp
