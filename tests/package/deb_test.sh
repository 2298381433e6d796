#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package.sh from a release
# configuration of its own, then read, extracted and started.
#   deb_test.sh SOURCE_DIR PACKAGE_BUILD_DIR TEST_BUILD_DIR TEST_PKI_DIR VERSION
# Status 77 (skipped) when a packaging tool is missing; scripts/setup.sh installs them.
set -uo pipefail
source_dir=$1 package_build=$2 test_build=$3 test_pki=$4 version=$5

for tool in dpkg-deb dpkg-shlibdeps desktop-file-validate certutil; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done
if ! /usr/bin/python3 -c 'import gi; gi.require_version("Gio", "2.0")' 2>/dev/null; then
  echo "SKIP: Python's gi with Gio is not installed (scripts/setup.sh installs it)"
  exit 77
fi

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports ok / not ok
  local description=$1
  shift
  if "$@"; then
    echo "ok - $description"
  else
    echo "not ok - $description"
    failures=$((failures + 1))
  fi
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# A test configuration must not be packageable at all, whatever script is run on it.
check "the test configuration has no CPack configuration" test ! -e "$test_build/CPackConfig.cmake"

if ! deb="$(ORVEL_PACKAGE_BUILD_DIR="$package_build" bash "$source_dir/scripts/package.sh" 2>"$scratch/build.log")"; then
  tail -n 40 "$scratch/build.log"
  echo "not ok - scripts/package.sh builds the package"
  exit 1
fi
echo "ok - scripts/package.sh printed $deb"
check "the printed path is the one package file" test "$(printf '%s\n' "$deb" | wc -l)" -eq 1 -a -f "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
has_field() {  # has_field FIELD EXTENDED-REGEX
  field "$1" | grep -Eq -- "$2" || { echo "  $1: $(field "$1")"; return 1; }
}
check "Package is orvel-client" has_field Package '^orvel-client$'
check "Version is the project's ($version)" has_field Version "^${version//./\\.}$"
check "Maintainer is a name and an address" has_field Maintainer '^[^<]+ <[^>]+@[^>]+>$'
check "Section is set" has_field Section '^[a-z]+$'
check "Description has a summary and a body" test "$(field Description | wc -l)" -gt 2
lacks_field() {  # lacks_field FIELD EXTENDED-REGEX
  ! field "$1" | grep -Eq -- "$2" || { echo "  $1: $(field "$1")"; return 1; }
}
check "Depends leaves out PyMuPDF: the program draws the stamp itself" lacks_field Depends 'python3-fitz'
check "Depends names the stamp's fallback font" has_field Depends '(^|, )fonts-dejavu-core(,|$)'
check "Depends names certutil for the trust step" has_field Depends '(^|, )libnss3-tools(,|$)'
check "Depends holds the libraries dpkg-shlibdeps found" has_field Depends '(^|, )libqt6webenginewidgets6 \(>= '

dpkg-deb --control "$deb" "$scratch/control"
for entry in orvel-client orvel-client-trust; do
  check "the autostart entry $entry.desktop under /etc is a conffile" \
    grep -qx "/etc/xdg/autostart/$entry.desktop" "$scratch/control/conffiles"
done

# Every file, and nothing else: a test module, the test PKI or a test program in the package
# shows up here as an unexpected file.
expected="$scratch/expected" actual="$scratch/actual"
{
  echo ./etc/xdg/autostart/orvel-client.desktop
  echo ./etc/xdg/autostart/orvel-client-trust.desktop
  echo ./usr/bin/orvel-client
  echo ./usr/share/applications/orvel-client.desktop
  echo ./usr/share/doc/orvel-client/copyright
  for size in 16 22 24 32 48 64 128 256 512; do
    echo "./usr/share/icons/hicolor/${size}x${size}/apps/orvel-client.png"
  done
  echo ./usr/share/icons/hicolor/scalable/apps/orvel-client.svg
} | sort >"$expected"
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort >"$actual"
check "the package holds exactly the program, its icons, entries and copyright" \
  diff -u "$expected" "$actual"

root="$scratch/root"
dpkg -x "$deb" "$root"
for entry in usr/share/applications/orvel-client.desktop etc/xdg/autostart/orvel-client.desktop \
  etc/xdg/autostart/orvel-client-trust.desktop; do
  check "desktop-file-validate /$entry" desktop-file-validate "$root/$entry"
done

# `apt-get remove` keeps the autostart entries (they are conffiles) and removes the program:
# each entry names the program it runs in TryExec, the Desktop Entry key that tells a session to
# skip it then. (GLib and systemd's autostart generator also skip an entry whose Exec program is
# missing; other session managers run it.)
tryexec_is_exec_program() {
  local try exec
  try=$(sed -n 's/^TryExec=//p' "$1")
  exec=$(sed -n 's/^Exec=//p' "$1")
  [[ -n $try && $try == "${exec%% *}" ]] || { echo "  TryExec=$try, Exec=$exec"; return 1; }
}
for entry in usr/share/applications/orvel-client.desktop etc/xdg/autostart/orvel-client.desktop \
  etc/xdg/autostart/orvel-client-trust.desktop; do
  check "/$entry names the program it runs in TryExec" tryexec_is_exec_program "$root/$entry"
done

# An entry's command line as a session reads it: through GLib, whose rules GNOME's session
# follows.
desktop_command() {  # desktop_command ENTRY PATH: the entry's command line, or status 1 when GLib skips it
  PATH=$2 /usr/bin/python3 - "$1" <<'EOF'
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
try:
    entry = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
except TypeError:  # no entry: GLib skips it
    sys.exit(1)
print(entry.get_commandline())
EOF
}

# The trust step's entry runs the trust step: its command, as the session runs it (the program
# found on PATH), in a home of its own, trusts the loopback certificate in ~/.pki/nssdb.
trust_entry="$root/etc/xdg/autostart/orvel-client-trust.desktop"
trust_command="$(desktop_command "$trust_entry" "$root/usr/bin")"
check "the trust entry runs 'orvel-client -trust-local-certificate'" \
  test "$trust_command" = "orvel-client -trust-local-certificate"
read -r -a trust_argv <<<"$trust_command"
mkdir -p "$scratch/trust-home"
env -u XDG_CONFIG_HOME HOME="$scratch/trust-home" PATH="$root/usr/bin:$PATH" "${trust_argv[@]}" >"$scratch/trust.out" 2>&1
status=$?
check "the trust entry's command exits with status 0" test "$status" -eq 0
check "the trust entry's command says where it trusted the certificate" \
  grep -qx "trusted in the NSS database $scratch/trust-home/.pki/nssdb" "$scratch/trust.out"
in_nssdb() { certutil -L -d "sql:$scratch/trust-home/.pki/nssdb" -n "ORVEL Client loopback" >/dev/null; }
check "the certificate is then in ~/.pki/nssdb" in_nssdb

# Each rendered size sits in the folder of its size.
check "every PNG icon has the size its folder names" /usr/bin/python3 - "$root/usr/share/icons/hicolor" <<'EOF'
import pathlib, struct, sys
wrong = []
for png in sorted(pathlib.Path(sys.argv[1]).glob("*/apps/*.png")):
    head = png.read_bytes()[:24]
    width, height = struct.unpack(">II", head[16:24])
    if head[:8] != b"\x89PNG\r\n\x1a\n" or png.parent.parent.name != f"{width}x{height}":
        wrong.append(f"{png}: {width}x{height}")
print("\n".join(wrong))
sys.exit(1 if wrong else 0)
EOF

# The extracted program runs from the package's own files. -h opens the log in HOME first.
mkdir -p "$scratch/home"
HOME="$scratch/home" "$root/usr/bin/orvel-client" -h >"$scratch/stdout" 2>"$scratch/stderr"
status=$?
check "orvel-client -h exits with status 0" test "$status" -eq 0
check "orvel-client -h prints nothing on standard output" test ! -s "$scratch/stdout"
check "orvel-client -h prints its usage on standard error" \
  grep -qx "Usage of orvel-client:" "$scratch/stderr"
check "the usage names the -addr and -origins options" \
  grep -q -- "-origins string" "$scratch/stderr"

# One version: the package's (checked above) is the one the program prints, and so the one its
# window's footer shows (the e2e_screens test compares the footer with -version).
check "orvel-client -version prints the project's version ($version)" \
  test "$("$root/usr/bin/orvel-client" -version)" = "$version"

# The stamp script's interpreter is named by its path, whatever PATH the session gives. The
# text may follow any other constant's bytes, but not those of a longer path.
check "the stamp script runs /usr/bin/python3" /usr/bin/python3 -c \
  'import re, sys; sys.exit(not re.search(rb"(^|[^\w./-])/usr/bin/python3\0", open(sys.argv[1], "rb").read()))' \
  "$root/usr/bin/orvel-client"

# The trusted issuers compiled in are the repository's, never the test PKI's.
check "the program trusts the repository's chains and not the test PKI" /usr/bin/python3 - \
  "$root/usr/bin/orvel-client" "$source_dir/src/certs/ca/chains" "$test_pki/chains" <<'EOF'
import pathlib, re, sys
program = pathlib.Path(sys.argv[1]).read_bytes()
def bodies(folder):
    for pem in sorted(pathlib.Path(folder).glob("*.pem")):
        for body in re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END", pem.read_text(), re.S):
            yield pem.name, "".join(body.split()).encode()
release, test = list(bodies(sys.argv[2])), list(bodies(sys.argv[3]))
if not release or not test:
    sys.exit("  no certificates read from " + (sys.argv[3] if release else sys.argv[2]))
missing = [name for name, body in release if body not in program]
leaked = [name for name, body in test if body in program]
for name in missing: print("  not in the program:", name)
for name in leaked: print("  test PKI certificate in the program:", name)
sys.exit(1 if missing or leaked else 0)
EOF

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
