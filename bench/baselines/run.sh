#!/bin/sh
# klumo-sim beside ubusd and dbus-daemon, the same clients' work on each
# (klumo_peers.cpp, ubus_peers.c, dbus_peers.c): request/response between
# two user processes, 16 such pairs at once, one-way messages to one
# receiver, and the daemon's memory per idle connection. Rounds are
# interleaved and each figure is the best of three. Prints rows for
# scripts/bench.sh (scripts/bench.sh --baselines runs it).
#
# ubusd is built here from ../shared/ubus.tar.xz and ../shared/libubox.tar.xz
# (UBUS_TARBALLS names another folder) into build/baselines, never into the
# tree; D-Bus is Debian's dbus and libdbus-1-dev. A baseline whose parts are
# absent is skipped with a message.
#   BASELINE_SECONDS=1   seconds per figure
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=$ROOT/build/baselines
SECS=${BASELINE_SECONDS:-1}
B=$ROOT/build/default
mkdir -p "$OUT"

say() { echo "baselines: $*" >&2; }

TARBALLS=${UBUS_TARBALLS:-}
if [ -z "$TARBALLS" ]; then
	for d in "$ROOT/../shared" "$ROOT/../../shared"; do
		[ -f "$d/ubus.tar.xz" ] && TARBALLS=$d && break
	done
fi

build_ubus() {
	P=$OUT/prefix
	{
		if [ ! -x "$P/sbin/ubusd" ]; then
			rm -rf "$OUT/src" &&
			mkdir -p "$OUT/src" &&
			tar -xJf "$TARBALLS/libubox.tar.xz" -C "$OUT/src" &&
			tar -xJf "$TARBALLS/ubus.tar.xz" -C "$OUT/src" &&
			cmake -S "$OUT/src/libubox" -B "$OUT/src/libubox-b" -DCMAKE_BUILD_TYPE=Release \
				-DCMAKE_INSTALL_PREFIX="$P" -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF &&
			cmake --build "$OUT/src/libubox-b" -j "${BENCH_JOBS:-6}" &&
			cmake --install "$OUT/src/libubox-b" &&
			cmake -S "$OUT/src/ubus" -B "$OUT/src/ubus-b" -DCMAKE_BUILD_TYPE=Release \
				-DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_PREFIX_PATH="$P" -DBUILD_LUA=OFF \
				-DBUILD_EXAMPLES=OFF &&
			cmake --build "$OUT/src/ubus-b" -j "${BENCH_JOBS:-6}" &&
			cmake --install "$OUT/src/ubus-b"
		fi &&
		cc -std=gnu11 -O2 -I"$P/include" -I"$HERE" -o "$OUT/ubus_peers" "$HERE/ubus_peers.c" \
			-L"$P/lib" -Wl,-rpath,"$P/lib" -lubus -lubox -lblobmsg_json
	} >"$OUT/ubus-build.log" 2>&1
}

build_dbus() {
	cc -std=gnu11 -O2 $(pkg-config --cflags dbus-1) -I"$HERE" -o "$OUT/dbus_peers" \
		"$HERE/dbus_peers.c" $(pkg-config --libs dbus-1) >"$OUT/dbus-build.log" 2>&1
}

cmake --build --preset default -j "${BENCH_JOBS:-6}" --target klumo_peers klumo-sim >/dev/null
RUNS="klumo"
if [ -z "$TARBALLS" ] || [ ! -f "$TARBALLS/libubox.tar.xz" ]; then
	say "ubusd skipped: ubus.tar.xz and libubox.tar.xz not found (set UBUS_TARBALLS)"
elif ! pkg-config --exists json-c; then
	say "ubusd skipped: libjson-c-dev is not installed"
elif build_ubus; then
	RUNS="$RUNS ubus"
else
	say "ubusd skipped: its build failed, see $OUT/ubus-build.log"
fi
if ! command -v dbus-daemon >/dev/null || ! pkg-config --exists dbus-1; then
	say "dbus-daemon skipped: install dbus and libdbus-1-dev"
elif build_dbus; then
	RUNS="$RUNS dbus"
else
	say "dbus-daemon skipped: its build failed, see $OUT/dbus-build.log"
fi

FIGS=$OUT/figures
: >"$FIGS"
for round in 1 2 3; do
	for r in $RUNS; do
		case $r in
		klumo) "$B/bench/klumo_peers" "$B/sim/klumo-sim" "$SECS" >>"$FIGS" ;;
		ubus) LD_LIBRARY_PATH=$OUT/prefix/lib "$OUT/ubus_peers" "$OUT/prefix/sbin/ubusd" "$SECS" \
			>>"$FIGS" ;;
		dbus) "$OUT/dbus_peers" "$(command -v dbus-daemon)" "$SECS" >>"$FIGS" ;;
		esac || say "$r: a round failed"
	done
done

# Best of the rounds: least time and memory, most throughput.
awk -F '\t' '
$1 == "BASE" {
	k = $2 SUBSEP $3
	if (!(k in best)) best[k] = $4 + 0
	else if ($3 ~ /_us$|_kib$|_pct$/ ? $4 + 0 < best[k] : $4 + 0 > best[k]) best[k] = $4 + 0
	if (!(k in worst) || $4 + 0 > worst[k]) worst[k] = $4 + 0
	bus[$2] = 1
}
function row(what, fig, base, unit,   a, b) {
	a = best["klumo-sim" SUBSEP fig]; b = best[base SUBSEP fig]
	if (a == "" || b == "") return
	printf "baselines (16 B, user endpoints)\t%s\t%.3f\t%s\t%.3f\t%s\t%.2f\n", what, a, base, b, unit, (b > 0 ? a / b : 0)
}
END {
	for (base in bus) {
		if (base == "klumo-sim") continue
		lost = base SUBSEP "oneway_lost_pct"; ours = "klumo-sim" SUBSEP "oneway_lost_pct"
		printf "# %s: one-way messages lost %.1f%% to %.1f%% of those sent (klumo-sim %.1f%% to %.1f%%)\n", base, best[lost], worst[lost], best[ours], worst[ours]
		row("klumo-sim request/response", "rr_us", base, "us")
		row("klumo-sim 16 pairs at once, total", "rr16_ktrips", base, "k trips/s")
		row("klumo-sim one-way, delivered", "oneway_kmsgs", base, "k msgs/s")
		row("klumo-sim memory per idle connection", "idle_kib", base, "KiB")
	}
}' "$FIGS"
