#!/usr/bin/env bash
# Renders the icon's PNG sizes (hicolor theme layout) and the macOS .icns from
# packaging/icons/orvel-client.svg. The renders are committed so that building needs neither
# tool; run this after editing the SVG.
#   packaging/render-icons.sh           writes the renders into the tree
#   packaging/render-icons.sh --check   renders into a scratch folder and fails (status 1) when
#                                        the committed files differ; status 77 when a tool is missing
# Tools: rsvg-convert (librsvg2-bin) and png2icns (icnsutils).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
svg="$here/icons/orvel-client.svg"

# Sizes of the Linux icon theme, and those that go into the .icns (1024 is 512 at 2x on Retina).
theme_sizes=(16 22 24 32 48 64 128 256 512)
icns_sizes=(16 32 48 128 256 512 1024)

check=false
[[ "${1:-}" == "--check" ]] && check=true

for tool in rsvg-convert png2icns; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/setup.sh installs it)" >&2
    exit 77
  fi
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

render() {  # render SIZE OUTPUT
  mkdir -p "$(dirname "$2")"
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$svg" --output "$2"
}

out="$scratch/out"
for size in "${theme_sizes[@]}"; do
  render "$size" "$out/icons/hicolor/${size}x${size}/apps/orvel-client.png"
done
icns_inputs=()
for size in "${icns_sizes[@]}"; do
  render "$size" "$scratch/icns/$size.png"
  icns_inputs+=("$scratch/icns/$size.png")
done
mkdir -p "$out/macos"
png2icns "$out/macos/orvel-client.icns" "${icns_inputs[@]}" >/dev/null

if ! $check; then
  cp -R "$out/." "$here/"
  echo "rendered into $here/icons/hicolor and $here/macos/orvel-client.icns"
  exit 0
fi

stale=0
while IFS= read -r file; do
  if ! cmp -s "$out/$file" "$here/$file"; then
    echo "differs from a fresh render of the SVG: packaging/$file" >&2
    stale=1
  fi
done < <(cd "$out" && find . -type f | sed 's|^\./||' | sort)
# A committed size that the script no longer renders would still be installed.
while IFS= read -r file; do
  [[ -f "$out/$file" ]] || { echo "not rendered by this script: packaging/$file" >&2; stale=1; }
done < <(cd "$here" && find icons/hicolor -type f | sort)
if ((stale)); then
  echo "run packaging/render-icons.sh and commit the result" >&2
  exit 1
fi
echo "the committed icons are the SVG's renders"
