#!/usr/bin/env bash
# Many files at once: wall time of "zavrin -k -j N" on a directory of many small files and on a
# few large ones, against -j 1 and against xargs -P N starting one zavrin per file.
#
#   bench/jobs_scale.sh [-p PROGRAM] [-d DIR] [-j N] [-r RUNS] [-n SMALL] [-b BIG] [-s MB]
#
# -p the program (default build/zavrin); -d where inputs and outputs go (default /tmp/zavrin-jobs,
# removed afterwards); -j the jobs of the parallel runs (default: the online processors); -r runs
# of each, the median is shown (default 3); -n small files, copies of examples/sample.flv (default
# 1000); -b large files and -s their size in MB (default 20 of 50), copies of one FLV file made by
# ffmpeg (H.263 video and MP3 audio). The outputs of -j N are compared with those of -j 1.
# Needs ffmpeg, awk and cmp.
set -euo pipefail
cd "$(dirname "$0")/.."

program=build/zavrin
dir=/tmp/zavrin-jobs
jobs=$(getconf _NPROCESSORS_ONLN)
runs=3
small=1000
big=20
megabytes=50
while getopts "p:d:j:r:n:b:s:" option; do
    case $option in
        p) program=$OPTARG ;;
        d) dir=$OPTARG ;;
        j) jobs=$OPTARG ;;
        r) runs=$OPTARG ;;
        n) small=$OPTARG ;;
        b) big=$OPTARG ;;
        s) megabytes=$OPTARG ;;
        *) sed -n '2,12p' "$0"; exit 2 ;;
    esac
done
program=$(realpath "$program")
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed to make the large input" >&2; exit 1; }

rm -rf "$dir"
mkdir -p "$dir/small" "$dir/big" "$dir/out"
trap 'rm -rf "$dir"' EXIT

for ((i = 0; i < small; ++i)); do cp examples/sample.flv "$dir/small/clip$i.flv"; done
# Encoding stops once the file has the size asked for (-fs); the file is still complete.
ffmpeg -v error -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t 3600 -fs "$((megabytes * 1000000))" -c:v flv1 -b:v 6M -maxrate 6M -bufsize 6M -g 100 -c:a libmp3lame -b:a 128k \
    "$dir/big.flv"
for ((i = 0; i < big; ++i)); do cp "$dir/big.flv" "$dir/big/large$i.flv"; done
rm "$dir/big.flv"

# The median wall time of a command, in seconds, over the runs (the output directory emptied
# before each run).
median() {
    local times=()
    for ((r = 0; r < runs; ++r)); do
        rm -rf "$dir/out" && mkdir "$dir/out"
        local start end
        start=$(date +%s.%N)
        "$@"
        end=$(date +%s.%N)
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

# Whether the outputs in out equal those kept in out1, but for the date each run stores (the
# 11 bytes after "metadatadate": all differing bytes of a file lie within 11 of each other).
same_outputs() {
    for file in "$dir"/out1/*.flv; do
        local other="$dir/out/$(basename "$file")"
        [ -f "$other" ] || return 1
        { cmp -l "$file" "$other" || true; } | awk 'NR == 1 { first = $1 } { last = $1 } END { exit (NR > 0 && last - first > 10) }' ||
            return 1
    done
}

for set in small big; do
    count=$(find "$dir/$set" -name '*.flv' | wc -l)
    bytes=$(du -sb "$dir/$set" | cut -f1)
    one=$(median "$program" -q -k -j 1 "$dir/$set" -o "$dir/out")
    rm -rf "$dir/out1" && mv "$dir/out" "$dir/out1" && mkdir "$dir/out"
    many=$(median "$program" -q -k -j "$jobs" "$dir/$set" -o "$dir/out")
    same=$(same_outputs && echo "outputs of -j $jobs equal those of -j 1" || echo "OUTPUTS DIFFER")
    rm -rf "$dir/out1"
    xargs=$(median sh -c "find '$dir/$set' -name '*.flv' -print0 | xargs -0 -P $jobs -I{} '$program' -q -k {} -o '$dir/out'")
    awk -v set="$set" -v count="$count" -v bytes="$bytes" -v one="$one" -v jobs="$jobs" -v many="$many" \
        -v xargs="$xargs" -v same="$same" 'BEGIN {
            printf "%-5s %5d files, %6.0f MB: -j 1 %6.2f s | -j %d %6.2f s (%.2fx) | xargs -P %d %6.2f s (%.2fx) | %s\n",
                set, count, bytes / 1e6, one, jobs, many, one / many, jobs, xargs, one / xargs, same }'
done
