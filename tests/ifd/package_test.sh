#!/usr/bin/env bash
# package_test.sh - builds the IFD handler's Debian package from a built tree and checks it.
#
#   package_test.sh contents BUILD_DIR OUT_DIR "MODEL=PRODUCT_ID ..."
#       the files, the control fields, and a bundle that names every model's product id
#   package_test.sh pcscd BUILD_DIR OUT_DIR READERS_SCENARIO
#       pcscd loads the handler as unpacked from the package and lists the scenario's readers
set -u
mode="$1" build="$2" out="$3"
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dpkg-deb > /dev/null || { echo "dpkg-deb is not installed" >&2; exit 77; }
deb=$("$here/../../scripts/build-deb.sh" "$build" "$out") || fail "the package does not build"

case "$mode" in
contents)
    models="$4"
    files=$(dpkg-deb -c "$deb" | awk '{print $6 ($7 == "->" ? " -> " $8 : "")}')
    expect_file() { grep -qxF "$1" <<< "$files" || fail "no $1 in the package"; }
    expect_file ./usr/lib/pcsc/drivers/serial/libifdorvan.so
    expect_file ./usr/lib/pcsc/drivers/ifd-orvan.bundle/Contents/Info.plist
    expect_file "./usr/lib/pcsc/drivers/ifd-orvan.bundle/Contents/Linux/libifdorvan.so -> ../../../serial/libifdorvan.so"
    expect_file ./usr/lib/orvan-ifd/lib/libceplatform.so
    expect_file ./usr/lib/orvan-ifd/lib/libwinscard.so
    count=0
    for entry in $models; do
        expect_file "./usr/lib/orvan-ifd/drivers/${entry%%=*}.so"
        count=$((count + 1))
    done
    [ "$count" = 19 ] || fail "$count models named, 19 expected"
    info=$(dpkg-deb -I "$deb")
    for field in "Package: orvan-ccid-ifd" "Provides: pcsc-ifd-handler" "Architecture: $(dpkg --print-architecture)"; do
        grep -qF " $field" <<< "$info" || fail "control field '$field' missing"
    done
    plist=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/pcsc/drivers/ifd-orvan.bundle/Contents/Info.plist)
    products=$(sed -n '/<key>ifdProductID<\/key>/,/<\/array>/p' <<< "$plist" | sed -n 's/.*<string>\(.*\)<\/string>.*/\1/p')
    vendors=$(sed -n '/<key>ifdVendorID<\/key>/,/<\/array>/p' <<< "$plist" | grep -c '<string>')
    expected=""
    for entry in $models; do expected+=$(printf '0x%x' "${entry#*=}")$'\n'; done
    [ "$products" = "${expected%$'\n'}" ] || fail "the bundle's product ids differ from the models': $products"
    [ "$vendors" = 19 ] || fail "$vendors vendor ids in the bundle, 19 expected"
    grep -q '<string>libifdorvan.so</string>' <<< "$plist" || fail "the bundle names another executable"
    echo "package $deb: handler, bundle of 19 models, platform and drivers"
    ;;
pcscd)
    root="$out/root"
    rm -rf "$root"
    dpkg-deb -x "$deb" "$root" || fail "the package does not unpack"
    listed=$("$here/private-pcscd.sh" "$root/usr/lib/pcsc/drivers/serial/libifdorvan.so" "$4" "$out/pcscd" \
        opensc-tool --list-readers)
    status=$?
    [ $status = 77 ] && exit 77
    echo "$listed"
    [ $status = 0 ] || fail "opensc-tool ended with $status"
    for reader in "Orvan apdu 00 00" "Orvan tpdu 01 00" "Orvan dual 02 00" "Orvan dual 02 01"; do
        grep -qF "$reader" <<< "$listed" || fail "pcscd does not list $reader"
    done
    ;;
*)
    echo "usage: $0 contents|pcscd BUILD_DIR OUT_DIR ARG" >&2
    exit 64
    ;;
esac
