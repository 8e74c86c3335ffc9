#!/usr/bin/env bash
# Installs the missing Debian packages of a package list: scripts/debian-packages, or the list file
# named as the argument; with the argument "demo", only the packages of scripts/debian-packages
# marked demo. Needs root for the install; without root it only says what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=$here/debian-packages
group=
if [[ -f "${1:-}" ]]; then list=$1; else group=${1:-}; fi
missing=()
while read -r pkg mark; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  [[ -n "$group" && "$mark" != "$group" ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done < "$list"
[[ ${#missing[@]} -eq 0 ]] && exit 0
if [[ $(id -u) -ne 0 ]]; then
  echo "missing Debian packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A package named "name:arch" comes from a foreign architecture, which dpkg must know first.
for pkg in "${missing[@]}"; do
  arch=${pkg#*:}
  if [[ "$arch" != "$pkg" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
done
# tshark decodes the emulated device's USB captures from files only: no capture group for users.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
