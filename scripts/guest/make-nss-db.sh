#!/usr/bin/env bash
# make-nss-db.sh DIR - the NSS database that QEMU's emulated card (certificates backend) reads:
# three self-signed certificates with their keys, named card-cert1 .. card-cert3, made with
# certutil (libnss3-tools). Does nothing when DIR already holds them.
set -euo pipefail
db=$1
if [[ -f "$db/cert9.db" ]] && certutil -d "sql:$db" -L -n card-cert3 > /dev/null 2>&1; then exit 0; fi
rm -rf "$db.tmp"
mkdir -p "$db.tmp"
certutil -N -d "sql:$db.tmp" --empty-password
head -c 64 /dev/urandom > "$db.tmp/noise"
for i in 1 2 3; do
  certutil -S -d "sql:$db.tmp" -n "card-cert$i" -s "CN=Test card certificate $i" -x -t "CT,C,C" \
    -k rsa -g 1024 -v 120 -m "$i" -z "$db.tmp/noise" > /dev/null 2>&1
done
rm -f "$db.tmp/noise"
rm -rf "$db"
mv "$db.tmp" "$db"
