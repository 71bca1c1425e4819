#!/usr/bin/env bash
# Test of the Debian package, as root on a machine where it may install and
# purge packages (CI): builds the package, runs lintian (no error allowed),
# installs it with apt-get, runs `lumeway-cli ping` and the real-browser test
# against the installed host found through Chromium's system manifest folder,
# then purges it and checks that none of its files or folders remain. The
# package is purged on every way out.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

PKG=lumeway-host
die() { echo "package-test.sh: $*" >&2; exit 1; }
step() { echo "== $* ($(($(date +%s) - started)) s)"; }

if [ "$(id -u)" != 0 ]; then
  echo "package-test.sh: skipped, installing a package needs root"
  exit 0
fi
# Never replace or remove an installation that this test did not make.
if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -qv "not-installed"; then
  die "$PKG is installed (or left configured) on this machine already; remove it first"
fi

started=$(date +%s)
work="$(mktemp -d /tmp/lumeway-package-test.XXXXXX)"
installed=0
cleanup() {
  if ((installed)); then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$PKG" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# apt reads the .deb as its own unprivileged user.
chmod 755 "$work"
mkdir -m 755 "$work/out"
export DEBIAN_FRONTEND=noninteractive

step "a text that is no extension id stops the build"
if cmake -S . -B "$work/bad-id" -G Ninja -DLUMEWAY_TESTS=OFF -DLUMEWAY_DEB=ON \
     '-DLUMEWAY_EXTENSION_IDS=jhkocpapehilhcgoboackiapdkkgpod"' >/dev/null 2>&1; then
  die "an id with a quote was taken into the manifest"
fi

step "building the package"
# Two ids: the test extension's and another, both must reach the manifests.
other_id=abcdefghijklmnopabcdefghijklmnop
bash scripts/package-deb.sh --out "$work/out" \
  --extension-id jhkocpapehilhcgoboackiapdkkgpodn --extension-id "$other_id" | tee "$work/build.log"
deb="$(tail -n 1 "$work/build.log")"
[ -f "$deb" ] || die "no package built"
version="$(dpkg-deb -f "$deb" Version)"
echo "$deb (version $version)"

step "lintian"
# Overridden tags (see the README) are not errors; any error fails the test.
timeout 300 lintian --fail-on error "$deb"

# What the package holds, and which of its folders exist before it comes.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' > "$work/contents"
while read -r p; do [ -d "$p" ] && echo "$p"; done < "$work/contents" > "$work/dirs-before" || true

step "apt-get install"
installed=1
timeout 600 apt-get install -y -qq "$deb" >/dev/null
dpkg -L "$PKG" | grep -vx '/\.' > "$work/listed"
for f in /usr/bin/lumeway-host /usr/bin/lumeway-cli; do [ -x "$f" ] || die "$f missing"; done
[ "$(command -v lumeway-cli)" = /usr/bin/lumeway-cli ] || die "lumeway-cli is not the installed one"

# Every browser folder holds the same manifest: the installed host, both
# extensions.
manifests=(/etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts /etc/opt/edge/native-messaging-hosts)
for dir in "${manifests[@]}"; do
  python3 - "$dir/com.lumeway.host.json" "$other_id" <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
want = {"name": "com.lumeway.host", "path": "/usr/bin/lumeway-host", "type": "stdio",
        "allowed_origins": ["chrome-extension://jhkocpapehilhcgoboackiapdkkgpodn/",
                            f"chrome-extension://{sys.argv[2]}/"]}
got = {k: m.get(k) for k in want}
assert got == want, f"{sys.argv[1]}: {got}"
EOF
done

step "lumeway-cli ping"
# A home of its own, so that nothing of root's is touched.
home="$work/home"
mkdir -p "$home"
out="$(HOME="$home" XDG_CONFIG_HOME= LUMEWAY_DATA_DIR= LUMEWAY_UPDATE_URL= LUMEWAY_SERVER= \
  timeout 60 lumeway-cli ping)"
echo "$out"
[ "$out" = "lumeway-host $version answers (protocol 1)" ] || die "unexpected ping answer (package version $version)"

step "browser test through /etc/chromium/native-messaging-hosts"
LUMEWAY_HOST=/usr/bin/lumeway-host LUMEWAY_MANIFEST=system timeout 300 bash scripts/browser-test.sh

step "apt-get purge"
timeout 300 apt-get purge -y -qq "$PKG" >/dev/null
installed=0
if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -qv "not-installed"; then
  die "$PKG is still known to dpkg after the purge: $(dpkg-query -W -f='${Status}' "$PKG")"
fi
left=()
while read -r p; do
  if [ -e "$p" ] || [ -L "$p" ]; then
    # A folder that was there before the package (/etc, /usr/bin...) stays.
    grep -qxF "$p" "$work/dirs-before" || left+=("$p")
  fi
done < <(sort -u "$work/listed" "$work/contents")
((${#left[@]} == 0)) || die "left after the purge: ${left[*]}"

step "package test passed"
