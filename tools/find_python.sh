#!/usr/bin/env bash
# Prints the path of a Python >= 3.12 found on this machine, or fails.
set -u
ok() { "$1" -c 'import sys, venv; sys.exit(0 if sys.version_info >= (3, 12) else 1)' >/dev/null 2>&1; }
candidates=()
for name in python3.13 python3.12 python3.14; do
  command -v "$name" >/dev/null 2>&1 && candidates+=("$(command -v "$name")")
done
root="${PYENV_ROOT:-$HOME/.pyenv}"
for dir in "$root"/versions/3.1[2-9]*/bin; do
  [ -x "$dir/python3" ] && candidates+=("$dir/python3")
done
for exe in /usr/bin/python3.1[2-9] /usr/local/bin/python3.1[2-9]; do
  [ -x "$exe" ] && candidates+=("$exe")
done
command -v python3 >/dev/null 2>&1 && candidates+=("$(command -v python3)")
for exe in "${candidates[@]}"; do
  if ok "$exe"; then
    # Resolve pyenv shims to the real interpreter.
    "$exe" -c 'import sys; print(sys.executable)'
    exit 0
  fi
done
echo "no Python >= 3.12 found (tried: ${candidates[*]:-nothing})" >&2
exit 1
