#!/bin/bash
# The default SD card image of the virtual board: 32 MiB with an MBR partition table holding one
# FAT16 partition (type 0x0E) from sector 2048 to the end, and a few files on it.
#   MakeCardImage.sh OUTPUT MKFS_FAT MCOPY MMD
set -euo pipefail

out=$1 mkfs=$2 mcopy=$3 mmd=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

export SOURCE_DATE_EPOCH=1704067200 # the same bytes on every build
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null

image=$tmp/card.img
total_sectors=65536
first_sector=2048
part_sectors=$((total_sectors - first_sector))

truncate -s $((total_sectors * 512)) "$image"

# Partition table: one entry at byte 446, the boot signature at 510, a disk signature at 440.
# CHS fields hold the "use LBA" marker FE FF FF.
le32() { printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $((($1 >> 8) & 255)) \
  $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
entry="\\000\\376\\377\\377\\016\\376\\377\\377$(le32 $first_sector)$(le32 $part_sectors)"
printf "$(le32 0x0B0A4D43)" | dd of="$image" bs=1 seek=440 conv=notrunc status=none
printf "$entry" | dd of="$image" bs=1 seek=446 conv=notrunc status=none
printf '\125\252' | dd of="$image" bs=1 seek=510 conv=notrunc status=none

"$mkfs" -F 16 -n BOARDCARD --invariant -h $first_sector --offset=$first_sector \
  "$image" $((part_sectors / 2)) >/dev/null

mkdir -p "$tmp/files"
printf 'This card image was made by the board firmware build.\r\n' >"$tmp/files/README.TXT"
printf 'Hello from the SD card slot.\r\n' >"$tmp/files/HELLO.TXT"
for i in $(seq 0 255); do printf "line %03d of a file that spans several clusters\r\n" "$i"; done \
  >"$tmp/files/LINES.TXT"
touch -d @$SOURCE_DATE_EPOCH "$tmp"/files/*

fs="$image@@$((first_sector * 512))"
"$mmd" -i "$fs" ::/DOCS
"$mcopy" -m -i "$fs" "$tmp/files/README.TXT" "$tmp/files/HELLO.TXT" ::/
"$mcopy" -m -i "$fs" "$tmp/files/LINES.TXT" ::/DOCS/

mv "$image" "$out"
