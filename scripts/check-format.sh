#!/bin/sh
# The C and C++ sources follow .clang-format; fuzz corpora are data, not code.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | grep -v '/corpus/')
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
echo "check-format: $(echo "$files" | wc -l) files as .clang-format says"
