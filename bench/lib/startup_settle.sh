#!/usr/bin/env bash
# Untimed, before each run: lets the previous launcher end by itself (it exits once the
# game is started) and stops the game, so that no run shares the machine with the last.
#   startup_settle.sh STATE_DIR
set -u
state=$1
if [[ -f $state/launcher.pid ]]; then
  pid=$(<"$state/launcher.pid")
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "startup_settle: the launcher $pid did not end after starting the game" >&2
    kill -KILL -- "-$pid" 2>/dev/null || true
    exit 1
  fi
  rm -f "$state/launcher.pid"
fi
if [[ -f $state/game.pid ]]; then
  pid=$(<"$state/game.pid")
  if grep -qs quorvale-demo-game "/proc/$pid/cmdline"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
  fi
  rm -f "$state/game.pid"
fi
exit 0
