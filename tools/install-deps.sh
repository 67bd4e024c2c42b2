#!/usr/bin/env bash
# Installs the Debian packages given as arguments that are not installed yet.
# Does nothing (and needs no network) when every one is already there. When another install
# holds the package manager's lock, waits for it (up to LOCK_WAIT_SECONDS, default 900).
set -euo pipefail

missing=()
for pkg in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
((${#missing[@]} == 0)) && exit 0

echo "Installing missing packages: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
    run=()
else
    run=(sudo)
fi
lock_wait=${LOCK_WAIT_SECONDS:-900}

# apt-get waits for dpkg's lock when told to, but not for the lock of its package lists, so a
# refusal to lock is retried until the wait is used up; any other failure ends at once.
apt() {
    local deadline=$((SECONDS + lock_wait)) log status told=0
    log=$(mktemp)
    while :; do
        # The output is shown as it comes and kept, to tell a held lock from other failures.
        set +e
        "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get \
            -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>&1 | tee "$log"
        status=${PIPESTATUS[0]}
        set -e
        if ((status == 0)); then
            rm -f "$log"
            return 0
        fi
        if ! grep -qE 'Could not get lock|Unable to (acquire|lock)' "$log" ||
            ((SECONDS >= deadline)); then
            rm -f "$log"
            return "$status"
        fi
        if ((told == 0)); then
            echo "Another program holds the package manager's lock; waiting for it (up to ${lock_wait}s)"
            told=1
        fi
        sleep 5
    done
}

# Services a package would start (nginx) are never started: the project runs private instances,
# and a machine without an init system would fail the install. A policy-rc.d answering 101 is
# put in place for the install and removed afterwards, unless the machine had one already.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
    "${run[@]}" sh -c 'printf "#!/bin/sh\nexit 101\n" >"$1" && chmod 755 "$1"' sh "$policy"
    trap '"${run[@]}" rm -f "$policy"' EXIT
fi

apt update
apt install -y --no-install-recommends "${missing[@]}"
