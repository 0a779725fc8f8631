#!/bin/sh
# Runs the autopkgtest of debian/tests/control over the Debian packages that
# `make deb` built into DIR, in a throwaway chroot: a minimal Debian of this
# machine's release made by debootstrap, used through autopkgtest's chroot
# server, which installs the packages and what the test depends on into it.
# Needs root, debootstrap, autopkgtest and the Debian mirror (MIRROR); it is
# not part of `make test`.
#   check_autopkgtest.sh DIR
set -eu

dir=$(cd "$1" && pwd)
# shellcheck disable=SC1091 # the release names the suite
. /etc/os-release
work=$(mktemp -d "${TMPDIR:-/var/tmp}/pavi-autopkgtest-XXXXXX")
# The chroot's mounts live in a mount namespace of their own and end with it,
# so removing the folder never reaches the host's /dev, /proc or /sys.
trap 'rm -rf "$work"' EXIT

echo "-- debootstrap $VERSION_CODENAME"
debootstrap --variant=minbase "$VERSION_CODENAME" "$work/root" \
    "${MIRROR:-http://deb.debian.org/debian}" >"$work/debootstrap.log" ||
    { tail "$work/debootstrap.log" >&2; exit 1; }

echo "-- autopkgtest"
# The tree the packages were built from (make deb's copy) holds the test; the
# host's TMPDIR means nothing in the chroot.
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private sh -c '
    root=$1 dir=$2
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    env -u TMPDIR autopkgtest "$dir"/libpavi0_*.deb "$dir"/libpavi-dev_*.deb "$dir"/pavi_*.deb "$dir/src" \
        -- chroot "$root"' sh "$work/root" "$dir"
echo "autopkgtest ok"
