#!/usr/bin/env bash
# Installs the Debian packages the build and tests need (and any named as arguments), only
# those that are missing, so that a second run asks apt for nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-image-formats-plugins
  libheif-dev libpoppler-cpp-dev libzip-dev
  libcurl4-openssl-dev libplist-dev nlohmann-json3-dev libicu-dev libssl-dev zlib1g-dev
  libsqlite3-dev libnanopb-dev nanopb protobuf-compiler python3-protobuf
  libcpp-httplib-dev xvfb
  # The start benchmark watches its own X server for the first window to be drawn.
  libx11-dev libxdamage-dev
  # The window's own pictures are decoded with libpng directly.
  libpng-dev
  # The launch waits for the X server to take the window's first frame.
  libxcb1-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
