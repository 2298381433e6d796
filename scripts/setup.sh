#!/usr/bin/env bash
# Installs the Debian packages and npm modules that building and testing need; with --demo, the
# demo page's modules too. Safe to run again: it installs only what is missing or out of date.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  cmake g++ make pkg-config
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-webengine-dev-tools
  libgl-dev
  libboost1.81-dev nlohmann-json3-dev libfast-float-dev libssl-dev libp11-kit-dev libcurl4-openssl-dev
  libqpdf-dev libpng-dev libjpeg-dev libfreetype-dev
  googletest libgtest-dev libgmock-dev
  # the Mac's compiler and C++ library, for the clang check
  clang-19 libc++-19-dev libc++abi-19-dev
  # packaging (scripts/package.sh, packaging/render-icons.sh) and its tests
  dpkg-dev desktop-file-utils librsvg2-bin icnsutils
  # tests
  softhsm2 opensc qpdf poppler-utils libnss3-tools openssl
  # the TPM-backed token: libtpm2-pkcs11 and its tpm2_ptool on a software TPM over swtpm's TCTI
  swtpm libtpm2-pkcs11-1 libtpm2-pkcs11-tools libtss2-tcti-swtpm0 tpm2-tools
  python3 python3-websockets python3-cryptography
  python3-fitz fonts-dejavu-core
  xvfb xauth x11-utils xdotool imagemagick tzdata ccache chromium
  # the browser suites: Firefox ESR, and WebKitGTK (Safari's engine) driven from Python
  firefox-esr gir1.2-webkit2-4.1 python3-gi
)
# The machines may carry their own Node.js with npm; Debian's is the fallback.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A folder's npm modules, installed again only when its lockfile is newer than the record npm
# keeps of what it last installed there.
npm_modules() {
  local dir=$1
  shift
  [[ $dir/node_modules/.package-lock.json -nt $dir/package-lock.json ]] ||
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@")
}
npm_modules tests/e2e
npm_modules clients/js
npm_modules frontend
# The demo page's modules (scripts/demo.sh asks for them); pdf.js's optional canvas is not used.
if [[ ${1:-} == --demo ]]; then
  npm_modules demo --omit=optional
fi
