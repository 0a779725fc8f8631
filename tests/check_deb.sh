#!/bin/sh
# Checks the Debian packages that `make deb` built into DIR: lintian finds no
# tag in them (pedantic ones included, the overrides in debian/ aside), and
# unpacked into a temporary root they are a working install, on which pavi
# runs and examples/check_install.sh passes, and libpavi-dev holds the README
# and the examples.
#   check_deb.sh DIR
set -eu

dir=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/pavi-deb-XXXXXX")
trap 'rm -rf "$root"' EXIT

echo "-- lintian"
lintian --fail-on error,warning,info,pedantic --display-info --pedantic "$dir"/pavi_*.changes

echo "-- unpacked"
for package in libpavi0 libpavi-dev pavi; do
    dpkg-deb -x "$dir/${package}_"*.deb "$root"
done
# The packaged program finds the library in the system's folders only.
LD_LIBRARY_PATH=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
export LD_LIBRARY_PATH
version=$(dpkg-deb -f "$dir"/pavi_*.deb Version)
[ "$("$root/usr/bin/pavi" --version)" = "$version" ] || {
    echo "pavi --version does not say $version" >&2
    exit 1
}
doc=$root/usr/share/doc/libpavi-dev
[ -f "$doc/README.md.gz" ] || { echo "libpavi-dev has no README" >&2; exit 1; }
for example in "$here"/../examples/*.c "$here/../examples/CMakeLists.txt"; do
    cmp "$example" "$doc/examples/$(basename "$example")"
done
sh "$here/../examples/check_install.sh" --root "$root"
echo "Debian packages ok"
