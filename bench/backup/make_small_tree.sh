#!/usr/bin/env bash
# Makes the small-files tree of the backup benchmarks: COUNT files (default 300000) of 50 to
# 3,000 bytes, a hundred to a folder, half text and half random, the same for the same SEED
# (default 1). A finished tree of that count and seed in FOLDER is kept as it is.
# Usage: make_small_tree.sh BUILD_DIR FOLDER [COUNT] [SEED]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
build="${1:?usage: make_small_tree.sh BUILD_DIR FOLDER [COUNT] [SEED]}"
folder="${2:?usage: make_small_tree.sh BUILD_DIR FOLDER [COUNT] [SEED]}"
backup_programs "$build"
mkdir -p "$folder"
"$bench" --small-tree "$folder" "${3:-300000}" "${4:-1}"
