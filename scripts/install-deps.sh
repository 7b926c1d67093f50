#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
# Safe to run again and again; quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqcustomplot-dev libfontconfig-dev
  libserialport-dev nlohmann-json3-dev libboost-dev
  libcurl4-openssl-dev libssl-dev openssl
  # Access ACLs, read by the folder walk; setfacl for the tests that grant one.
  libacl1-dev acl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  # The linker the build takes where it is installed (much quicker over debug information).
  lld
  xvfb xauth x11-apps x11-utils imagemagick fonts-dejavu-core
  # What the window's texts draw with beyond Latin: Korean, and symbols
  # such as ✅ and ⚠ (without them they draw as boxes).
  fonts-nanum fonts-symbola
  # Qt's own texts (OK, Cancel, the file dialog) in the window's language.
  qttranslations5-l10n
  python3
  # The firmware loader an installation uses when it ships none of its own;
  # its udev rule lets a user reach a board in its bootloader.
  teensy-loader-cli
)

# Node runs the official MCP client and the conformance suite against the
# remote endpoint; from apt only where no node is on PATH at all.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
