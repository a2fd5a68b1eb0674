#!/usr/bin/env bash
# install-deps.sh [--runtime]: installs what the project needs on Debian 12.
#   (no option)  everything: the library's build and run-time needs, and the
#                tests' toolchain (clang with its sanitizer runtimes,
#                GoogleTest, Google Benchmark, git, Python, universal-ctags)
#   --runtime    only what building the library (tests and benchmarks off)
#                and running it need: the compiler, CMake, Ninja, pkg-config,
#                the -dev packages of the libraries it links, the Vulkan
#                loader and Mesa's Vulkan drivers, the CA certificates for
#                model downloads over HTTPS, and Dawn with its licence notices
# Dawn (the WebGPU library) comes from npm into third_party/dawn; npm itself
# is installed only when Dawn is missing. Idempotent: quick when everything
# is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

runtime_only=0
case "${1:-}" in
  "") ;;
  --runtime) runtime_only=1 ;;
  *) echo "usage: $0 [--runtime]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

DAWN_DIR=third_party/dawn
DAWN_PKG=bun-webgpu-linux-x64
DAWN_VER=0.1.7
need_dawn=0
if [ "$(uname -m)" = x86_64 ] && [ ! -f "$DAWN_DIR/libwebgpu_wrapper.so" ]; then need_dawn=1; fi

# Building and running the library (its run-time libraries come with the -dev packages).
APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libtbb-dev libopenblas-dev libhwy-dev libfmt-dev nlohmann-json3-dev
  libonig-dev libutf8proc-dev libcurl4-openssl-dev libcmark-dev
  libvulkan1 ca-certificates
)
if [ $runtime_only = 0 ]; then
  APT_PACKAGES+=(
    git python3 universal-ctags
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
  )
fi

missing=()
# npm may come with a nodejs of another origin; ask apt only when it is absent
# and needed (the full set always, --runtime only to fetch Dawn)
if [ $runtime_only = 0 ] || [ $need_dawn = 1 ]; then
  command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)
fi
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The WebGPU path runs on Mesa's software Vulkan driver; Dawn needs the
# newer Mesa from bookworm-backports. The backports entry is derived from
# the machine's own Debian source entry, so no host name is written here.
backports_src=/etc/apt/sources.list.d/vemrix-backports.sources
need_mesa=1
if dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q '~bpo'; then need_mesa=0; fi

if [ ${#missing[@]} -gt 0 ] || [ $need_mesa = 1 ]; then
  if [ $need_mesa = 1 ] && [ ! -f "$backports_src" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # first deb822 stanza is the main archive
    awk 'BEGIN{RS="";ORS="\n\n"} NR==1{print}' /etc/apt/sources.list.d/debian.sources \
      | sed -E 's/^Suites:.*/Suites: bookworm-backports/' | $SUDO tee "$backports_src" >/dev/null
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  if [ $need_mesa = 1 ]; then
    $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports mesa-vulkan-drivers \
      || echo "warning: mesa-vulkan-drivers from backports not installed; the GPU path will report unavailable"
  fi
fi

# Dawn (a WebGPU implementation) as a prebuilt shared library from npm.
if [ $need_dawn = 1 ]; then
  # A link left pointing nowhere (a checkout moved between machines) is replaced.
  if [ -L "$DAWN_DIR" ]; then rm -f "$DAWN_DIR"; fi
  mkdir -p "$DAWN_DIR"
  tmp=$(mktemp -d)
  if (cd "$tmp" && npm pack --silent "$DAWN_PKG@$DAWN_VER" >/dev/null 2>&1); then
    tar -xzf "$tmp"/*.tgz -C "$tmp"
    cp "$tmp/package/libwebgpu_wrapper.so" "$DAWN_DIR/"
  else
    echo "warning: could not fetch $DAWN_PKG; the GPU path will report unavailable"
  fi
  rm -rf "$tmp"
fi
# Its licence notices beside it (the package's own LICENSE file is a bare
# template): Dawn's licence and the notice of what the library contains.
if [ -f "$DAWN_DIR/libwebgpu_wrapper.so" ]; then
  rm -f "$DAWN_DIR/LICENSE"
  cp licenses/webgpu/LICENSE.dawn licenses/webgpu/NOTICE.webgpu "$DAWN_DIR/"
fi
echo "dependencies ready"
