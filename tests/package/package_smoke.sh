#!/usr/bin/env bash
# Unpacks a Tarvolo .deb into a scratch root, checks its layout and metadata,
# and starts the packaged binary (no display: browser fallback) until its
# local service answers /healthz. The unpacked resources are marked first, so
# the answers show they come from the package's share folder; development-run
# variables point elsewhere and must change nothing.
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
[[ "$(dpkg-deb -f "$deb" Package)" == tarvolo ]] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Architecture)" == "$(dpkg --print-architecture)" ]] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libcurl4 libssl3 libplist3 libimobiledevice6 libusbmuxd6 libzip4 \
  libwebkit2gtk-4.1-0 libgtk-3-0; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
desktop-file-validate "$root/usr/share/applications/tarvolo.desktop" || fail "invalid desktop entry"
grep -qx 'Exec=tarvolo' "$root/usr/share/applications/tarvolo.desktop" || fail "desktop entry does not start /usr/bin/tarvolo"
# Nothing of the build machine in the binary: it reads what lies beside it.
! grep -qa "$(pwd)/resources" "$root/usr/bin/tarvolo" || fail "the binary names the source checkout's resources"

# Marks in the unpacked share folder, and development settings that would be
# seen if the packaged run read them.
share="$root/usr/share/tarvolo"
sed -i 's|</title>|</title><meta name="tarvolo-package-test" content="share">|' "$share/templates/index.html"
cat >"$share/data/events.json" <<'JSON'
{"current_event":"share-fair","events":[{"id":"share-fair","name":"包內市集","region":"測試城","start_date":"2026-01-01T00:00:00+08:00","end_date":"2099-01-01T00:00:00+08:00","timezone_offset":8,"spots":[{"lat":25.04,"lng":121.56,"name":"入口"}]}],"last_updated":"2026-12-15T00:00:00+08:00"}
JSON
cat >"$scratch/dev-events.json" <<'JSON'
{"current_event":"dev-fair","events":[{"id":"dev-fair","name":"開發市集","region":"測試城","start_date":"2026-01-01T00:00:00+08:00","end_date":"2099-01-01T00:00:00+08:00","timezone_offset":8,"spots":[{"lat":25.04,"lng":121.56,"name":"入口"}]}],"last_updated":"2026-12-15T00:00:00+08:00"}
JSON
mkdir -p "$scratch/dev-programs"

# A browser stand-in so the fallback opens nothing.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/xdg-open"
chmod +x "$scratch/bin/xdg-open"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" PATH="$scratch/bin:$PATH" \
  TARVOLO_DEV_EVENTS_FILE="$scratch/dev-events.json" TARVOLO_DEV_TRUSTED_HOSTS=127.0.0.1 \
  TARVOLO_DEV_CA_FILE="$scratch/no-such-ca.pem" TARVOLO_DEV_SYSTEM_PROGRAMS_DIR="$scratch/dev-programs" \
  TARVOLO_DEV_UPDATE_TARGET=macos/arm64 TARVOLO_DEV_POI_URL=https://127.0.0.1:9/poi \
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
# The page and the catalogs come from the unpacked share folder.
page=$(curl -fsS -c "$scratch/cookies" "$url/") || fail "no page at $url/"
grep -q 'name="tarvolo-package-test" content="share"' <<<"$page" || fail "the page is not the packaged one"
curl -fsS "$url/static/vendor/leaflet/leaflet.js" >/dev/null || fail "no packaged static files"
status=$(curl -fsS -b "$scratch/cookies" "$url/api/desktop/status") || fail "no desktop status"
grep -q '"packaged":true' <<<"$status" || fail "not a packaged run: $status"
events=$(curl -fsS -b "$scratch/cookies" "$url/api/events/list") || fail "no events list"
grep -q 'share-fair' <<<"$events" || fail "events not read from the share folder: $events"
! grep -q 'dev-fair' <<<"$events" || fail "the packaged run read TARVOLO_DEV_EVENTS_FILE: $events"
[[ -d "$scratch/data/tarvolo/updates" ]] || fail "user data folders were not created"
echo "package test: $(basename "$deb") starts and answers $url/healthz"
