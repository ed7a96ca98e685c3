#!/usr/bin/env bash
# `./dev.sh demo` on a machine that has none of the Debian packages: it asks only for what the
# programs need to build, and once they are there it builds only the programs (no tests, no
# benchmarks) and runs twreader on the sample archive. The package database, apt-get, cmake and
# the user id are stand-ins that log what they are asked.
set -u
dev_sh=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree" "$work/bin"
cp "$dev_sh" "$work/tree/dev.sh"
log=$work/log
fail() { echo "FAIL: $*"; echo "--- log:"; cat "$log"; exit 1; }

cat > "$work/bin/dpkg-query" <<STUB
#!/bin/sh
[ -f "$work/installed" ] && { echo 'install ok installed'; exit 0; }
exit 1
STUB
cat > "$work/bin/id" <<STUB
#!/bin/sh
echo "\${FAKE_UID:-1000}"
STUB
cat > "$work/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >> "$log"
STUB
cat > "$work/bin/cmake" <<STUB
#!/bin/sh
echo "cmake \$*" >> "$log"
if [ "\$1" = --build ]; then
  mkdir -p "\$2/reader"
  printf '#!/bin/sh\necho "twreader \$*" >> "$log"\n' > "\$2/reader/twreader"
  chmod +x "\$2/reader/twreader"
fi
STUB
chmod +x "$work/bin/"*
: > "$log"

# As a user: the exact install line for the programs' packages, and nothing built.
out=$(cd "$work/tree" && PATH="$work/bin:$PATH" ./dev.sh demo 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "status $status without the packages"
line=$(printf '%s\n' "$out" | grep 'sudo apt-get install')
want="  sudo apt-get install cmake g++ make pkg-config libncurses-dev libasound2-dev"
[ "$line" = "$want" ] || fail "asked for: '$line', want '$want'"
grep -q '^cmake' "$log" && fail "built without the packages"

# As root: apt-get installs just those.
: > "$log"
(cd "$work/tree" && FAKE_UID=0 PATH="$work/bin:$PATH" ./dev.sh demo > /dev/null 2>&1)
grep -q '^apt-get install -y -qq cmake g++ make pkg-config libncurses-dev libasound2-dev$' "$log" ||
  fail "apt-get not asked for exactly the programs' packages"

# With the packages: only the programs are configured and built, then twreader runs.
touch "$work/installed"
: > "$log"
(cd "$work/tree" && PATH="$work/bin:$PATH" ./dev.sh demo > /dev/null 2>&1) || fail "demo failed"
grep -q -- '-DTIDEWIRE_TESTS=OFF' "$log" || fail "the tests are configured"
grep -q -- '-DTIDEWIRE_BENCH=OFF' "$log" || fail "the benchmarks are configured"
grep -q -- '--build .* --target twreader twtxted twecho twarc$' "$log" || fail "more than the programs built"
tail -n 1 "$log" | grep -q '^twreader samples/arcm1$' || fail "twreader not run on the sample"
grep -q '^apt-get' "$log" && fail "apt-get run with everything installed"
echo "ok"
