#!/usr/bin/env bash
# Damages the tag structure of FLV files one field at a time and runs the program on each damaged
# copy in place, as the pipeline does. A run either refuses the file (exit code not 0, the file
# left as it was) or rewrites it; a rewritten file must never give a demuxer fewer packets than
# the damaged input did. Prints one line a file and a total:
#   damages  refused  written  worse (written and less readable than the damaged input)
# and, with -o, the worse count of another build of the program on the same damages.
#
# With -r (--repair) the program runs with --repair, on more kinds of damage (below), and each
# line compares, for a file and in total:
#   intact   the audio and video tags of the file that the damage did not touch (neither their
#            bytes nor the previous-tag size after them)
#   kept     how many of those the repaired output holds, byte for byte
#   asis     audio and video tags of the output that are no tag of the original file but stand so
#            in the damaged input (a payload or a time damaged, which no size shows)
#   guessed  audio and video tags of the output that are neither (must be 0)
#   packets  ffprobe's packet count of the output, and of what remuxing the same damaged input
#            with "ffmpeg -c copy" gives
#
# usage: bench/damaged_inputs.sh [-r] [-b PROGRAM] [-o OTHER_PROGRAM] [-t TAGS] [-v] FILE...
#   -r  --repair mode (needs python3 and ffmpeg)
#   -b  the program to measure (default: build/zavrin)
#   -o  a second program run on the same damages, for comparison
#   -t  how many tags of each file are damaged, spread from the first to the last (default 4)
#   -v  one line a damage: tag, kind, packets of the input and of each output ("-" refused)
#
# Kinds of damage, each to one field of one tag record:
#   size+1 size-1 size+7 size-7   the 24-bit payload length, by that much (mod 2^24)
#   size-hi                        the payload length's high byte plus 1 (64 KiB more)
#   type^1 type^16                 the type byte, one bit flipped (8 <-> 9, 18 -> 19; 24, 25, 2)
#   prev+1 prev-hi                 the previous-tag size before the tag: plus 1, high byte 0xFF
#   ext+1                          the timestamp's extended byte plus 1
# and, with -r, to a region from inside the tag on:
#   zero64k                        64 KiB zeroed, as a power cut leaves them
#   garbage4k                      4 KiB of pseudo-random bytes
#   cut                            the file cut in the middle of the tag
#   join                           the file, cut there, followed by the whole file again
# Packets are counted with ffprobe over all streams.
set -euo pipefail

program=build/zavrin
other=
tags=4
verbose=0
repair=0
[ "${1:-}" = --repair ] && { repair=1; shift; }
while getopts "rb:o:t:v" opt; do
    case $opt in
        r) repair=1 ;;
        b) program=$OPTARG ;;
        o) other=$OPTARG ;;
        t) tags=$OPTARG ;;
        v) verbose=1 ;;
        *) sed -n '18,23p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then sed -n '18,23p' "$0" >&2; exit 2; fi
command -v ffprobe >/dev/null || { echo "ffprobe is needed" >&2; exit 2; }
program=$(realpath "$program")
[ -z "$other" ] || other=$(realpath "$other")

work=$(mktemp -d /tmp/damaged-inputs-XXXXXX)
trap 'rm -rf "$work"' EXIT

packets() {
    local n
    n=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2>/dev/null |
        awk -F, '{ for (i = 1; i <= NF; ++i) s += $i } END { print s + 0 }') || n=0
    echo "${n:-0}"
}

# Writes value (0..255) at a byte offset of a file.
poke() {
    printf "\\x$(printf %02x "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Writes into file the payload length of the tag record at offset record, size changed by one
# of the size kinds (mod 2^24).
poke_size() {
    local file=$1 record=$2 kind=$3 size=$4 new
    case $kind in
        size+1) new=$((size + 1)) ;;
        size-1) new=$((size - 1)) ;;
        size+7) new=$((size + 7)) ;;
        size-7) new=$((size - 7)) ;;
        size-hi) new=$((size + 0x10000)) ;;
    esac
    new=$((new & 0xFFFFFF))
    poke "$file" $((record + 5)) $((new >> 16))
    poke "$file" $((record + 6)) $(((new >> 8) & 255))
    poke "$file" $((record + 7)) $((new & 255))
}

# Runs a program in place on a copy of the damaged file; prints the packet count of what it
# wrote, or "-" when it refused the file (and left it as it was), or "!" when it refused it but
# changed it all the same.
run() {
    local prog=$1 damaged=$2 copy=$work/run.flv
    cp "$damaged" "$copy"
    if "$prog" "$copy" >/dev/null 2>&1; then
        packets "$copy"
    elif cmp -s "$copy" "$damaged"; then
        echo -
    else
        echo "!"
    fi
}

# The audio and video tags of an FLV file, one line each (type, time, a digest of the payload); with
# FROM and TO, only those whose bytes and the previous-tag size after them lie outside [FROM, TO);
# with BYTES, the tags at the same places of that file of the same length instead.
avtags() {
    python3 - "$@" <<'PY'
import hashlib, sys
d = open(sys.argv[1], 'rb').read()
lo, hi = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (0, 0)
b = open(sys.argv[4], 'rb').read() if len(sys.argv) > 4 else d
o = int.from_bytes(d[5:9], 'big') if d[:3] == b'FLV' else 0
while o + 15 <= len(d):
    t, n = d[o + 4], int.from_bytes(d[o + 5:o + 8], 'big')
    end = o + 15 + n
    if end > len(d):
        break
    if t in (8, 9) and (end + 4 <= lo or o + 4 >= hi) and end <= len(b):
        time = int.from_bytes(b[o + 8:o + 11], 'big') | b[o + 11] << 24
        print(b[o + 4], time, hashlib.sha1(b[o + 15:end]).hexdigest())
    o = end
PY
}

# Repair mode: damages every kind at the chosen tags of each file, repairs each damaged copy and
# compares its tags with those the damage left intact, and its packets with a remux's.
repair_bench() {
    local kinds=(size+1 size-1 size+7 size-7 size-hi type^1 type^16 prev+1 prev-hi ext+1
                 zero64k garbage4k cut join)
    local sum_intact=0 sum_kept=0 sum_asis=0 sum_guessed=0 sum_ours=0 sum_remux=0 sum_damages=0 sum_failed=0
    local format="%-28s %8s %8s %8s %8s %8s %8s %10s %10s\n"
    printf "$format" file damages failed intact kept asis guessed packets remux
    for file in "$@"; do
        local name bytes length offset records count size
        local damages=0 failed=0 intact=0 kept=0 asis=0 guessed=0 ours=0 remux=0
        name=$(basename "$file")
        mapfile -t bytes < <(od -An -v -tu1 -w1 "$file" | tr -d ' ')
        length=${#bytes[@]}
        offset=$(( (bytes[5] << 24) | (bytes[6] << 16) | (bytes[7] << 8) | bytes[8] ))
        records=()
        while [ $((offset + 15)) -le "$length" ]; do
            records+=("$offset")
            size=$(( (bytes[offset + 5] << 16) | (bytes[offset + 6] << 8) | bytes[offset + 7] ))
            offset=$((offset + 15 + size))
        done
        count=${#records[@]}
        avtags "$file" | sort >"$work/all"
        for ((k = 0; k < tags && k < count; ++k)); do
            local index record size lo hi new kind damaged=$work/damaged.flv
            if [ "$tags" -gt 1 ]; then index=$((k * (count - 1) / (tags - 1))); else index=$((count / 2)); fi
            record=${records[$index]}
            size=$(( (bytes[record + 5] << 16) | (bytes[record + 6] << 8) | bytes[record + 7] ))
            for kind in "${kinds[@]}"; do
                cp "$file" "$damaged"
                case $kind in
                    size*)
                        poke_size "$damaged" "$record" "$kind" "$size"
                        lo=$((record + 5)) hi=$((record + 8)) ;;
                    type*)
                        poke "$damaged" $((record + 4)) $((bytes[record + 4] ^ ${kind#type^}))
                        lo=$((record + 4)) hi=$((record + 5)) ;;
                    prev+1) poke "$damaged" $((record + 3)) $(((bytes[record + 3] + 1) & 255))
                        lo=$((record + 3)) hi=$((record + 4)) ;;
                    prev-hi) poke "$damaged" "$record" 255; lo=$record hi=$((record + 1)) ;;
                    ext+1) poke "$damaged" $((record + 11)) $(((bytes[record + 11] + 1) & 255))
                        lo=$((record + 11)) hi=$((record + 12)) ;;
                    zero64k|garbage4k)
                        lo=$((record + 24))
                        if [ "$kind" = zero64k ]; then hi=$((lo + 65536)); else hi=$((lo + 4096)); fi
                        [ "$hi" -le "$length" ] || hi=$length
                        [ "$lo" -lt "$hi" ] || continue
                        if [ "$kind" = zero64k ]; then
                            head -c $((hi - lo)) /dev/zero
                        else
                            head -c $((hi - lo)) /dev/urandom
                        fi | dd of="$damaged" bs=64K seek="$lo" oflag=seek_bytes conv=notrunc status=none ;;
                    cut|join)
                        lo=$((record + 4 + 11 + size / 2)) hi=$length
                        head -c "$lo" "$file" >"$damaged"
                        [ "$kind" = cut ] || cat "$file" >>"$damaged" ;;
                esac
                avtags "$file" "$lo" "$hi" | sort >"$work/intact"
                if [ "$kind" = join ]; then
                    cat "$work/intact" "$work/all" | sort >"$work/both"
                    mv "$work/both" "$work/intact"
                fi
                # The tags the damaged input holds where the original's were, as they stand there.
                case $kind in
                    cut|join) : >"$work/asis" ;;
                    *) avtags "$file" 0 0 "$damaged" | sort -u >"$work/asis" ;;
                esac
                rm -f "$work/out.flv" "$work/remux.flv"
                local got=0 kept_here=0 asis_here=0 guessed_here=0 packets_here=0 remuxed=0
                if "$program" --repair -q -o "$work/out.flv" "$damaged" >/dev/null 2>&1; then
                    avtags "$work/out.flv" | sort >"$work/out"
                    kept_here=$(comm -12 "$work/intact" "$work/out" | wc -l)
                    comm -13 "$work/all" <(sort -u "$work/out") >"$work/foreign"
                    asis_here=$(comm -12 "$work/foreign" "$work/asis" | wc -l)
                    guessed_here=$(comm -23 "$work/foreign" "$work/asis" | wc -l)
                    packets_here=$(packets "$work/out.flv")
                    got=1
                else
                    failed=$((failed + 1))
                fi
                ffmpeg -v quiet -y -i "$damaged" -c copy -f flv "$work/remux.flv" </dev/null || true
                [ ! -s "$work/remux.flv" ] || remuxed=$(packets "$work/remux.flv")
                damages=$((damages + 1))
                intact=$((intact + $(wc -l <"$work/intact"))) kept=$((kept + kept_here))
                asis=$((asis + asis_here)) guessed=$((guessed + guessed_here))
                ours=$((ours + packets_here)) remux=$((remux + remuxed))
                [ "$verbose" = 0 ] || echo "$name tag $((index + 1))/$count $kind:" \
                    "intact $(wc -l <"$work/intact"), kept $kept_here, as is $asis_here," \
                    "guessed $guessed_here, packets $packets_here, remux $remuxed${got/1/}"
            done
        done
        printf "$format" "$name" "$damages" "$failed" "$intact" "$kept" "$asis" "$guessed" "$ours" "$remux"
        sum_damages=$((sum_damages + damages)) sum_failed=$((sum_failed + failed))
        sum_intact=$((sum_intact + intact))
        sum_kept=$((sum_kept + kept)) sum_asis=$((sum_asis + asis)) sum_guessed=$((sum_guessed + guessed))
        sum_ours=$((sum_ours + ours))
        sum_remux=$((sum_remux + remux))
    done
    printf "$format" total "$sum_damages" "$sum_failed" "$sum_intact" "$sum_kept" "$sum_asis" "$sum_guessed" \
        "$sum_ours" "$sum_remux"
    [ "$sum_failed" -eq 0 ] && [ "$sum_guessed" -eq 0 ] && [ "$sum_kept" -eq "$sum_intact" ]
}

if [ "$repair" = 1 ]; then
    if ! command -v ffmpeg >/dev/null || ! command -v python3 >/dev/null; then
        echo "ffmpeg and python3 are needed" >&2
        exit 2
    fi
    repair_bench "$@"
    exit
fi

kinds=(size+1 size-1 size+7 size-7 size-hi type^1 type^16 prev+1 prev-hi ext+1)
printf "%-28s %8s %8s %8s %8s %8s%s\n" file packets damages refused written worse "${other:+   other-worse}"
total_damages=0 total_refused=0 total_written=0 total_worse=0 total_other=0 total_changed=0
for file in "$@"; do
    name=$(basename "$file")
    mapfile -t bytes < <(od -An -v -tu1 -w1 "$file" | tr -d ' ')
    length=${#bytes[@]}
    # The tag records: offset of each previous-tag size (the type byte follows it).
    offset=$(( (bytes[5] << 24) | (bytes[6] << 16) | (bytes[7] << 8) | bytes[8] ))
    records=()
    while [ $((offset + 15)) -le "$length" ]; do
        records+=("$offset")
        size=$(( (bytes[offset + 5] << 16) | (bytes[offset + 6] << 8) | bytes[offset + 7] ))
        offset=$((offset + 15 + size))
    done
    count=${#records[@]}
    original=$(packets "$file")
    damages=0 refused=0 written=0 worse=0 other_worse=0
    for ((k = 0; k < tags && k < count; ++k)); do
        if [ "$tags" -gt 1 ]; then index=$((k * (count - 1) / (tags - 1))); else index=$((count / 2)); fi
        record=${records[$index]}
        size=$(( (bytes[record + 5] << 16) | (bytes[record + 6] << 8) | bytes[record + 7] ))
        for kind in "${kinds[@]}"; do
            damaged=$work/damaged.flv
            cp "$file" "$damaged"
            case $kind in
                size*) poke_size "$damaged" "$record" "$kind" "$size" ;;
                type^1) poke "$damaged" $((record + 4)) $((bytes[record + 4] ^ 1)) ;;
                type^16) poke "$damaged" $((record + 4)) $((bytes[record + 4] ^ 16)) ;;
                prev+1) poke "$damaged" $((record + 3)) $(((bytes[record + 3] + 1) & 255)) ;;
                prev-hi) poke "$damaged" "$record" 255 ;;
                ext+1) poke "$damaged" $((record + 11)) $(((bytes[record + 11] + 1) & 255)) ;;
            esac
            input=$(packets "$damaged")
            got=$(run "$program" "$damaged")
            damages=$((damages + 1))
            case $got in
                -) refused=$((refused + 1)) ;;
                "!") refused=$((refused + 1)); total_changed=$((total_changed + 1)) ;;
                *)
                    written=$((written + 1))
                    [ "$got" -ge "$input" ] || worse=$((worse + 1))
                    ;;
            esac
            line="$name tag $((index + 1))/$count $kind: input $input, output $got"
            if [ -n "$other" ]; then
                was=$(run "$other" "$damaged")
                case $was in -|"!") ;; *) [ "$was" -ge "$input" ] || other_worse=$((other_worse + 1)) ;; esac
                line="$line, other $was"
            fi
            [ "$verbose" = 0 ] || echo "$line"
        done
    done
    printf "%-28s %8s %8s %8s %8s %8s%s\n" "$name" "$original" "$damages" "$refused" "$written" "$worse" \
        "${other:+$(printf %14s "$other_worse")}"
    total_damages=$((total_damages + damages)) total_refused=$((total_refused + refused))
    total_written=$((total_written + written)) total_worse=$((total_worse + worse))
    total_other=$((total_other + other_worse))
done
printf "%-28s %8s %8s %8s %8s %8s%s\n" total "" "$total_damages" "$total_refused" "$total_written" \
    "$total_worse" "${other:+$(printf %14s "$total_other")}"
if [ "$total_changed" -gt 0 ]; then echo "refused but changed the input: $total_changed" >&2; fi
[ "$total_worse" -eq 0 ] && [ "$total_changed" -eq 0 ]
