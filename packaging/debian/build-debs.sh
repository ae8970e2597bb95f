#!/bin/sh
# Builds the Debian packages from this tree with dpkg-deb: one build and
# install with the prefix /usr, split into the packages that `packages`
# names, each with its control file, shared-library dependencies
# (dpkg-shlibdeps), shlibs and ldconfig trigger for the libraries, the
# copyright and changelog. Then lintian, which must find no error.
#   packaging/debian/build-debs.sh [OUT-DIR]     (default build/debs)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=${1:-$ROOT/build/debs}
UPSTREAM=$(sed -n 's/^project(klumo VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
VERSION=$UPSTREAM-1
ARCH=$(dpkg --print-architecture)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
MAINTAINER="klumo developers <klumo@example.org>"
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

rm -rf "$OUT" && mkdir -p "$OUT/pkgs"
build=$OUT/build stage=$OUT/stage
cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKLUMO_BUILD_TESTS=OFF -DKLUMO_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$MULTIARCH" \
  -DKLUMO_SYSTEMD_SYSTEM_UNITDIR=/lib/systemd/system \
  -DKLUMO_SYSTEMD_USER_UNITDIR=/usr/lib/systemd/user \
  -DKLUMO_MODULES_LOAD_DIR=/usr/lib/modules-load.d -DKLUMO_INSTALL_INIT=OFF \
  -DCMAKE_SKIP_RPATH=ON -DKLUMO_PC_RELOCATABLE=OFF >/dev/null
cmake --build "$build" -j "$JOBS" >/dev/null
DESTDIR=$stage cmake --install "$build" --strip >/dev/null
make -s -C "$ROOT/kernel/linux" dkms_source DESTDIR="$stage" DKMS_SOURCE=/usr/src/klumo-$UPSTREAM
# Manual pages go compressed.
find "$stage/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} + 2>/dev/null || true

# Package stanzas with the placeholders filled in.
sed -e "s/@MULTIARCH@/$MULTIARCH/g" -e "s/@VERSION@/$VERSION/g" -e "s/@UPSTREAM@/$UPSTREAM/g" \
  "$HERE/packages" | grep -v '^#' > "$OUT/packages"
field() { # package field
  awk -v p="$1" -v f="$2" '
    /^Package: / { cur = $2 }
    cur == p && index($0, f ": ") == 1 { print substr($0, length(f) + 3) }' "$OUT/packages"
}
files() { # package
  awk -v p="$1" '
    /^Package: / { cur = $2; infiles = 0 }
    /^Files:/ { infiles = (cur == p); next }
    /^$/ { infiles = 0 }
    infiles { sub(/^ /, ""); print }' "$OUT/packages"
}

# dpkg-shlibdeps reads debian/control and the shlibs of the packages being built.
src=$OUT/src
mkdir -p "$src/debian"
printf 'Source: klumo\nMaintainer: %s\n\n' "$MAINTAINER" > "$src/debian/control"
for p in $(sed -n 's/^Package: //p' "$OUT/packages"); do
  printf 'Package: %s\nArchitecture: %s\n\n' "$p" "$(field "$p" Architecture)" >> "$src/debian/control"
done
printf 'libwktimer 1 libwktimer1 (>= %s)\nlibklumo 0 libklumo0 (>= %s)\n' "$VERSION" "$VERSION" \
  > "$src/debian/shlibs.local"

changelog=$OUT/changelog
cat > "$changelog" <<CHANGES
klumo ($VERSION) unstable; urgency=medium

  * Packages built from the source tree.

 -- $MAINTAINER  $(date -R -d @"${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}")
CHANGES

for p in $(sed -n 's/^Package: //p' "$OUT/packages"); do
  d=$OUT/pkgs/$p
  mkdir -p "$d/DEBIAN" "$d/usr/share/doc/$p"
  for f in $(files "$p"); do
    # shellcheck disable=SC2086
    for m in $(cd "$stage" && ls -d $f); do
      mkdir -p "$d/$(dirname "$m")"
      cp -a "$stage/$m" "$d/$m"
    done
  done
  cp "$HERE/copyright" "$d/usr/share/doc/$p/copyright"
  gzip -9n < "$changelog" > "$d/usr/share/doc/$p/changelog.Debian.gz"
  arch=$(field "$p" Architecture)
  [ "$arch" = any ] && arch=$ARCH
  depends=$(field "$p" Depends)
  elves=$(find "$d" -type f \( -perm -u+x -o -name '*.so*' \) -exec sh -c \
    'file -b "$1" | grep -q "^ELF.*dynamic"' _ {} \; -print)
  if [ -n "$elves" ]; then
    # shellcheck disable=SC2086
    shdeps=$(cd "$src" && dpkg-shlibdeps -O -S"$stage" -l"$stage/usr/lib/$MULTIARCH" \
      -x"$p" $elves 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
    depends=${depends:+$depends, }$shdeps
  fi
  case $p in
  libwktimer1|libklumo0)
    name=${p%[0-9]}
    so=$(echo "$name" | sed 's/^lib//')
    echo "lib$so ${p#"$name"} $p (>= $VERSION)" > "$d/DEBIAN/shlibs"
    echo "activate-noawait ldconfig" > "$d/DEBIAN/triggers"
    multi="Multi-Arch: same" ;;
  libwktimer-dev|libklumo-dev) multi="Multi-Arch: same" ;;
  *) multi="" ;;
  esac
  for script in postinst prerm; do
    if [ -f "$HERE/$p.$script" ]; then
      sed "s/@UPSTREAM@/$UPSTREAM/g" "$HERE/$p.$script" > "$d/DEBIAN/$script"
      chmod 755 "$d/DEBIAN/$script"
    fi
  done
  size=$(du -sk --exclude=DEBIAN "$d" | cut -f1)
  {
    echo "Package: $p"
    echo "Source: klumo"
    echo "Version: $VERSION"
    echo "Architecture: $arch"
    [ -n "$multi" ] && echo "$multi"
    echo "Maintainer: $MAINTAINER"
    echo "Installed-Size: $size"
    [ -n "$depends" ] && echo "Depends: $depends"
    recommends=$(field "$p" Recommends)
    [ -n "$recommends" ] && echo "Recommends: $recommends"
    echo "Section: $(field "$p" Section)"
    echo "Priority: optional"
    echo "Description: $(field "$p" Summary)"
    cat "$HERE/description"
  } > "$d/DEBIAN/control"
  (cd "$d" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | sort |
    xargs -r md5sum) > "$d/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$d" "$OUT/${p}_${VERSION}_${arch}.deb" >/dev/null
done
# Everything installed is in some package.
(cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) > "$OUT/staged"
for d in "$OUT"/pkgs/*; do
  (cd "$d" && find . -path ./DEBIAN -prune -o \( -type f -o -type l \) -print | sed 's|^\./||')
done | sort -u > "$OUT/packed"
left=$(comm -23 "$OUT/staged" "$OUT/packed")
[ -z "$left" ] || { echo "build-debs: installed but in no package:" >&2; echo "$left" >&2; exit 1; }
ls "$OUT"/*.deb

echo "--- lintian"
# Errors fail the build; warnings are shown.
lintian --fail-on error --suppress-tags "$(tr '\n' ',' < "$HERE/lintian-ignore" | sed 's/,$//')" \
  "$OUT"/*.deb
