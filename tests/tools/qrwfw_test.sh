#!/usr/bin/env bash
# qrwfw end to end: pack and list agree with sha256sum, verify accepts what pack made and
# names the outcome of every defect patched in by hand, bad arguments get a message and status 2.
set -u
QRWFW=${1:?usage: qrwfw_test.sh PATH_TO_QRWFW}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect STATUS TEXT -- command...: exit status and a text in stdout+stderr
expect() {
    local status=$1 text=$2; shift 3
    local out rc
    out=$("$@" 2>&1); rc=$?
    [ "$rc" -eq "$status" ] || fail "'$*' exited $rc, expected $status: $out"
    grep -qF -- "$text" <<<"$out" || fail "'$*' did not print '$text': $out"
}

digest() { sha256sum "$1" | cut -c1-64; }

# patch_at OFFSET HEXBYTES FILE: overwrite bytes in place
patch_at() { printf "$(sed 's/\(..\)/\\x\1/g' <<<"$2")" | dd of="$3" bs=1 seek="$1" conv=notrunc status=none; }
append_byte() { printf '\x00' >> "$1"; }

# Fixed contents, so that every patch below really changes a byte.
seq 1 1000 | head -c 3000 > image.bin
head -c 1024 /dev/zero | tr '\0' '\125' > page9.bin

expect 0 "3 pages" -- "$QRWFW" pack --model tikka2 --version 2.7 --image image.bin --root srv
expect 0 "sha256"  -- "$QRWFW" pack --model tikka2 --version 3.0-beta --image image.bin --first-page 20 --root srv
expect 0 "2 pages" -- "$QRWFW" pack --model tikka2 --version 3.0 --page 4=page9.bin --page 9=page9.bin --root srv \
                        --iv 00112233445566778899AABBCCDDEEFF
expect 0 "1 pages" -- "$QRWFW" pack --model cadenzor --version 3.1-alpha --page 5=page9.bin --output own-name.fw

GOOD=srv/firmware-tikka2-3.0.fw
[ -f srv/beta/firmware-tikka2-3.0-beta.fw ] || fail "pre-release not written under beta/"
[ "$(stat -c %s "$GOOD")" -eq $((2 * 1032 + 36)) ] || fail "container size"

# The list carries exactly what sha256sum computes, newest first.
want="FWLIST:3.0:$(digest $GOOD);3.0-beta:$(digest srv/beta/firmware-tikka2-3.0-beta.fw);2.7:$(digest srv/firmware-tikka2-2.7.fw)"
got=$("$QRWFW" list srv --model tikka2 2>/dev/null)
[ "$got" = "$want" ] || fail "list body: $got"
expect 0 "" -- "$QRWFW" list srv --model tikka2 --output list.txt
expect 0 "3.0-beta" -- "$QRWFW" check-list list.txt
expect 1 "no containers" -- "$QRWFW" list srv --model cadenzor

printf '\xef\xbb\xbf%s' "$want" > bom-list.txt
expect 1 "invalid list" -- "$QRWFW" check-list bom-list.txt
printf '%s;' "$want" > trailing-list.txt
expect 1 "The firmware list is invalid, please contact support" -- "$QRWFW" check-list trailing-list.txt
: > empty-list.txt
expect 1 "download failed" -- "$QRWFW" check-list empty-list.txt

expect 0 "pages (2): 4 9" -- "$QRWFW" verify $GOOD --sha256 "$(digest $GOOD)" --model tikka2 --version 3.0
expect 0 "valid" -- "$QRWFW" verify own-name.fw --sha256 "$(digest own-name.fw)" --model cadenzor --version 3.1-alpha

# Each defect alone, listed under the digest of the damaged file so that the later checks are reached.
check_defect() {
    local outcome=$1 name=$2; shift 2
    cp $GOOD "$name.fw"
    "$@" "$name.fw"
    expect "$([ "$outcome" = valid ] && echo 0 || echo 1)" "$outcome" -- \
        "$QRWFW" verify "$name.fw" --sha256 "$(digest "$name.fw")" --model tikka2 --version 3.0
}
check_defect "invalid"      magic-case       patch_at 0 71                     # 'q'
check_defect "newer format" format-257       patch_at 6 0101
check_defect "invalid"      page-count-0     patch_at 8 00000000
check_defect "invalid"      page-count-huge  patch_at 8 ffffff7f
check_defect "invalid"      page-count-neg   patch_at 8 ffffffff
check_defect "invalid"      other-model      patch_at 12 0100
check_defect "invalid"      other-version    patch_at 14 8701
check_defect "invalid"      page-3           patch_at 32 03000000
check_defect "valid"        page-bit-31      patch_at 35 80
check_defect "invalid"      page-data        patch_at 100 00
check_defect "invalid"      file-crc         patch_at $((2 * 1032 + 32)) 00
check_defect "invalid"      one-byte-more    append_byte

expect 1 "invalid" -- "$QRWFW" verify $GOOD --sha256 "$(digest own-name.fw)" --model tikka2 --version 3.0
expect 1 "download failed" -- "$QRWFW" verify missing.fw --sha256 "$(digest $GOOD)" --model tikka2 --version 3.0
: > empty.fw
expect 1 "download failed" -- "$QRWFW" verify empty.fw --sha256 "$(digest empty.fw)" --model tikka2 --version 3.0

# Bad arguments: a clear message and status 2; help: status 0.
expect 2 "Usage: qrwfw COMMAND"         -- "$QRWFW"
expect 2 "unknown command 'frobnicate'" -- "$QRWFW" frobnicate
expect 2 "argument 5 is not valid UTF-8" -- "$QRWFW" pack --model tikka2 --image $'x\x80yz' --version 2.7
[ ! -e $'x\x80yz' ] && [ ! -e x ] || fail "a refused argument left a file"
expect 0 "check-list"                   -- "$QRWFW" --help
expect 0 "--first-page"                 -- "$QRWFW" pack --help
expect 2 "--model must be cadenzor or tikka2"   -- "$QRWFW" pack --model tikka3 --version 2.7 --image image.bin
expect 2 "--version must be a version"          -- "$QRWFW" pack --model tikka2 --version 1.02 --image image.bin
expect 2 "either --image FILE or one or more"   -- "$QRWFW" pack --model tikka2 --version 2.7
expect 2 "--page needs N=FILE"                  -- "$QRWFW" pack --model tikka2 --version 2.7 --page 3=page9.bin
expect 2 "page 9 is given twice"                -- "$QRWFW" pack --model tikka2 --version 2.7 --page 9=page9.bin --page 9=page9.bin
expect 2 "--iv must be 32 hexadecimal digits"   -- "$QRWFW" pack --model tikka2 --version 2.7 --image image.bin --iv 0011
expect 2 "unknown option --colour"              -- "$QRWFW" pack --model tikka2 --version 2.7 --image image.bin --colour red
expect 1 "a page is exactly 1024"               -- "$QRWFW" pack --model tikka2 --version 2.7 --page 4=image.bin
expect 1 "cannot read image"                    -- "$QRWFW" pack --model tikka2 --version 2.7 --image nothing.bin
expect 2 "--sha256 must be 64 hexadecimal digits" -- "$QRWFW" verify $GOOD --sha256 abc --model tikka2 --version 3.0
expect 2 "--version needs a value"              -- "$QRWFW" verify $GOOD --sha256 "$(digest $GOOD)" --model tikka2 --version
expect 2 "give exactly one folder"              -- "$QRWFW" list --model tikka2
cp $GOOD srv/firmware-tikka2-9.9.fw
expect 1 "must be published as 'firmware-tikka2-3.0.fw'" -- "$QRWFW" list srv --model tikka2

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "qrwfw: all checks passed"
