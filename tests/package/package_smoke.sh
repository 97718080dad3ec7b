#!/usr/bin/env bash
# Unpacks a Tarvolo .deb into a scratch root, checks its layout and metadata,
# and starts the packaged binary (no display: browser fallback) until its
# local service answers /healthz.
set -euo pipefail
deb=$(realpath "$1")
scratch=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

dpkg-deb -x "$deb" "$scratch/root"
root="$scratch/root"
for f in usr/bin/tarvolo usr/share/tarvolo/templates/index.html usr/share/tarvolo/static/js/main.js \
  usr/share/tarvolo/static/vendor/leaflet/leaflet.js usr/share/applications/tarvolo.desktop \
  usr/share/icons/hicolor/scalable/apps/tarvolo.svg; do
  [[ -e "$root/$f" ]] || fail "missing /$f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl4 libssl3 libplist3 libimobiledevice6 libzip4; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
desktop-file-validate "$root/usr/share/applications/tarvolo.desktop" 2>/dev/null || true

# A browser stand-in so the fallback opens nothing.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/xdg-open"
chmod +x "$scratch/bin/xdg-open"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" PATH="$scratch/bin:$PATH" \
  "$root/usr/bin/tarvolo" >"$scratch/out.log" 2>&1 &
pid=$!
url=""
for _ in $(seq 1 300); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$scratch/out.log" | head -1 || true)
  [[ -n "$url" ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$scratch/out.log" >&2; fail "the packaged binary ended early"; }
  sleep 0.1
done
[[ -n "$url" ]] || { cat "$scratch/out.log" >&2; fail "no address announced"; }
curl -fsS "$url/healthz" >/dev/null || fail "$url/healthz did not answer"
# The page comes from the packaged resources, not the source tree.
curl -fsS "$url/" | grep -q '<title>Tarvolo</title>' || fail "no page at $url/"
[[ -d "$scratch/data/tarvolo/updates" ]] || fail "user data folders were not created"
echo "package test: $(basename "$deb") starts and answers $url/healthz"
