#!/usr/bin/env bash
# Prints footprint figures: installed runtime size, embedded interface size, and the
# resident memory of the application and its web processes idle on the dashboard.
# Usage: bench/footprint.sh [build dir]   (needs Xvfb and dbus-run-session for the RSS)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"

kib() { du -sk --apparent-size -L "$1" | cut -f1; }

if [[ -d "$repo/runtime" ]]; then
  echo "installed runtime: $(( $(kib "$repo/runtime") / 1024 )) MiB ($(find -L "$repo/runtime" -type f | wc -l) files)"
fi
if [[ -d "$build/ui-dist" ]]; then
  echo "embedded UI bundle: $(kib "$build/ui-dist") KiB"
fi
if [[ -x "$build/quillfen" ]]; then
  echo "application binary: $(( $(stat -c %s "$build/quillfen") / 1024 )) KiB"
fi

app="$build/quillfen"
if [[ -x "$app" ]] && command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  display=":$(( 150 + RANDOM % 100 ))"
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  start=$(date +%s%N)
  HOME="$tmp" XDG_DATA_HOME="$tmp/data" DISPLAY="$display" QUILLFEN_RESOURCE_DIR="$tmp/res" \
    QUILLFEN_WEB_BASE_URL=http://127.0.0.1:9 QUILLFEN_API_BASE_URL=http://127.0.0.1:9/api \
    dbus-run-session -- "$app" >"$tmp/app.log" 2>&1 &
  session=$!
  # The dashboard window mapped with its title (no window manager: mapped = shown).
  for _ in $(seq 1 300); do
    if DISPLAY="$display" xdotool search --onlyvisible --name '^Quillfen$' >/dev/null 2>&1; then break; fi
    sleep 0.05
  done
  shown=$(date +%s%N)
  echo "launch to dashboard window shown: $(( (shown - start) / 1000000 )) ms"
  sleep 8
  app_pid="$(pgrep -P "$session" -x quillfen || true)"
  if [[ -n "$app_pid" ]]; then
    rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
    echo "application RSS idle: $(( $(rss "$app_pid") / 1024 )) MiB"
    total=0
    for child in $(pgrep -f "WebKit(Web|Network)Process" || true); do
      if grep -q "^PPid:\s*$app_pid$" "/proc/$child/status" 2>/dev/null; then
        total=$(( total + $(rss "$child") ))
      fi
    done
    echo "web processes RSS idle: $(( total / 1024 )) MiB"
    kill "$app_pid" || true
  fi
  kill "$session" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
fi
