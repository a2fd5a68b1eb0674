#!/usr/bin/env bash
# avx512-emulated-tests.sh: runs the kernel tests' AVX-512 forms on emulated
# AVX-512 processors, for machines without AVX-512.
#
# NOT PART OF CI: Bochs emulates some tens of millions of instructions a
# second, so one processor model takes tens of minutes (the whole CPU suite
# over an hour). Run it after changing the 512-bit kernels or the detection of
# the forms (src/engine/cpu/kernels/).
#
# It builds test_engine (Release), packs it with the shared libraries it
# loads, busybox, tests/data and a Debian kernel into a boot CD, and boots
# that CD in Bochs once per processor model (in parallel, one host thread
# each); the guest's init runs the tests, prints their output on the serial
# line and powers off. Everything comes from Debian's packages, installed
# through apt; nothing else is fetched.
#
#   bash scripts/avx512-emulated-tests.sh [options]
#     --suite kernels   (default) every test named .../Avx512 or
#                       .../Avx512Vnni and the tests that run the kernels
#                       under every form or Highway target
#     --suite cpu       every test of tests/engine/cpu
#     --filter F        a gtest filter of your own
#     --models "M ..."  Bochs CPU models (default: corei7_skylake_x, AVX-512
#                       F/CD/BW/DQ/VL without VNNI, and corei7_icelake_u, with
#                       VNNI); `bochs --help cpu` lists them
#     --build DIR       build folder (default: build-avx512-emulated)
#     --work DIR        where the image and logs go (default:
#                       $TMPDIR/vemrix-avx512-emulated)
#     --hours H         give up on a model after H hours (default: 4)
# VEMRIX_JOBS limits build parallelism, as for scripts/build.sh.
#
# Prints each model's gtest summary; exits 1 when a model failed a test or
# did not finish.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

suite=kernels
filter=
models="corei7_skylake_x corei7_icelake_u"
build=build-avx512-emulated
work=${TMPDIR:-/tmp}/vemrix-avx512-emulated
hours=4
while [ $# -gt 0 ]; do
  case $1 in
    --suite) suite=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --models) models=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --hours) hours=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

# The tests of tests/engine/cpu, as a filter (parameterised suites carry a
# prefix).
cpu_suite_filter() {
  grep -rhoE '^(TEST|TEST_P|TEST_F|TYPED_TEST)\([A-Za-z0-9_]+' tests/engine/cpu |
    sed 's/.*(//' | sort -u | awk '{printf "%s%s.*:*/%s.*", (NR > 1 ? ":" : ""), $1, $1}'
}

if [ -z "$filter" ]; then
  case $suite in
    kernels)
      filter='*/Avx512:*/Avx512Vnni:KernelForms.*:KQuantRowsFolded.*:RowLaneKernels.*'
      filter+=':Q8_0Rows.*:Q8_0RowGroups.*:QuantKernels.*:LaneDotBlock.*:PackedGemm.*'
      filter+=':TiledKernel.*:HalfWiden.*:PromptAttentionKernels.*Target' ;;
    cpu) filter=$(cpu_suite_filter) ;;
    *) echo "unknown suite $suite" >&2; exit 2 ;;
  esac
fi

# --- Debian packages -------------------------------------------------------
packages=(bochs bochs-term bochsbios vgabios busybox-static isolinux syslinux-common xorriso cpio)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)

# The kernel: Debian's current amd64 image, unpacked (not installed).
kernel=$work/vmlinuz
if [ ! -f "$kernel" ]; then
  image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  if [ -z "$image" ]; then
    apt-get update
    image=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  fi
  rm -rf "$work/kernel-deb" && mkdir -p "$work/kernel-deb"
  (cd "$work/kernel-deb" && apt-get download "$image")
  dpkg-deb -x "$work/kernel-deb/"*.deb "$work/kernel-deb/root"
  cp "$work/kernel-deb/root/boot/vmlinuz-"* "$kernel"
  rm -rf "$work/kernel-deb"
fi

# --- the test program ------------------------------------------------------
# A build of its own: Bochs 2.7 decodes a VSIB gather whose index is one of
# zmm16-31 wrongly (it raises "invalid opcode" on a valid vgatherdps), so the
# compiler is kept off those sixteen registers and the guest runs only
# instructions Bochs decodes right.
fixed=$(for r in $(seq 16 31); do printf -- '-ffixed-xmm%s ' "$r"; done)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${fixed% }" > /dev/null
cmake --build "$build" -j "${VEMRIX_JOBS:-$(nproc)}" --target test_engine
test_bin=$(cd "$build/tests" && pwd)/test_engine

# --- the boot CD -----------------------------------------------------------
root=$work/initramfs
rm -rf "$root" "$work/cd"
mkdir -p "$root"/{bin,proc,sys,dev,tmp,run} "$work/cd/isolinux"
cp /bin/busybox "$root/bin/busybox"
# The program, the libraries it loads and the loader, at their own paths;
# tests/data where the tests look for it.
copy_at_own_path() { mkdir -p "$root$(dirname "$1")" && cp -L "$1" "$root$1"; }
copy_at_own_path "$test_bin"
libs=$(ldd "$test_bin" | awk '/=> \// {print $3} /^\t\// {print $1}')
for lib in $libs; do copy_at_own_path "$lib"; done
# No loader cache in the guest: the loader searches the libraries' folders.
libdirs=$(for lib in $libs; do dirname "$lib"; done | sort -u | paste -sd: -)
mkdir -p "$root$repo/tests" && cp -r "$repo/tests/data" "$root$repo/tests/"
printf '%s\n' "$filter" > "$root/filter"
cat > "$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox mount -t tmpfs tmp /tmp
export HOME=/tmp TMPDIR=/tmp PATH=/bin LD_LIBRARY_PATH=$libdirs
echo "avx512-emulated: \$(/bin/busybox grep -m1 'model name' /proc/cpuinfo)"
echo "avx512-emulated: \$(/bin/busybox grep -m1 '^flags' /proc/cpuinfo | /bin/busybox tr ' ' '\n' | /bin/busybox grep -E '^(avx2|avx512[a-z_]*)\$' | /bin/busybox tr '\n' ' ')"
cd /tmp
start=\$(/bin/busybox cut -d' ' -f1 /proc/uptime)
$test_bin --gtest_color=no --gtest_filter="\$(/bin/busybox cat /filter)"
rc=\$?
# A test program killed by a signal: the kernel's line names the address.
[ \$rc -gt 128 ] && /bin/busybox dmesg | /bin/busybox grep -E 'traps:|segfault|general protection'
echo "avx512-emulated: guest seconds \$start .. \$(/bin/busybox cut -d' ' -f1 /proc/uptime)"
echo "avx512-emulated: exit \$rc"
/bin/busybox sleep 2
/bin/busybox poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/cd/isolinux/initrd.img"
cp "$kernel" "$work/cd/isolinux/vmlinuz"
cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 "$work/cd/isolinux/"
# Bochs 2.7's XSAVE leaf (CPUID 0xD) has two faults on which Linux turns XSAVE
# off, and AVX with it: it gives the standard area's size for the compacted
# one (so clearcpuid=xsavec,xsaves: the standard format alone), and no size or
# offset for the protection-key state its Ice Lake offers (so pku). And with
# its Ice Lake's Fast Short REP MOV the kernel copies with rep movsb and then
# faults in a loop early in boot, before the console says anything past its
# security modules; without fsrm it boots.
cat > "$work/cd/isolinux/isolinux.cfg" <<'EOF'
DEFAULT linux
PROMPT 0
TIMEOUT 0
LABEL linux
  KERNEL vmlinuz
  APPEND initrd=initrd.img console=ttyS0,115200 quiet loglevel=3 mitigations=off clearcpuid=xsavec,xsaves,pku,fsrm panic=0
EOF
xorriso -as mkisofs -quiet -o "$work/boot.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
  -no-emul-boot -boot-load-size 4 -boot-info-table "$work/cd" 2> /dev/null

# --- one Bochs per model ---------------------------------------------------
# Debian's Bochs has the debugger built in (it stops before the first
# instruction: `c` continues) and no headless display, so the text display
# runs on a pseudo-terminal of its own.
run_model() {
  local model=$1 dir=$work/$1
  rm -rf "$dir" && mkdir -p "$dir"
  cat > "$dir/bochsrc" <<EOF
config_interface: textconfig
display_library: term
megs: 2048
cpu: model=$model, count=1, ips=400000000, reset_on_triple_fault=0
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
ata0-master: type=cdrom, path=$work/boot.iso, status=inserted
boot: cdrom
clock: sync=none, time0=local
com1: enabled=1, mode=file, dev=$dir/serial.log
speaker: enabled=0
log: $dir/bochs.log
panic: action=fatal
error: action=report
info: action=report
debug: action=ignore
EOF
  printf 'c\nquit\n' > "$dir/debugger.rc"
  local t0=$SECONDS
  # A session of its own, so that what is left of it can be ended as a group.
  setsid bash -c 'cd "$1" && TERM=vt100 exec script -qefc "bochs -q -f bochsrc -rc debugger.rc" \
    /dev/null < /dev/null > screen.log 2>&1' _ "$dir" &
  local pid=$! limit=$((hours * 3600))
  touch "$dir/serial.log"
  while kill -0 "$pid" 2> /dev/null; do
    if grep -q -e '^avx512-emulated: exit' -e 'Kernel panic' "$dir/serial.log" 2> /dev/null; then
      sleep 20  # the guest powers off by itself
      break
    fi
    if [ $((SECONDS - t0)) -gt "$limit" ]; then
      echo "$model: no end after $hours h" >> "$dir/serial.log"
      break
    fi
    sleep 10
  done
  # Bochs (script's child, in a session of its own) ignores SIGTERM.
  pkill -KILL -P "$pid" 2> /dev/null || true
  kill -- -"$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  echo "avx512-emulated: host seconds $((SECONDS - t0))" >> "$dir/serial.log"
}

echo "image: $work/boot.iso ($(du -h "$work/boot.iso" | cut -f1)); serial logs: $work/MODEL/serial.log"
for model in $models; do run_model "$model" & done
wait

status=0
for model in $models; do
  # The guest's serial console ends its lines with \r\n.
  log=$work/$model/summary.log
  tr -d '\r' < "$work/$model/serial.log" > "$log"
  echo "=== $model"
  grep -E '^avx512-emulated: (model name|avx)' "$log" | sed 's/^avx512-emulated: //' || true
  grep -E '^\[==========\] [0-9]+ tests|^\[  (PASSED|SKIPPED|FAILED) +\]|^avx512-emulated: (guest|host|exit)' "$log" || true
  grep -q '^avx512-emulated: exit 0$' "$log" || status=1
done
exit $status
