#!/usr/bin/env bash
# One timed start of the launcher: starts it on its own and returns as soon as the game
# it starts has written its start line. QV_DEMO_GAME_LOG names a FIFO, so the read
# below wakes the moment the game writes, with no polling.
#   startup_launch.sh LAUNCHER STATE_DIR
# Leaves the launcher's and the game's pids in STATE_DIR for startup_settle.sh.
set -eu
setsid "$1" </dev/null >>"$2/launcher.out" 2>&1 &
echo $! >"$2/launcher.pid"
IFS= read -r line <"$QV_DEMO_GAME_LOG"
echo "${line##* }" >"$2/game.pid"
