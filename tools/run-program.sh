#!/usr/bin/env bash
# Runs the whole road in the sandbox world (tools/sandbox/world.py): the built program from fresh
# data folders under the build folder, against the stand-in patch service, the download server
# serving the build's signed packages (the agent's, and the next setup build's), and the telemetry
# and beacon collector. The program downloads and starts the agent itself. With a display its
# window shows there. Without one it runs under a private Xvfb server, writes a screenshot of its
# window every few seconds and ends after RUN_SECONDS (or when the program exits first).
#
# Usage: tools/run-program.sh <program> [arguments...]
# Settings (environment): BUILD_DIR (default: the folder above the program's), SCREENSHOT
# (default build/vastmoor-window.png), RUN_SECONDS (180), SCREENSHOT_EVERY (5), SETUP_BUILD (the
# setup build the patch service offers: 2254, the program's own; 2300 makes it update itself).
set -u

program=${1:?usage: run-program.sh <program> [arguments...]}
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=${BUILD_DIR:-$(dirname "$(dirname "$program")")}
setup_build=${SETUP_BUILD:-2254}

# The world says why when it cannot run here; the program never runs outside it.
python3 "$here/sandbox/world.py" --check || exit

# The build packs them (target sandbox_packages); a build with a release key cannot sign any.
packages="$build_dir/sandbox/packages"
if [[ ! -f "$packages/agent-1300.kvt" ]]; then
    echo "No signed packages in $packages: build the sandbox_packages target (a build configured" \
         "with a release key has no sandbox key to sign them with)." >&2
    exit 1
fi

data="$build_dir/run-data"
logs="$build_dir/run-world"
rm -rf "$data" "$logs"
mkdir -p "$data" "$logs"
# The served tree and the patch scenario; the world's log folder holds them beside the logs.
python3 -B "$here/sandbox/make_world.py" --packages "$packages" --out "$logs/served" \
    --setup-build "$setup_build" >/dev/null || exit
echo "Data folders: $data; the world's and the peers' logs: $logs"
world=(python3 "$here/sandbox/world.py" --build-dir "$build_dir" --data-root "$data"
       --log-dir "$logs" --ca-dir "$build_dir/sandbox/ca" --tree "$logs/served"
       --peer patch --peer download --peer telemetry --peer beacon
       --follow "Vastmoor Setup.exe")

if [[ -n "${DISPLAY:-}" ]]; then
    # The program's home is its own, so the display's cookie is named where it is.
    xauthority=${XAUTHORITY:-$HOME/.Xauthority}
    [[ -r "$xauthority" ]] && world+=(--env "XAUTHORITY=$xauthority")
    exec "${world[@]}" -- "$program" "$@"
fi

screenshot=${SCREENSHOT:-build/vastmoor-window.png}
run_seconds=${RUN_SECONDS:-180}
every=${SCREENSHOT_EVERY:-5}

workdir=$(mktemp -d /tmp/vastmoor-run.XXXXXX)
cleanup() {
    [[ -n "${app:-}" ]] && kill "$app" 2>/dev/null
    wait "${app:-}" 2>/dev/null
    [[ -n "${xvfb:-}" ]] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$workdir"
}
trap cleanup EXIT

# Xvfb picks a free display and tells it on the descriptor it is given. The world reaches it
# through its socket file.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp >"$workdir/xvfb.log" 2>&1 &
xvfb=$!
read -r -t 20 -u "$display_fd" number || { echo "Xvfb did not start" >&2; cat "$workdir/xvfb.log" >&2; exit 1; }
exec {display_fd}<&-
export DISPLAY=":$number"
echo "No display: running under Xvfb on $DISPLAY for ${run_seconds}s; screenshots go to $screenshot"
# A picture of an earlier run must not pass for this one's.
rm -f "$screenshot"

"${world[@]}" -- "$program" "$@" &
app=$!

window_id() {
    xwininfo -root -tree 2>/dev/null | awk '/"Quillmar Bootstrapper"/ { print $1; exit }'
}

ended_by_us=0
deadline=$((SECONDS + run_seconds))
next_shot=$SECONDS
while kill -0 "$app" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
        echo "Ending the run after ${run_seconds}s."
        ended_by_us=1
        kill "$app" 2>/dev/null
        break
    fi
    # Until the window is there, look for it every second: a short road would end unseen.
    if ((SECONDS >= next_shot)); then
        id=$(window_id)
        if [[ -n "$id" ]] && import -window "$id" "$workdir/shot.png" 2>/dev/null; then
            mv -f "$workdir/shot.png" "$screenshot"
            echo "screenshot: $screenshot"
            next_shot=$((SECONDS + every))
        fi
    fi
    sleep 1
done
wait "$app"
status=$?
app=
if ((ended_by_us)); then
    exit 0
fi
echo "The program ended with exit code $status."
exit "$status"
