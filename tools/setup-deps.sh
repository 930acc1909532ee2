#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test libzo_core; skips what is present.
# onnxruntime is cached outside the tree: the runtime from the npm package (no package
# scripts run), the C/C++ headers from Debian's -dev package (extracted, never installed).
set -euo pipefail

ORT_NPM_VERSION=1.30.0
ORT_MIN_API=26
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/zo_core"
ORT_ROOT="${ZO_ORT_ROOT:-$CACHE_ROOT/onnxruntime-$ORT_NPM_VERSION}"

log() { printf '[setup] %s\n' "$*"; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

debian_packages=(
  build-essential cmake ninja-build g++ clang libclang-rt-14-dev binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libhwy-dev libstb-dev ffmpeg
  python3-onnx python3-numpy
  ca-certificates locales
)
# npm comes with the machine's Node.js; Debian's npm is taken only where there is none.
command -v npm >/dev/null 2>&1 || debian_packages+=(npm)

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Tests check that numbers ignore a decimal-comma locale set by the host.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  log "generating the de_DE.UTF-8 locale for the tests"
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

mkdir -p "$ORT_ROOT/lib" "$ORT_ROOT/include"

case "$(uname -m)" in
  x86_64) ort_arch=x64 ;;
  aarch64) ort_arch=arm64 ;;
  *) echo "[setup] unsupported machine $(uname -m)" >&2; exit 1 ;;
esac

if [ ! -f "$ORT_ROOT/lib/libonnxruntime.so.1" ]; then
  log "fetching onnxruntime-node@$ORT_NPM_VERSION (runtime library only)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent --ignore-scripts "onnxruntime-node@$ORT_NPM_VERSION" >/dev/null)
  tarball=$(ls "$work"/onnxruntime-node-*.tgz)
  member="package/bin/napi-v6/linux/$ort_arch/libonnxruntime.so.1"
  tar -xzf "$tarball" -C "$work" "$member"
  install -m 0644 "$work/$member" "$ORT_ROOT/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$ORT_ROOT/lib/libonnxruntime.so"
  rm -rf "$work"; trap - EXIT
fi

if [ ! -f "$ORT_ROOT/include/onnxruntime_c_api.h" ]; then
  log "fetching the onnxruntime headers from Debian's libonnxruntime-dev"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # A private apt configuration: the system's sources and state stay untouched.
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/etc/preferences.d" "$work/debs"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat > "$work/apt/sources.list" <<SRC
deb [signed-by=$keyring] http://deb.debian.org/debian experimental main
deb [signed-by=$keyring] http://deb.debian.org/debian sid main
SRC
  apt_opts=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
            -o Dir::Etc::Preferences="$work/apt/etc/preferences" -o Dir::Etc::PreferencesParts="$work/apt/etc/preferences.d"
            -o APT::Architecture="$(dpkg --print-architecture)" -o APT::Sandbox::User=root -o Debug::NoLocking=1)
  apt-get "${apt_opts[@]}" update -qq >/dev/null
  got=""
  for suite in experimental sid; do
    ver=$(apt-cache "${apt_opts[@]}" madison libonnxruntime-dev 2>/dev/null | awk -F' [|] ' -v s="$suite" 'index($3, " " s "/") {print $2; exit}')
    if [ -n "$ver" ]; then
      (cd "$work/debs" && apt-get "${apt_opts[@]}" download -qq "libonnxruntime-dev=$ver" >/dev/null) && got=yes && break
    fi
  done
  if [ -z "$got" ]; then
    (cd "$work/debs" && apt-get "${apt_opts[@]}" download -qq libonnxruntime-dev >/dev/null)
  fi
  deb=$(ls "$work"/debs/libonnxruntime-dev_*.deb)
  dpkg-deb -x "$deb" "$work/x"
  hdr=$(dirname "$(find "$work/x" -name onnxruntime_c_api.h | head -1)")
  cp "$hdr"/*.h "$ORT_ROOT/include/"
  rm -rf "$work"; trap - EXIT
fi

api=$(sed -n 's/^#define ORT_API_VERSION \([0-9]*\).*/\1/p' "$ORT_ROOT/include/onnxruntime_c_api.h")
if [ -z "$api" ] || [ "$api" -lt "$ORT_MIN_API" ]; then
  echo "[setup] onnxruntime headers in $ORT_ROOT serve API ${api:-?}; $ORT_MIN_API or later is needed" >&2
  exit 1
fi
log "onnxruntime at $ORT_ROOT (headers API $api)"
echo "$ORT_ROOT" > "$CACHE_ROOT/ort-root"
