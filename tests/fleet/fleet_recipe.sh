#!/usr/bin/env bash
# The README's fleet recipe, run for real: two ssh hosts, each in a network namespace of its own
# made here (its sshd listens on that namespace's loopback only, and the client reaches it through
# a ProxyCommand entering the namespace, so no packet leaves the namespaces this test made). The
# recipe is read out of the README, run on about a hundred files with awkward names, and one host
# loses its network in the middle of the run. Every file must come out exactly as a local run
# makes it (the metadatadate apart). Needs root, sshd, ssh, rsync, GNU parallel, socat and ip;
# exits 77 (skipped) without them.
# usage: fleet_recipe.sh ZAVRIN README DATA_DIR (ZAVRIN_FLEET_KEEP=1 keeps the scratch directory,
# the joblog and the recipe's output in it, for a look after a failure)
set -uo pipefail
zavrin=$(realpath "$1") readme=$(realpath "$2") data=$(realpath "$3")

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
for tool in /usr/sbin/sshd ssh ssh-keygen rsync parallel socat ip; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done

scratch=$(mktemp -d /tmp/zavrin-fleet.XXXXXX)
spaces=("zvfleet-$$-a" "zvfleet-$$-b")
hosts=(host-a host-b)
cleanup() {
    for ns in "${spaces[@]}"; do
        if [ -e "/run/netns/$ns" ]; then
            # Every process of the namespace: its sshd, the sessions, the proxies, their zavrin.
            pids=$(ip netns pids "$ns" 2>/dev/null)
            [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
            ip netns delete "$ns"
        fi
    done
    [ -n "${ZAVRIN_FLEET_KEEP:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "FAIL: $*"; exit 1; }

# ---- Two hosts ----------------------------------------------------------------------------------
ssh-keygen -q -t ed25519 -N '' -f "$scratch/client-key" || fail "ssh-keygen"
mkdir -p "$scratch/bin" "$scratch/remote-bin" "$scratch/client/.parallel"
touch "$scratch/client/.parallel/will-cite"
ln -s "$zavrin" "$scratch/remote-bin/zavrin"
ln -s "$zavrin" "$scratch/bin/zavrin"  # for the recipe's check on this machine
{
    echo "Host *"
    echo "  User root"
    echo "  IdentityFile $scratch/client-key"
    echo "  StrictHostKeyChecking no"
    echo "  UserKnownHostsFile /dev/null"
    echo "  LogLevel ERROR"
    echo "  BatchMode yes"
} >"$scratch/ssh_config"
for i in 0 1; do
    ns=${spaces[$i]} host=${hosts[$i]} dir="$scratch/${hosts[$i]}"
    mkdir -p "$dir/home"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/host-key" || fail "ssh-keygen"
    cat >"$dir/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:22
HostKey $dir/host-key
PidFile $dir/sshd.pid
AuthorizedKeysFile $scratch/client-key.pub
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
MaxStartups 64
SetEnv PATH=$scratch/remote-bin:/usr/bin:/bin
CONFIG
    ip netns add "$ns" || fail "ip netns add $ns"
    ip netns exec "$ns" ip link set lo up || fail "lo up in $ns"
    # A host of its own: a private /run for sshd's privilege separation directory, and a home of
    # its own where parallel makes the jobs' working directories.
    ip netns exec "$ns" sh -c "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd &&
        mount --bind '$dir/home' /root && exec /usr/sbin/sshd -D -e -f '$dir/sshd_config'" \
        2>"$dir/sshd.log" &
    disown  # ended by the cleanup, with no word from the shell
    printf 'Host %s\n  ProxyCommand ip netns exec %s socat - TCP:127.0.0.1:22\n' "$host" "$ns" \
        >>"$scratch/ssh_config"
done
# The recipe's "ssh" is this one: the same client with the hosts above.
printf '#!/bin/sh\nexec %s -F %s "$@"\n' "$(command -v ssh)" "$scratch/ssh_config" >"$scratch/bin/ssh"
chmod +x "$scratch/bin/ssh"
export PATH="$scratch/bin:$PATH" HOME="$scratch/client"
for host in "${hosts[@]}"; do
    for try in $(seq 50); do
        ssh -o ConnectTimeout=2 "$host" true 2>/dev/null && break
        [ "$try" = 50 ] && fail "$host does not answer"
        sleep 0.1
    done
done
printf '4/host-a\n4/host-b\n' >"$HOME/nodes.txt"

# ---- The files: copies of fixtures that are not rewritten yet, under awkward names -------------
videos="$scratch/videos" local="$scratch/local"
mkdir -p "$videos/sub dir" "$videos/déjà vu"
fixtures=()
for f in "$data"/*.flv; do
    "$zavrin" --check -k -q "$f" >/dev/null 2>&1
    [ $? = 3 ] && fixtures+=("$f")  # no index, or metadata that disagrees: only a run mends it
done
[ ${#fixtures[@]} -ge 4 ] || fail "too few fixtures in $data"
names=('with space "quoted" %d.flv' "it's %d.flv" '-dash %d.flv' 'ünïcødé %d.flv' 'back\slash $HOME `x` %d.flv'
       $'new\nline %d.flv' 'plain %d.flv' 'sub dir/star * %d.flv' 'déjà vu/tab\t%d.flv' '--option=%d.flv')
for n in $(seq 0 99); do
    name=$(printf -- "${names[$((n % ${#names[@]}))]}" "$n")
    cp "${fixtures[$((n % ${#fixtures[@]}))]}" "$videos/$name"
done
cp -a "$videos" "$local"
"$zavrin" -q -k -r "$local" || fail "the local run failed"

# ---- The recipes, out of the README ----------------------------------------------------------------
# The sh blocks between the README's markers "<!-- NAME -->" and "<!-- end of the NAME -->", with
# the tree of the example replaced by TREE.
recipe() {
    awk -v start="<!-- $1 -->" -v end="<!-- end of the $1 -->" '
        $0 == start { on = 1; next } $0 == end { on = 0 }
        on && /^```sh$/ { code = 1; next } code && /^```$/ { code = 0; next } on && code' "$readme" \
        | sed "s|/srv/videos|$2|g" >"$3"
    grep -q 'parallel' "$3" || fail "no recipe between the README's markers of the $1"
}

# Shared storage, every host in good health: each rewrites its batches in place.
shared="$scratch/shared"
cp -a "$videos" "$shared"
mkdir -p "$scratch/shared-client/.parallel"
touch "$scratch/shared-client/.parallel/will-cite"
cp "$HOME/nodes.txt" "$scratch/shared-client/"
recipe "fleet recipe, shared storage" "$shared" "$scratch/shared.sh"
HOME="$scratch/shared-client" bash "$scratch/shared.sh" >"$scratch/shared.out" 2>&1 ||
    fail "the shared storage recipe failed: $(cat "$scratch/shared.out")"

# Copies to the hosts and back, and host-a's network cut in the middle of the run.
recipe "fleet recipe" "$videos" "$scratch/recipe.sh"
bash "$scratch/recipe.sh" >"$scratch/recipe.out" 2>&1 &
recipe=$!

# Once host-a has finished a few jobs, its network is cut: connections it holds go silent, new
# ones are refused.
jobs_on_a() {
    local n
    n=$(grep -c $'\thost-a\t' "$HOME/fleet.log" 2>/dev/null)
    echo "${n:-0}"
}
for try in $(seq 600); do
    [ "$(jobs_on_a)" -ge 3 ] && break
    kill -0 $recipe 2>/dev/null || break
    sleep 0.1
done
kill -0 $recipe 2>/dev/null || fail "the recipe ended before host-a was cut: $(cat "$scratch/recipe.out")"
ip netns exec "${spaces[0]}" ip link set lo down || fail "cutting host-a"
cut_at=$(date +%s)
echo "host-a cut after $(jobs_on_a) jobs"

# Bounded: the recipe's own timeouts end every job that hangs on host-a.
for try in $(seq 1500); do
    kill -0 $recipe 2>/dev/null || break
    sleep 0.1
done
kill -0 $recipe 2>/dev/null && { kill -- $recipe; fail "the recipe still runs 150 s after the cut"; }
wait $recipe
status=$?
echo "recipe ended with $status, $(($(date +%s) - cut_at)) s after the cut"
cat "$scratch/recipe.out"

# ---- Every file exactly as the local run made it --------------------------------------------------
# The only bytes allowed to differ are the metadatadate's value: the 8-byte time and 2-byte zone
# after its name and the date marker.
same_apart_from_date() {
    local at differences
    at=$(grep -abo metadatadate "$1" | head -n 1 | cut -d: -f1)
    [ -n "$at" ] || return 1
    [ "$(stat -c %s "$1")" = "$(stat -c %s "$2")" ] || return 1
    differences=$(cmp -l "$1" "$2" | awk -v lo=$((at + 14)) -v hi=$((at + 23)) '$1 < lo || $1 > hi' | wc -l)
    [ "$differences" = 0 ]
}
(cd "$local" && find . -print0 | sort -z) >"$scratch/tree.local"
for tree in "$shared" "$videos"; do
    (cd "$tree" && find . -print0 | sort -z) >"$scratch/tree.fleet"
    cmp -s "$scratch/tree.fleet" "$scratch/tree.local" ||
        fail "$tree differs: $(diff <(tr '\0' '\n' <"$scratch/tree.local") <(tr '\0' '\n' <"$scratch/tree.fleet"))"
    bad=0 count=0
    while IFS= read -r -d '' name; do
        [ -f "$local/$name" ] || continue
        count=$((count + 1))
        same_apart_from_date "$local/$name" "$tree/$name" || { echo "differs: $tree/$name"; bad=$((bad + 1)); }
    done <"$scratch/tree.local"
    [ "$count" = 100 ] || fail "$count files compared, not 100"
    [ "$bad" = 0 ] || fail "$bad of $count files in $tree differ from the local run"
done
[ "$(grep -c $'\thost-b\t' "$HOME/fleet.log")" -gt 0 ] || fail "host-b ran no job"
# Each of the 100 jobs succeeded in the log (after the cut, its retry on host-b did).
succeeded=$(awk -F'\t' 'NR > 1 && $7 == 0 { print $1 }' "$HOME/fleet.log" | sort -u | wc -l)
[ "$succeeded" = 100 ] || fail "$succeeded of 100 jobs succeeded in the joblog"
# The closing check mends what a lost host left (at most its 4 jobs in flight), not what the run
# itself missed: names the copies lost would show up here.
todo=$(tr -cd '\0' <"$HOME/todo.list" | wc -c)
[ "$todo" -le 4 ] || fail "the closing check found $todo files the run left undone"
echo "the closing check found $todo file(s) still to do"
echo "100 files, each equal to the local run, with shared storage and with copies (host-a cut after some)"
