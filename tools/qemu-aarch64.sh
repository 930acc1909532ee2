#!/bin/sh
# Runs an AArch64 program of the cross build under qemu-user (the emulator named by
# cmake/aarch64-linux-gnu.cmake; usable by hand too). QEMU_CPU picks the processor
# model: cortex-a57, max, max,sve256=on, max,sve128=on ...
#
# qemu 7.2 hands an AArch64 program the host's x86 /proc/cpuinfo, and onnxruntime's
# processor probe crashes on that text while the library loads. qemu looks an absolute
# path up under its -L prefix first and falls back to the host's own, so the prefix
# here holds only proc/cpuinfo, one AArch64 entry per possible host processor;
# everything else, the arm64 C library among it, comes from the host's multiarch
# directories.
set -eu
root="${ZO_QEMU_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/zo_core/qemu-aarch64-root}"
last=$(sed 's/.*[-,]//' /sys/devices/system/cpu/possible)
cpus=$((last + 1))
if [ "$(grep -c '^processor' "$root/proc/cpuinfo" 2>/dev/null || true)" != "$cpus" ]; then
  mkdir -p "$root/proc"
  tmp=$(mktemp "$root/proc/cpuinfo.XXXXXX")
  i=0
  while [ "$i" -lt "$cpus" ]; do
    # An Arm Cortex-A57 (implementer 0x41, part 0xd07); features come from the auxiliary
    # vector that qemu fills for the chosen model, not from this text.
    printf 'processor\t: %d\nBogoMIPS\t: 100.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n' "$i"
    printf 'CPU architecture: 8\nCPU variant\t: 0x1\nCPU part\t: 0xd07\nCPU revision\t: 1\n\n'
    i=$((i + 1))
  done > "$tmp"
  mv -f "$tmp" "$root/proc/cpuinfo"  # atomic: parallel tests may start here at once
fi
exec qemu-aarch64 -L "$root" "$@"
