#!/usr/bin/env bash
# The Debian package on this machine: lintian, then install, install again
# over itself with a changed configuration and data in place, remove, purge;
# after each step the files, owners and modes that must (or must no longer)
# be there. Needs root and a machine without rovelog; whatever the test
# installs or creates goes again when it ends, also when it fails.
#   deb_test.sh DIR VERSION     (DIR holds rovelog_VERSION_<arch>.deb, from `make deb`)
set -uo pipefail

skip() { echo "SKIP: $*"; exit 77; }
failures=0
fail() { echo "FEHLER: $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

deb="$1/rovelog_$2_$(dpkg --print-architecture).deb"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] || skip "dpkg -i braucht root"
[ -f "$deb" ] || skip "$deb fehlt (make deb)"
command -v lintian >/dev/null || skip "lintian fehlt (scripts/install-deps)"
# Nothing of rovelog may be there before: the test takes away all it finds at the end.
dpkg-query -W rovelog >/dev/null 2>&1 && skip "das Paket rovelog ist bereits installiert"
getent passwd rovelog >/dev/null && skip "der Benutzer rovelog existiert bereits"
getent group rovelog >/dev/null && skip "die Gruppe rovelog existiert bereits"
[ -e /etc/rovelog ] || [ -e /var/lib/rovelog ] && skip "/etc/rovelog oder /var/lib/rovelog existiert bereits"

# Every path on the system that names rovelog, outside the work trees.
rovelog_paths() {
  find /etc /usr /lib /var /opt /srv -xdev \( -path /var/tmp -o -path /var/cache/apt \) -prune -o \
    -name '*rovelog*' -print 2>/dev/null | sort
}
before=$(mktemp)
rovelog_paths > "$before"
work=$(mktemp -d)

# dpkg waits for nobody: another installation running on the machine holds its lock.
dpkg_retry() {
  local i
  for i in $(seq 1 60); do
    if out=$(dpkg "$@" 2>&1); then echo "$out"; return 0; fi
    echo "$out" | grep -q 'lock' || { echo "$out"; return 1; }
    sleep 2
  done
  echo "$out"
  return 1
}

cleanup() {
  if dpkg-query -W -f='${Status}' rovelog 2>/dev/null | grep -qv 'not-installed'; then
    dpkg_retry --purge rovelog >/dev/null || true
  fi
  getent passwd rovelog >/dev/null && deluser --system --quiet rovelog >/dev/null 2>&1
  getent group rovelog >/dev/null && delgroup --system --quiet rovelog >/dev/null 2>&1
  rm -rf /etc/rovelog /var/lib/rovelog "$work" "$before"
}
trap cleanup EXIT

# owner:group mode of a path, as stat shows them.
meta() { stat -c '%U:%G %a' "$1"; }
is_meta() { [ -e "$1" ] && [ "$(meta "$1")" = "$2" ]; }
absent() { [ ! -e "$1" ] && [ ! -L "$1" ]; }

echo "--- lintian $deb"
lintian --tag-display-limit 0 "$deb" > "$work/lintian" 2>&1
cat "$work/lintian"
check "lintian meldet keine Fehler" bash -c "! grep -q '^E: ' '$work/lintian'"

echo "--- Inhalt"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3 > "$work/contents"
cat > "$work/expected" <<'LIST'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/rovelog.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/rovelog
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/rovelog/
-rw-r--r-- root/root ./usr/share/doc/rovelog/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/rovelog/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/rovelog/copyright
LIST
sort -k3 -o "$work/expected" "$work/expected"
check "das Paket enthält genau die erwarteten Dateien, root gehörend" diff "$work/expected" "$work/contents"

echo "--- erste Installation"
check "dpkg -i" dpkg_retry -i "$deb"
check "/usr/bin/rovelog root:root 0755" is_meta /usr/bin/rovelog "root:root 755"
check "Systembenutzer rovelog mit nologin und /var/lib/rovelog" \
  bash -c '[ "$(getent passwd rovelog | cut -d: -f3)" -lt 1000 ] &&
           [ "$(getent passwd rovelog | cut -d: -f6-)" = "/var/lib/rovelog:/usr/sbin/nologin" ]'
check "/var/lib/rovelog rovelog:rovelog 0700" is_meta /var/lib/rovelog "rovelog:rovelog 700"
check "/etc/rovelog root:root 0755" is_meta /etc/rovelog "root:root 755"
check "/etc/rovelog/config.json root:rovelog 0640" is_meta /etc/rovelog/config.json "root:rovelog 640"
/usr/bin/rovelog init-config "$work/example.json" >/dev/null
check "config.json ist die Beispielkonfiguration von init-config" cmp /etc/rovelog/config.json "$work/example.json"
check "der Dienstbenutzer kann die Konfiguration lesen" runuser -u rovelog -- test -r /etc/rovelog/config.json
check "die Unit startet /usr/bin/rovelog mit /etc/rovelog/config.json als rovelog" bash -c '
  unit=/lib/systemd/system/rovelog.service
  grep -qx "ExecStart=/usr/bin/rovelog serve -config /etc/rovelog/config.json" $unit &&
  grep -qx "User=rovelog" $unit && grep -qx "WorkingDirectory=/var/lib/rovelog" $unit'
check "die Unit ist aktiviert" test -L /etc/systemd/system/multi-user.target.wants/rovelog.service
check "README als Dokumentation" bash -c "zcat /usr/share/doc/rovelog/README.md.gz | cmp - '$source_dir/README.md'"
/usr/bin/rovelog -h > "$work/help" 2>&1
status=$?
check "rovelog -h aus /usr/bin zeigt die Befehle (Status 2)" \
  bash -c "[ $status -eq 2 ] && grep -q '^  serve ' '$work/help' && grep -q '^  init-config ' '$work/help'"
check "dpkg --verify" dpkg --verify rovelog

echo "--- zweite Installation über die erste, mit geänderter Konfiguration und Daten"
sed -i 's/"password": ""/"password": "geheim"/' /etc/rovelog/config.json
cp -p /etc/rovelog/config.json "$work/edited.json"
echo daten > /var/lib/rovelog/rovelog.db
chown rovelog:rovelog /var/lib/rovelog/rovelog.db
uid=$(id -u rovelog)
check "dpkg -i erneut" dpkg_retry -i "$deb"
check "die geänderte Konfiguration bleibt" cmp /etc/rovelog/config.json "$work/edited.json"
check "ihr Besitzer und Modus bleiben" is_meta /etc/rovelog/config.json "root:rovelog 640"
check "die Daten bleiben" bash -c '[ "$(cat /var/lib/rovelog/rovelog.db)" = daten ]'
check "derselbe Benutzer, nur einmal" bash -c "[ \"\$(id -u rovelog)\" = $uid ] && [ \$(grep -c '^rovelog:' /etc/passwd) -eq 1 ]"
check "dpkg --verify" dpkg --verify rovelog

echo "--- entfernen (ohne purge)"
check "dpkg -r" dpkg_retry -r rovelog
for f in /usr/bin/rovelog /lib/systemd/system/rovelog.service /usr/share/doc/rovelog; do
  check "$f ist weg" absent "$f"
done
check "Konfiguration, Daten und Benutzer bleiben" bash -c \
  'cmp -s /etc/rovelog/config.json '"$work/edited.json"' && [ -f /var/lib/rovelog/rovelog.db ] && getent passwd rovelog >/dev/null'

echo "--- purge"
check "dpkg --purge" dpkg_retry --purge rovelog
check "das Paket ist nicht mehr bekannt" bash -c '! dpkg-query -W rovelog >/dev/null 2>&1'
check "Benutzer und Gruppe sind weg" bash -c '! getent passwd rovelog && ! getent group rovelog'
after=$(mktemp)
rovelog_paths > "$after"
check "nichts bleibt zurück" diff "$before" "$after"
rm -f "$after"

if [ "$failures" -ne 0 ]; then
  echo "$failures Prüfung(en) fehlgeschlagen"
  exit 1
fi
echo "alle Prüfungen bestanden"
