#!/usr/bin/env bash
# LumewaySetup.exe under Wine, in the Wine prefix of the run (WINEPREFIX,
# made by scripts/windows-tests.sh): a silent install must leave the
# programs, the manifest naming the installed host, the four browsers' keys
# and the "installed programs" entry; the silent uninstall must take all of
# it back, files and keys.
#
#   bash tests/windows/installer_test.sh DIR    (DIR: the Windows build)
set -euo pipefail
dir="$(realpath -m "${1:-build-win}")"
setup="$dir/LumewaySetup.exe"
fail() { echo "installer test: $*" >&2; exit 1; }
[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set (run it from scripts/windows-tests.sh)"
[ -f "$setup" ] || fail "no $setup"

keys=(
  'HKCU\Software\Google\Chrome\NativeMessagingHosts\com.lumeway.host'
  'HKCU\Software\Chromium\NativeMessagingHosts\com.lumeway.host'
  'HKCU\Software\Microsoft\Edge\NativeMessagingHosts\com.lumeway.host'
  'HKCU\Software\BraveSoftware\Brave-Browser\NativeMessagingHosts\com.lumeway.host'
)
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Lumeway'
# Keys that only the registration makes in a fresh prefix.
vendor_keys=('HKCU\Software\Google' 'HKCU\Software\Chromium' 'HKCU\Software\BraveSoftware'
  'HKCU\Software\Microsoft\Edge')

key_exists() { timeout 60 wine reg query "$1" >/dev/null 2>&1; }
# reg_value KEY [NAME]: a value of a key (the default value without NAME).
reg_value() {
  local out
  if (($# > 1)); then
    out="$(timeout 60 wine reg query "$1" /v "$2" 2>/dev/null)" || return 1
  else
    out="$(timeout 60 wine reg query "$1" /ve 2>/dev/null)" || return 1
  fi
  tr -d '\r' <<<"$out" | sed -n 's/^ *[^ ].* \{4\}REG_[A-Z_]* \{4\}//p' | head -n1
}

fresh=()
for key in "${keys[@]}" "$uninstall_key"; do
  ! key_exists "$key" || fail "$key is there before the install"
done
for key in "${vendor_keys[@]}"; do key_exists "$key" || fresh+=("$key"); done

localappdata="$(timeout 60 wine cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r')"
instdir="$localappdata\\Programs\\Lumeway"
instdir_unix="$(timeout 60 winepath -u "$instdir")"
instdir_unix="${instdir_unix%/}"
manifest="$instdir\\com.lumeway.host.json"

start=$SECONDS
timeout 120 wine "$setup" /S || fail "the silent install ended with status $?"
for name in lumeway-cli.exe uninstall.exe com.lumeway.host.json; do
  [ -f "$instdir_unix/$name" ] || fail "the install left no $instdir_unix/$name"
done
path="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' \
  "$instdir_unix/com.lumeway.host.json")"
[ "$path" = "$instdir\\lumeway-host.exe" ] || fail "the manifest names \"$path\""
for key in "${keys[@]}"; do
  value="$(reg_value "$key")" || fail "no $key"
  [ "$value" = "$manifest" ] || fail "$key names \"$value\", not \"$manifest\""
done
version="$(sed -n 's/.*APP_VERSION = "\([0-9.]*\)";.*/\1/p' src/base/version.h)"
declare -A entry=(
  [DisplayName]="Lumeway" [DisplayVersion]="$version" [Publisher]="Lumeway"
  [InstallLocation]="$instdir" [UninstallString]="\"$instdir\\uninstall.exe\""
  [QuietUninstallString]="\"$instdir\\uninstall.exe\" /S" [NoModify]="0x1" [NoRepair]="0x1"
)
for name in "${!entry[@]}"; do
  value="$(reg_value "$uninstall_key" "$name")" || fail "no $name in $uninstall_key"
  [ "$value" = "${entry[$name]}" ] || fail "$name is \"$value\", not \"${entry[$name]}\""
done
echo "installer test: installed in $((SECONDS - start)) s"

# The installed host answering through lumeway-cli.
[ -f "$instdir_unix/lumeway-host.exe" ] || fail "the install left no lumeway-host.exe"
out="$(timeout 60 wine "$instdir\\lumeway-cli.exe" ping | tr -d '\r')" ||
  fail "lumeway-cli ping through the installed host failed"
[[ "$out" == "lumeway-host $version answers"* ]] || fail "lumeway-cli ping said: $out"
echo "installer test: lumeway-cli ping: $out"

# The uninstaller copies itself to the temporary folder and starts that
# copy, which deletes the original and the entry last: wait for both to go.
start=$SECONDS
timeout 120 wine "$instdir\\uninstall.exe" /S || fail "the silent uninstall ended with status $?"
for _ in $(seq 60); do
  [ ! -e "$instdir_unix" ] && ! key_exists "$uninstall_key" && break
  sleep 0.5
done
[ ! -e "$instdir_unix" ] || fail "the uninstall left $(ls -A "$instdir_unix" | tr '\n' ' ')in $instdir_unix"
for key in "${keys[@]}" "$uninstall_key" "${fresh[@]}"; do
  ! key_exists "$key" || fail "the uninstall left $key"
done
echo "installer test: uninstalled in $((SECONDS - start)) s; no file or key left"
