#!/bin/sh
# Checks the Debian packages that `make deb` built into DIR: lintian finds no
# tag in them (pedantic ones included, the overrides in debian/ aside), and
# unpacked into a temporary root they are a working install, on which pavi
# runs and examples/check_install.sh passes, libpavi-dev holds the README
# and the examples, and python3-pavi's module renders offline over the
# packaged library.
#   check_deb.sh DIR
set -eu

dir=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/pavi-deb-XXXXXX")
trap 'rm -rf "$root"' EXIT

echo "-- lintian"
lintian --fail-on error,warning,info,pedantic --display-info --pedantic "$dir"/pavi_*.changes

echo "-- unpacked"
for package in libpavi0 libpavi-dev pavi python3-pavi; do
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
# Debian's python3, where python3-cffi and python3-numpy are.
PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c '
import sys, pavi
root, version = sys.argv[1:]
assert pavi.__file__.startswith(root) and pavi.__version__ == version, (pavi.__file__, pavi.__version__)
assert any(root in line and "libpavi.so.0" in line for line in open("/proc/self/maps"))
with pavi.Engine(offline=True) as engine:
    engine.play(pavi.Sound([0.5] * 10, 48000), quality="drop")
    assert list(engine.render(11)[:, 1]) == [0.5] * 10 + [0]
' "$root" "$version"
echo "Debian packages ok"
