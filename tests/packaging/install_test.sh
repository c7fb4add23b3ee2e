#!/usr/bin/env bash
# Installs the built programs into a temporary prefix and checks every file the desktop
# needs, then builds the Debian package and checks its control fields and file list.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
sizes=(16 24 32 48 64 128 256 512)
want=(bin/vorn-desktop bin/vorn-tunnel share/applications/vorn-desktop.desktop
  share/icons/hicolor/scalable/apps/vorn-desktop.svg)
for s in "${sizes[@]}"; do want+=("share/icons/hicolor/${s}x${s}/apps/vorn-desktop.png"); done
for f in "${want[@]}"; do [ -f "$prefix/$f" ] || fail "$f not installed"; done
extra="$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort | comm -23 - <(printf '%s\n' "${want[@]}" | sort))"
[ -z "$extra" ] || fail "unexpected files installed: $extra"
[ "$("$prefix/bin/vorn-desktop" --version)" = "v0.5.0" ] || fail "installed program's --version"

entry="$prefix/share/applications/vorn-desktop.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate"
for line in "Exec=vorn-desktop" "Icon=vorn-desktop" "Name=Vorn Desktop" "Type=Application"; do
  grep -qx "$line" "$entry" || fail "launcher lacks $line"
done
for s in "${sizes[@]}"; do
  got="$(identify -format '%wx%h %m' "$prefix/share/icons/hicolor/${s}x${s}/apps/vorn-desktop.png")"
  [ "$got" = "${s}x${s} PNG" ] || fail "icon ${s}x${s} is $got"
done
rsvg-convert --width 64 "$prefix/share/icons/hicolor/scalable/apps/vorn-desktop.svg" > /dev/null ||
  fail "the scalable icon does not render"

cpack -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" > "$work/cpack.log" || {
  cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/deb/*.deb)"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vorn-desktop ] || fail "Package: $(field Package)"
[ "$(field Version)" = 0.5.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description missing"
depends="$(field Depends)"
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1 libsecret-1-0 libcurl libssl3 \
  libsqlite3-0 libc6; do
  case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends";; esac
done
listing="$(dpkg-deb -c "$deb")"
files="$(awk '{print $6}' <<< "$listing")"
for f in "${want[@]}"; do
  grep -qx "./usr/$f" <<< "$files" || fail "package lacks /usr/$f"
done
grep -q '^-rwxr-xr-x root/root .* \./usr/bin/vorn-desktop$' <<< "$listing" ||
  fail "/usr/bin/vorn-desktop is not an executable owned by root"
echo "PASS: install and package ($(basename "$deb"), Depends: $depends)"
