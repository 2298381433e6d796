#!/usr/bin/env bash
# The demo in one command: installs what is missing, builds the demo configuration (SoftHSM as
# the token module, a demo PKI as the trusted issuers, the demo page's origin allowed), makes the
# demo token, starts the CRL server and the demo page, opens the page in the browser and runs the
# program in front. Ctrl-C, or closing the program's window, stops everything it started.
#
#   bash scripts/demo.sh [--no-browser] [--build-only]
#     --no-browser  print the page's address instead of opening it
#     --build-only  install, build and make the PKI, token and sample document, then stop
#
# Settings from the environment, for tests and for running beside another demo:
#   ORVEL_DEMO_BUILD     build directory (default build-demo); the demo's PKI, token and logs
#                        live in its demo/ folder
#   ORVEL_DEMO_DEVTOOLS  ON builds a program that honours QTWEBENGINE_REMOTE_DEBUGGING (tests)
#   ORVEL_DEMO_PAGE_PORT, ORVEL_DEMO_HTTPS_PORT, ORVEL_DEMO_SERVICE_PORT, ORVEL_DEMO_CRL_PORT
#                        (8480, the page's port + 1, 59001, 8482)
#   ORVEL_DEMO_JOBS      parallel build jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$EPOCHREALTIME

open_browser=1 build_only=0
for arg in "$@"; do
  case "$arg" in
    --no-browser) open_browser=0 ;;
    --build-only) build_only=1 ;;
    *) echo "usage: bash scripts/demo.sh [--no-browser] [--build-only]" >&2; exit 2 ;;
  esac
done

build=$(realpath -m "${ORVEL_DEMO_BUILD:-build-demo}")
demo="$build/demo"
pki="$demo/pki"
token="$demo/token"
sample="$demo/sample.pdf"
page_port=${ORVEL_DEMO_PAGE_PORT:-8480}
https_port=${ORVEL_DEMO_HTTPS_PORT:-$((page_port + 1))}
service_port=${ORVEL_DEMO_SERVICE_PORT:-59001}
crl_port=${ORVEL_DEMO_CRL_PORT:-8482}
origin="http://127.0.0.1:$page_port"
https_origin="https://127.0.0.1:$https_port"
softhsm=/usr/lib/softhsm/libsofthsm2.so
token_label="ORVEL Demo"
# A demo token's PIN guards nothing but demo keys: the person needs it on screen.
pin=123456
title="Тоон гарын үсгийн клиент програм"

say() { if [[ -t 1 ]]; then printf '\033[1m%s\033[0m\n' "$*"; else printf '%s\n' "$*"; fi; }

# --- install and build ------------------------------------------------------------------------

prepare() {
  bash scripts/setup.sh --demo
  mkdir -p "$demo"
  # Made once; later runs only issue fresh CRLs, so the built trusted chains stay valid.
  /usr/bin/python3 tools/pki.py demo "$pki" --crl-base "http://127.0.0.1:$crl_port"
  say "Building the demo configuration in $build"
  # The build allows the page on its default ports; the program is started with the page's own
  # origins, so a demo on other ports (the tests pick free ones) needs no build of its own.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DORVEL_ENABLE_DEVTOOLS="${ORVEL_DEMO_DEVTOOLS:-OFF}" \
    -DORVEL_TRUSTED_CHAINS_DIR="$pki/chains" \
    -DORVEL_PKCS11_MODULES="$softhsm" \
    -DORVEL_PKCS11_FALLBACK_MODULE="$softhsm" \
    -DORVEL_ALLOWED_ORIGINS="http://127.0.0.1:8480,https://127.0.0.1:8481" >/dev/null
  cmake --build "$build" --target orvel-client -j"${ORVEL_DEMO_JOBS:-$(nproc)}"
  [[ "$token/.made" -nt "$pki/manifest.json" ]] || make_token
  [[ -f "$sample" ]] || make_sample
}

# The signers of the demo PKI (not the recipient), one "id<TAB>name<TAB>state" a line.
signers() {
  /usr/bin/python3 -c '
import json, sys
for user, info in json.load(open(sys.argv[1]))["users"].items():
    if not info.get("recipient"):
        print(user, info["name"], "revoked" if info.get("revoked") else "valid", sep="\t")' "$pki/manifest.json"
}

make_token() {
  rm -rf "$token"
  mkdir -p "$token/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$token/tokens" >"$token/softhsm2.conf"
  export SOFTHSM2_CONF="$token/softhsm2.conf"
  # Nobody needs the security officer's PIN again: it is drawn and forgotten.
  local so_pin id=0 user name
  so_pin=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  softhsm2-util --init-token --free --label "$token_label" --so-pin "$so_pin" --pin "$pin" >/dev/null
  while IFS=$'\t' read -r user name _; do
    id=$((id + 1))
    softhsm2-util --import "$pki/users/$user.key.pem" --token "$token_label" --pin "$pin" \
      --label "$name" --id "$(printf '%02x' "$id")" >/dev/null
    pkcs11-tool --module "$softhsm" --token-label "$token_label" --login --pin "$pin" \
      --write-object "$pki/users/$user.cert.der" --type cert --id "$(printf '%02x' "$id")" --label "$name" >/dev/null
  done < <(signers)
  unset SOFTHSM2_CONF
  touch "$token/.made"
}

make_sample() {
  /usr/bin/python3 - "$sample" <<'EOF'
import sys
import fitz

doc = fitz.open()
for number, text in enumerate(["Supply agreement No. 7", "Signatures"], start=1):
    page = doc.new_page(width=595, height=842)
    page.insert_text((72, 100), text, fontsize=22)
    page.insert_text((72, 140), "An ORVEL Client demo document: sign it, or place a stamp on it.", fontsize=11)
    page.insert_text((72, 800), f"Page {number} of 2", fontsize=9)
doc.save(sys.argv[1])
EOF
}

# --- run ---------------------------------------------------------------------------------------

groups=() # process groups this script started: each leader's pid is its group's id

# Starts a command in a session of its own, so that stopping it reaches all its processes.
start_group() {
  setsid "$@" &
  groups+=($!)
}

stop_all() {
  trap - INT TERM EXIT
  ((${#groups[@]})) || return 0
  local pid
  for pid in "${groups[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${groups[@]}"; do kill -0 -- "-$pid" 2>/dev/null && alive=1; done
    ((alive)) || return 0
    sleep 0.1
  done
  for pid in "${groups[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

page_answers() {
  port_taken "$https_port" || return 1
  (
    exec 3<>"/dev/tcp/127.0.0.1/$page_port" || exit 1
    printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$page_port" >&3
    read -r -t 2 status <&3 && [[ $status == "HTTP/1."?" 200"* ]]
  ) 2>/dev/null
}

window_shown() {
  # Without an X display (a Wayland-only session) there is no window list to look into.
  [[ -n "${DISPLAY:-}" ]] || return 0
  xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1
}

# Waits for `check` while the program runs; says what did not come.
wait_for() {
  local what=$1 check=$2
  for _ in $(seq 600); do
    $check && return 0
    if ! kill -0 "$program" 2>/dev/null; then
      echo "The program ended before $what was ready; its log: $HOME/.orvel-client.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "Gave up waiting for $what." >&2
  exit 1
}

prepare
((build_only)) && exit 0

# Said once everything is installed, so that the advised command exists.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: the program's window needs X11 or Wayland. Without one, run it on a virtual screen:" >&2
  echo '  xvfb-run -a -s "-screen 0 1440x900x24" bash scripts/demo.sh --no-browser' >&2
  echo "(the demo page is then only reachable from this machine, e.g. by a headless browser)" >&2
  exit 1
fi

for port in "$page_port" "$https_port" "$service_port" "$crl_port"; do
  if port_taken "$port"; then
    echo "Port $port on 127.0.0.1 is in use (another demo, or the program itself?). Stop it, or pick" >&2
    echo "other ports with ORVEL_DEMO_PAGE_PORT, ORVEL_DEMO_HTTPS_PORT, ORVEL_DEMO_SERVICE_PORT and ORVEL_DEMO_CRL_PORT." >&2
    exit 1
  fi
done

trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

# The https page is served with the program's own loopback certificate (the key lies beside it):
# once the person has run the trust step, the browser trusts the page and the service alike.
certificate=$("$build/orvel-client" -local-certificate)
start_group /usr/bin/python3 tests/support/crl_server.py "$pki" >"$demo/crl_server.log" 2>&1
start_group node demo/server.mjs --port "$page_port" --https-port "$https_port" \
  --certificate "$certificate" --key "$(dirname "$certificate")/loopback-key.pem" --pki "$pki" --sample "$sample" \
  --service "127.0.0.1:$service_port" >"$demo/page_server.log" 2>&1

# The stamp script needs Debian's python3 (with PyMuPDF) first on the program's PATH. WebEngine
# cannot sandbox itself as root.
program_env=(SOFTHSM2_CONF="$token/softhsm2.conf" PATH="/usr/bin:$PATH")
((EUID)) || program_env+=(QTWEBENGINE_DISABLE_SANDBOX=1)
start_group env "${program_env[@]}" "$build/orvel-client" -addr "127.0.0.1:$service_port" -origins "$origin,$https_origin"
program=${groups[-1]}

wait_for "the CRL server" "port_taken $crl_port"
wait_for "the page" page_answers
wait_for "the signing service" "port_taken $service_port"
wait_for "the window" window_shown
url="$origin/"
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')

say "ORVEL Client demo is ready (${elapsed} s): $url"
on_token=""
while IFS=$'\t' read -r _ name state; do on_token+="${on_token:+, }$name ($state)"; done < <(signers)
echo "  token PIN:   $pin   (on the token: $on_token)"
echo "  also over https: $https_origin/   (with the program's own certificate: trust it with"
echo "               $build/orvel-client -trust-local-certificate, then restart the browser)"
echo "  service:     ws:// and wss://127.0.0.1:$service_port/ accepting $origin and $https_origin"
echo "  CRL server:  http://127.0.0.1:$crl_port/"
echo "  program log: $HOME/.orvel-client.log"
if ((open_browser)); then
  # Under sudo the page opens in the person's own browser, not in one running as root.
  as_person=()
  [[ $EUID -eq 0 && -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]] && as_person=(runuser -u "$SUDO_USER" --)
  for opener in xdg-open sensible-browser; do
    if command -v "$opener" >/dev/null; then
      echo "  opening the page with $opener"
      start_group "${as_person[@]}" "$opener" "$url" >/dev/null 2>&1
      break
    fi
  done
fi
say "Ctrl-C stops the demo."

# The program in front: the demo ends with its window.
status=0
wait "$program" || status=$?
exit "$status"
