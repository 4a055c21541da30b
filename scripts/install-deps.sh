#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need, and any named
# as arguments.
set -euo pipefail

packages=(
    cmake g++ make pkg-config clang-format
    qtbase5-dev qtbase5-dev-tools
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-gl gstreamer1.0-x
    libgl1-mesa-dri xvfb xauth x11-utils xdotool
    libx11-dev libxext-dev libxtst-dev
    dpkg-dev desktop-file-utils file lintian man-db perl
    "$@"
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
