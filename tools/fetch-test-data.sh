#!/usr/bin/env bash
# Fetches the public test data that the tests read, into the folder given (the build's
# testdata/). Nothing is fetched when it is already there.
set -euo pipefail
dest=${1:?usage: fetch-test-data.sh DEST}
mkdir -p "$dest"
