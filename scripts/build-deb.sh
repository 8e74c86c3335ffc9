#!/usr/bin/env bash
# build-deb.sh - packs the pcsc-lite IFD handler of a configured and built tree into a Debian
# package with dpkg-deb: the handler in pcscd's serial-driver folder, its hot-plug bundle, and the
# emulated platform with the nineteen driver libraries in /usr/lib/orvan-ifd.
#
#   build-deb.sh BUILD_DIR OUT_DIR     prints the package's path
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
package=orvan-ccid-ifd
version=1.0
arch=$(dpkg --print-architecture)
stage="$out/stage"

rm -rf "$stage"
cmake --install "$build" --component ifd --prefix "$stage/usr" > "$out/install.log"
doc="$stage/usr/share/doc/$package"
mkdir -p "$doc" "$stage/DEBIAN"
cp "$here/scenarios/demo.txt" "$doc/scenario-example.txt"
cat > "$doc/reader.conf.example" << 'CONF'
# A reader of a scenario, served by the IFD handler; copy into /etc/reader.conf.d/ and name the
# scenario file (and, after a second colon, one of its readers).
FRIENDLYNAME "Orvan VX30U"
DEVICENAME scenario:/usr/share/doc/orvan-ccid-ifd/scenario-example.txt:vx30u
LIBPATH /usr/lib/pcsc/drivers/serial/libifdorvan.so
CHANNELID 0
CONF
size=$(du -sk "$stage/usr" | cut -f1)
cat > "$stage/DEBIAN/control" << CONTROL
Package: $package
Version: $version
Architecture: $arch
Maintainer: Orvan CCID driver developers <root@localhost>
Depends: libc6, libstdc++6, libgcc-s1
Enhances: pcscd
Provides: pcsc-ifd-handler
Section: misc
Priority: optional
Installed-Size: $size
Description: pcsc-lite IFD handler hosting the Orvan USB CCID reader driver
 pcscd loads the handler as a reader driver. Inside pcscd it starts an
 emulated Windows CE device and hosts one of the nineteen builds of the
 Orvan CCID driver on it; reader.conf entries name simulated readers and
 cards with DEVICENAME scenario:FILE[:READER].
CONTROL
deb="$out/${package}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$deb" > /dev/null
echo "$deb"
