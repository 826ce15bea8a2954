#!/usr/bin/env bash
# Builds the Debian package from the build folder, checks that it holds every
# file a desktop and a service installation need, and validates those files
# with Debian's own tools: the units with systemd-analyze (the system unit's
# sandbox must rate an exposure of 2.0 or lower) and the package with lintian
# (no error, no warning).
#   check_package.sh BUILD_DIR WITH_DESKTOP(0|1)
set -euo pipefail
build="$1"; desktop="$2"
work="$(mktemp -d /tmp/vex-package-check.XXXXXX)"
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; exit 1; }
deb="$(ls "$work"/out/vex-storage_*.deb)"
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Depends Recommends

required=(
  usr/bin/vex-storage-node
  usr/lib/systemd/user/vex-storage-node.service
  usr/lib/systemd/system/vex-storage-node.service
  usr/lib/sysusers.d/vex-storage.conf
  usr/share/doc/vex-storage/copyright
  usr/share/doc/vex-storage/changelog.gz
  usr/share/applications/vex-storage.desktop
  usr/share/metainfo/io.vexstorage.VexStorage.metainfo.xml
  usr/share/man/man1/vex-storage-node.1.gz
  usr/share/man/man1/vex-storage.1.gz
  usr/share/icons/hicolor/scalable/apps/vex-storage.svg
)
for size in 16 24 32 48 64 128 256 512; do
  required+=("usr/share/icons/hicolor/${size}x${size}/apps/vex-storage.png")
done
[ "$desktop" = 1 ] && required+=(usr/bin/vex-storage)
dpkg-deb -x "$deb" "$work/root"
missing=0
for f in "${required[@]}"; do
  [ -e "$work/root/$f" ] || { echo "missing from the package: /$f"; missing=1; }
done
[ "$missing" = 0 ]
dpkg-deb -f "$deb" Depends | grep -q fonts-inter || { echo "Depends lacks fonts-inter"; exit 1; }
# The desktop program carries its catalogs and Qt's as resources (whose
# names are stored in UTF-16): nothing to install beside it.
if [ "$desktop" = 1 ]; then
  for qm in vex_storage_en.qm vex_storage_ru.qm qtbase_en.qm qtbase_ru.qm; do
    /usr/bin/python3 -c 'import sys; sys.exit(sys.argv[2].encode("utf-16-be") not in open(sys.argv[1], "rb").read())' \
      "$work/root/usr/bin/vex-storage" "$qm" || { echo "vex-storage lacks the catalog $qm"; exit 1; }
  done
fi

desktop-file-validate "$work/root/usr/share/applications/vex-storage.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/io.vexstorage.VexStorage.metainfo.xml"
# systemd-analyze looks for ExecStart= on this machine: point it into the package.
for kind in user system; do
  mkdir -p "$work/$kind"
  sed "s#=/usr/bin/#=$work/root/usr/bin/#" "$work/root/usr/lib/systemd/$kind/vex-storage-node.service" \
    > "$work/$kind/vex-storage-node.service"
  systemd-analyze verify --man=no "$work/$kind/vex-storage-node.service"
done
security="$(systemd-analyze security --offline=true "$work/system/vex-storage-node.service" 2>&1)" \
  || { echo "$security"; exit 1; }
exposure="$(sed -n 's/.*Overall exposure level for vex-storage-node.service: \([0-9.]*\).*/\1/p' <<<"$security")"
echo "system unit exposure: ${exposure:-?}"
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' \
  || { echo "$security" | grep '✗'; echo "the system unit's exposure is above 2.0"; exit 1; }
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  out="$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)"
  [ -z "$out" ] || { echo "man -l $(basename "$page"): $out"; exit 1; }
  MANWIDTH=80 man -l "$page" | grep -q "0.0.1" || { echo "$(basename "$page") lacks the version"; exit 1; }
done
# Lintian: no error and no warning (informational tags are allowed).
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --tag-display-limit 0 "$deb"
else
  echo "lintian is not installed (scripts/install-deps installs it)"; exit 1
fi
echo "package check passed"
