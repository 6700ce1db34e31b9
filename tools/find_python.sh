#!/usr/bin/env bash
# Prints the path of a Python >= 3.12 found on this machine, or fails.
# With an argument (e.g. 3.13), only that minor version will do.
set -u
want="${1:-}"
ok() {
  "$1" -c 'import sys, venv
want = sys.argv[1]
found = "%d.%d" % sys.version_info[:2]
sys.exit(0 if (found == want if want else sys.version_info >= (3, 12)) else 1)' "$want" >/dev/null 2>&1
}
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
echo "no Python ${want:->= 3.12} found (tried: ${candidates[*]:-nothing})" >&2
exit 1
