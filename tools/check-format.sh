#!/usr/bin/env bash
# Fails when a C++ file of the project is not in the layout that .clang-format describes.
# `bash tools/check-format.sh --fix` rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp')
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format: run 'bash tools/check-format.sh --fix' to lay these files out" >&2
  exit 1
fi
