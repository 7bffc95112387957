#!/usr/bin/env bash
# Makes the home page's background video and its poster: three soft glows in the brand
# colours (violet, pink, cyan) drifting under a still mosaic of tesserae of uneven shade.
# Everything is computed by ffmpeg; the motion repeats every 9 s, so the loop has no seam.
# Output: src/assets/hero.mp4 (H.264, 1280x720, 9 s, no sound) and src/assets/hero-poster.jpg (960x540).
# 8 frames a second: the glows are soft and move slowly (between two frames a pixel changes by about one and a half
# levels of 255 on average, before the page's scrim darkens it), while every frame repaints the whole window (in
# software on machines without a GPU, where each frame costs about 4 % of a core). One key frame a loop.
set -euo pipefail
cd "$(dirname "$0")/.."
out=src/assets

# Glow i: centre moving on a closed path over the 9 s period, gaussian fall-off.
glow() { # ax ay phase kx ky
  echo "exp(-(pow(X-W*(0.5+$1*sin(2*PI*T/9+$3)),2)+pow(Y-H*(0.5+$2*cos(2*PI*$5*T/9+$4)),2))/(2*pow(0.2*W,2)))"
}
g1=$(glow 0.30 0.25 0.0 1.3 1)
g2=$(glow 0.28 0.30 2.1 0.4 2)
g3=$(glow 0.33 0.22 4.2 2.6 1)
channel() { # background violet pink cyan
  echo "clip($1+0.5*($2*$g1+$3*$g2+$4*$g3),0,255)"
}
# The mosaic: 80 px tesserae, each with its own shade from a hash of its position, set in
# 3 px of dark grout.
tile="0.55+0.45*abs(mod(sin(floor(X/80)*12.9898+floor(Y/80)*78.233)*43758.5453,1))"
mosaic="if(gte(mod(X,80),3)*gte(mod(Y,80),3),255*($tile),28)"

# The glows are computed small (they are soft anyway) and scaled up; the mosaic is made once
# at full size and multiplied over every frame.
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "color=c=black:s=320x180:r=8:d=9,format=gbrp" \
  -f lavfi -i "color=c=black:s=1280x720:r=8:d=9,format=gray,geq=lum='$mosaic',format=gbrp" \
  -filter_complex "[0]geq=r='$(channel 6 168 244 34)':g='$(channel 2 85 114 211)':b='$(channel 16 247 182 238)',
       scale=1280:720:flags=bicubic[glow];
       [glow][1]blend=all_mode=multiply,
       vignette=PI/4,
       format=yuv420p" \
  -c:v libx264 -preset veryslow -crf 27 -profile:v high -refs 1 -bf 0 -g 72 -movflags +faststart -an \
  "$out/hero.mp4"

ffmpeg -hide_banner -loglevel error -y -i "$out/hero.mp4" -frames:v 1 -vf scale=960:540:flags=lanczos -q:v 3 "$out/hero-poster.jpg"
ls -l "$out/hero.mp4" "$out/hero-poster.jpg"
