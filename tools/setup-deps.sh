#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test libzo_core; skips what is present.
# onnxruntime is cached outside the tree: the runtime from the npm package (no package
# scripts run), the C/C++ headers from Debian's -dev package (extracted, never installed).
# With --aarch64 it also installs the AArch64 cross build: Debian's cross compiler and
# qemu-user, the arm64 -dev packages beside the native ones (multiarch) and the arm64
# runtime from the same npm package. No mirror or registry is named here: apt and npm
# use the machine's own configuration.
set -euo pipefail

aarch64=""
for arg in "$@"; do
  case "$arg" in
    --aarch64) aarch64=yes ;;
    *) echo "usage: $0 [--aarch64]" >&2; exit 2 ;;
  esac
done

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
  libhwy-dev libstb-dev ffmpeg espeak-ng
  python3-onnx python3-numpy
  ca-certificates locales
)
# npm comes with the machine's Node.js; Debian's npm is taken only where there is none.
command -v npm >/dev/null 2>&1 || debian_packages+=(npm)

# Installs those of the named Debian packages (arch-qualified where foreign) not yet installed.
install_missing() {
  local missing=() p
  for p in "$@"; do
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
}
install_missing "${debian_packages[@]}"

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

# Unpacks the npm package's runtime library for linux/ARCH (x64, arm64) into ROOT/lib.
fetch_ort_runtime() {
  local arch=$1 root=$2
  [ -f "$root/lib/libonnxruntime.so.1" ] && return 0
  log "fetching onnxruntime-node@$ORT_NPM_VERSION ($arch runtime library only)"
  mkdir -p "$root/lib"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent --ignore-scripts "onnxruntime-node@$ORT_NPM_VERSION" >/dev/null)
  local tarball member
  tarball=$(ls "$work"/onnxruntime-node-*.tgz)
  member="package/bin/napi-v6/linux/$arch/libonnxruntime.so.1"
  tar -xzf "$tarball" -C "$work" "$member"
  install -m 0644 "$work/$member" "$root/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$root/lib/libonnxruntime.so"
  rm -rf "$work"; trap - EXIT
}
fetch_ort_runtime "$ort_arch" "$ORT_ROOT"

release_codename() { (. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}"); }

# "URI KEYRING" of the Debian archive this machine's apt already uses: the first "deb"
# source whose suites hold the release's own codename (not -security, -updates) with
# component main, from the deb822 files in sources.list.d, else the one-line lists. The
# keyring is the source's own Signed-By file, else Debian's archive keyring.
debian_archive() {
  local codename keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  codename=$(release_codename)
  [ -n "$codename" ] || return 1
  shopt -s nullglob
  local deb822=(/etc/apt/sources.list.d/*.sources) oneline=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
  shopt -u nullglob
  {
    [ "${#deb822[@]}" -gt 0 ] && awk -v want="$codename" -v dflt="$keyring" '
      function has(list, word) { return index(" " list " ", " " word " ") > 0 }
      BEGIN { RS = ""; FS = "\n" }
      {
        delete f; key = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^#/) continue
          if ($i ~ /^[ \t]/) { if (key != "") f[key] = f[key] " " $i; continue }
          p = index($i, ":"); if (p == 0) continue
          key = tolower(substr($i, 1, p - 1)); f[key] = substr($i, p + 1)
        }
        for (k in f) { gsub(/[ \t]+/, " ", f[k]); sub(/^ /, "", f[k]); sub(/ $/, "", f[k]) }
        if (tolower(f["enabled"]) == "no" || !has(f["types"], "deb") || !has(f["suites"], want) || !has(f["components"], "main")) next
        split(f["uris"], u, " ")
        ring = (f["signed-by"] ~ /^\//) ? f["signed-by"] : dflt
        if (u[1] != "") { print u[1], ring; exit }
      }' "${deb822[@]}"
    for list in "${oneline[@]}"; do
      [ -r "$list" ] || continue
      awk -v want="$codename" -v dflt="$keyring" '
        $1 != "deb" { next }
        {
          ring = dflt; i = 2
          if ($2 ~ /^\[/) {
            for (; i <= NF; i++) {
              if ($i ~ /^\[?signed-by=/) { ring = $i; sub(/^\[?signed-by=/, "", ring); sub(/\]$/, "", ring) }
              if ($i ~ /\]$/) { i++; break }
            }
          }
          if ($(i + 1) != want) next
          for (c = i + 2; c <= NF; c++) if ($c == "main") { print $i, ring; exit }
        }' "$list"
    done
  } | head -n 1 | sed 's#/ # #'
}

if [ ! -f "$ORT_ROOT/include/onnxruntime_c_api.h" ]; then
  log "fetching the onnxruntime headers from Debian's libonnxruntime-dev"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # A private apt configuration: the system's sources and state stay untouched.
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/etc/preferences.d" "$work/debs"
  read -r mirror keyring < <(debian_archive) || true
  if [ -z "${mirror:-}" ]; then
    echo "[setup] no Debian archive in this machine's apt sources (a \"deb\" source for the suite" \
         "'$(release_codename)' with component main in /etc/apt/sources.list.d/*.sources or" \
         "/etc/apt/sources.list); cannot fetch the onnxruntime headers from experimental or sid" >&2
    exit 1
  fi
  cat > "$work/apt/sources.list" <<SRC
deb [signed-by=$keyring] $mirror experimental main
deb [signed-by=$keyring] $mirror sid main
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

if [ -n "$aarch64" ]; then
  if [ "$(uname -m)" != x86_64 ]; then
    echo "[setup] --aarch64 sets up the cross build on an x86_64 machine; on $(uname -m) build natively" >&2
    exit 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    log "adding the arm64 architecture to dpkg (multiarch)"
    $SUDO dpkg --add-architecture arm64
  fi
  # The arm64 -dev packages are Multi-Arch: same and install beside the native ones; the
  # arm64 C and C++ libraries are what the programs load under qemu-user.
  install_missing g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 \
    libavformat-dev:arm64 libavcodec-dev:arm64 libswscale-dev:arm64 libavutil-dev:arm64 \
    libhwy-dev:arm64 libstb-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
  ORT_ROOT_AARCH64="${ZO_ORT_ROOT_AARCH64:-$CACHE_ROOT/onnxruntime-$ORT_NPM_VERSION-arm64}"
  fetch_ort_runtime arm64 "$ORT_ROOT_AARCH64"
  if [ ! -f "$ORT_ROOT_AARCH64/include/onnxruntime_c_api.h" ]; then
    mkdir -p "$ORT_ROOT_AARCH64/include"
    cp -p "$ORT_ROOT/include/"*.h "$ORT_ROOT_AARCH64/include/"  # the headers serve both
  fi
  log "arm64 onnxruntime at $ORT_ROOT_AARCH64"
  echo "$ORT_ROOT_AARCH64" > "$CACHE_ROOT/ort-root-aarch64"
fi
