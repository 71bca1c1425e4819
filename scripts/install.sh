#!/usr/bin/env bash
# Builds a release binary, installs lumeway-host and lumeway-cli, registers the
# native-messaging host "com.lumeway.host" with Chromium, Google Chrome, Brave
# and Microsoft Edge, and ends with `lumeway-cli ping` against the installed
# host.
#
#   bash scripts/install.sh [--system] [--prefix DIR] [--extension-id ID]...
#                           [--no-deps] [--uninstall]
#
# Per user (default): binaries in ~/.local/bin, manifests in each browser's
# per-user NativeMessagingHosts folder. With --system (as root): binaries in
# /usr/local/bin, manifests in the browsers' system folders under /etc.
# Extension ids for "allowed_origins": --extension-id (repeatable) or
# LUMEWAY_EXTENSION_IDS (ids separated by blanks or commas); the default is
# the id of the extension in tests/browser/extension. Every file and folder
# the installer creates is listed in <prefix>/share/lumeway/installed-files,
# which --uninstall (or scripts/uninstall.sh) follows to remove exactly those.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
umask 022  # manifests and folders must be readable by the browsers

HOST_NAME="com.lumeway.host"
DEFAULT_EXTENSION_ID="jhkocpapehilhcgoboackiapdkkgpodn"

die() { echo "install.sh: $*" >&2; exit 1; }

system=0; uninstall=0; deps=1; prefix="${LUMEWAY_PREFIX:-}"
ids=()
while (($#)); do
  case "$1" in
    --system) system=1 ;;
    --uninstall) uninstall=1 ;;
    --no-deps) deps=0 ;;
    --prefix) [ $# -ge 2 ] || die "--prefix needs a folder"; prefix="$2"; shift ;;
    --prefix=*) prefix="${1#*=}" ;;
    --extension-id) [ $# -ge 2 ] || die "--extension-id needs an id"; ids+=("$2"); shift ;;
    --extension-id=*) ids+=("${1#*=}") ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  shift
done

if ((system)) && [ "$(id -u)" != 0 ]; then
  die "--system installs for every user and needs root: sudo bash scripts/install.sh --system"
fi
if [ -z "$prefix" ]; then
  if ((system)); then prefix=/usr/local; else prefix="$HOME/.local"; fi
fi
case "$prefix" in /*) ;; *) prefix="$(pwd)/$prefix" ;; esac
record="$prefix/share/lumeway/installed-files"

if ((uninstall)); then
  exec bash "$here/scripts/uninstall.sh" --prefix "$prefix"
fi

if ((${#ids[@]} == 0)); then ids=("${LUMEWAY_EXTENSION_IDS:-$DEFAULT_EXTENSION_ID}"); fi
read -r -a ids <<<"$(printf '%s ' "${ids[@]}" | tr ',' ' ')"
((${#ids[@]})) || die "no extension id given"
for id in "${ids[@]}"; do
  # An id is 32 letters a-p; anything else would not be a Chromium origin.
  [[ "$id" =~ ^[a-p]{32}$ ]] || die "not an extension id: \"$id\" (32 letters a to p)"
done

# The folders where each browser looks for host manifests on Linux.
if ((system)); then
  manifest_dirs=(
    /etc/chromium/native-messaging-hosts           # Chromium
    /etc/opt/chrome/native-messaging-hosts         # Google Chrome, read by Brave too
    /etc/opt/edge/native-messaging-hosts           # Microsoft Edge
  )
else
  config="${XDG_CONFIG_HOME:-$HOME/.config}"
  manifest_dirs=(
    "$config/chromium/NativeMessagingHosts"
    "$config/google-chrome/NativeMessagingHosts"
    "$config/BraveSoftware/Brave-Browser/NativeMessagingHosts"
    "$config/microsoft-edge/NativeMessagingHosts"
  )
fi

if ((deps)); then bash scripts/setup-deps.sh build; fi
bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DLUMEWAY_TESTS=OFF

# A fresh install replaces an earlier one at the same prefix completely.
if [ -f "$record" ]; then bash "$here/scripts/uninstall.sh" --prefix "$prefix" --quiet; fi

created=()  # "dir PATH" and "file PATH" lines, in creation order
make_dirs() {  # mkdir -p that remembers the folders it made
  local dir="$1" missing=()
  while [ ! -d "$dir" ]; do missing=("$dir" "${missing[@]}"); dir="$(dirname "$dir")"; done
  for dir in "${missing[@]}"; do mkdir "$dir"; created+=("dir $dir"); done
}

json_string() {  # a JSON string for a path without control characters
  local s="$1"
  [[ "$s" != *[[:cntrl:]]* ]] || die "path with a control character: $s"
  s="${s//\\/\\\\}"; s="${s//\"/\\\"}"
  printf '"%s"' "$s"
}

make_dirs "$prefix/bin"
make_dirs "$prefix/share/lumeway"
cmake --install build-release --prefix "$prefix" >/dev/null
# install_manifest.txt has no line end after its last line.
while IFS= read -r f || [ -n "$f" ]; do [ -n "$f" ] && created+=("file $f"); done < build-release/install_manifest.txt
host_path="$prefix/bin/lumeway-host"
[ -x "$host_path" ] || die "the build installed no $host_path"

origins=""
for id in "${ids[@]}"; do origins+="${origins:+, }\"chrome-extension://$id/\""; done
manifest="{
  \"name\": \"$HOST_NAME\",
  \"description\": \"Lumeway: plays web videos on the TVs of the local network\",
  \"path\": $(json_string "$host_path"),
  \"type\": \"stdio\",
  \"allowed_origins\": [$origins]
}"
for dir in "${manifest_dirs[@]}"; do
  make_dirs "$dir"
  printf '%s\n' "$manifest" > "$dir/$HOST_NAME.json"
  chmod 644 "$dir/$HOST_NAME.json"
  created+=("file $dir/$HOST_NAME.json")
done

printf '%s\n' "${created[@]}" "file $record" > "$record"

echo "installed $host_path and $prefix/bin/lumeway-cli"
for dir in "${manifest_dirs[@]}"; do echo "registered $HOST_NAME in $dir"; done
echo "allowed extensions: ${ids[*]}"
case ":$PATH:" in *":$prefix/bin:"*) ;; *) echo "note: $prefix/bin is not on your PATH" ;; esac
"$prefix/bin/lumeway-cli" ping
