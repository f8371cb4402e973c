"""Benchmarks of _pg against psycopg2, psycopg 3, asyncpg and a C libpq floor.

Run with `./dev bench` (or `.venv/bin/python bench/run.py` once .venv has the
module). The peers are installed into bench/.venv from the package index on
first use; the floor is compiled from bench/floor.c. Each contender runs in
its own process and the contenders take turns (A B C A B C ...) after a
warm-up round; the table shows the median of the repetitions and their spread.
Every contender's row counts and checksums are compared: figures of a
contender whose data differs are flagged.

  --quick        a tenth of the rows and three repetitions (under a minute)
  --reps N       repetitions per benchmark (default 7)
  --only A,B     run only these benchmarks (fetch, mix, mix_half, arrays,
                 load, roundtrip, parse_array, parse_hstore)
  --no-save      do not write bench/RESULTS.md and bench/results.png
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import common  # noqa: E402

PEER_VENV = os.path.join(HERE, ".venv")
OUT_DIR = os.path.join(HERE, "results")
PEER_PY = os.path.join(PEER_VENV, "bin", "python")
OURS = ("pg", "pg dict", "pg source", "raza", "raza rows")
# Contenders that are a variant of another's process: name -> (process, variant).
VARIANTS = {"pg dict": ("pg", "dictresult"), "pg source": ("pg", "source"),
            "floor prep": ("floor", "prepared"), "json": ("pg", "json"), "psycopg noprep": ("psycopg", "noprep"),
            "raza rows": ("raza", "rows")}
PEERS = ("psycopg2", "psycopg", "asyncpg")


def say(*args):
    print(*args, flush=True)


# ---------------------------------------------------------------- set-up

def setup_peer_venv():
    """Creates bench/.venv with the peers; returns the names that failed to install."""
    req = os.path.join(HERE, "requirements.txt")
    with open(req, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    stamp = os.path.join(PEER_VENV, ".installed")
    if os.path.exists(stamp) and open(stamp).read() == digest:
        return
    if not os.path.exists(PEER_PY):
        say(f"creating the peers' virtual environment in {PEER_VENV}")
        base = getattr(sys, "_base_executable", None) or sys.executable
        subprocess.run([base, "-m", "venv", PEER_VENV], check=True)
    say("installing the peer drivers and matplotlib into it (from the package index)")
    pip = [PEER_PY, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    if subprocess.run(pip + ["-r", req]).returncode == 0:
        with open(stamp, "w") as f:
            f.write(digest)
        return
    # Install one by one, so that one missing package costs only itself.
    for line in open(req):
        requirement = line.split("#")[0].strip()
        if requirement and subprocess.run(pip + [requirement]).returncode != 0:
            say(f"  could not install {requirement}: the contenders that need it are skipped")


def build_floor():
    """Compiles floor.c; returns the program's path, or None with a message."""
    os.makedirs(OUT_DIR, exist_ok=True)
    exe = os.path.join(OUT_DIR, "floor")
    src = os.path.join(HERE, "floor.c")
    try:
        inc = subprocess.run(["pg_config", "--includedir"], capture_output=True, text=True,
                             check=True).stdout.strip()
        lib = subprocess.run(["pg_config", "--libdir"], capture_output=True, text=True,
                             check=True).stdout.strip()
        subprocess.run(["gcc", "-O2", "-Wall", "-o", exe, src, f"-I{inc}", f"-L{lib}", "-lpq"],
                       check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        say(f"SKIPPED: the C floor could not be built ({e}); no floor ratios")
        return None
    return exe


class Contender:
    """A worker process that answers one JSON line per command."""

    def __init__(self, name, argv, variant=None):
        self.name = name
        self.variant = variant
        self.proc = None
        self.info = {}
        self.error = None
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True, cwd=HERE)
            first = self.proc.stdout.readline()
            answer = json.loads(first) if first else {"ready": False, "error": "no answer"}
        except OSError as e:
            answer = {"ready": False, "error": str(e)}
        if not answer.pop("ready", False):
            self.error = answer.get("error", "did not start")
            self.close()
        self.info = answer

    @property
    def alive(self):
        return self.proc is not None

    def ask(self, cmd):
        if isinstance(cmd, str):
            self.proc.stdin.write(cmd + "\n")
        else:
            self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.name} ended unexpectedly")
        return json.loads(line)

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            self.proc = None


def start_contenders(floor_exe):
    py_ours = sys.executable
    argv = {
        "pg": [py_ours, "worker.py", "pg"],
        "raza": [py_ours, "worker.py", "raza"],
        "psycopg2": [PEER_PY, "worker.py", "psycopg2"],
        "psycopg": [PEER_PY, "worker.py", "psycopg"],
        "asyncpg": [PEER_PY, "worker.py", "asyncpg"],
    }
    procs = {}
    for name, args in argv.items():
        c = Contender(name, args)
        if c.alive:
            extra = ", ".join(f"{k} {v}" for k, v in c.info.items())
            say(f"  {name}: {extra}")
        else:
            say(f"SKIPPED: {name} is not available ({c.error})")
        procs[name] = c
    if floor_exe:
        c = Contender("floor", [floor_exe])
        if c.alive:
            say(f"  floor: {c.info.get('version')}")
        else:
            say(f"SKIPPED: the floor did not start ({c.error})")
        procs["floor"] = c
    return procs


# ---------------------------------------------------------------- commands

def fetch_sql(bench, sizes):
    """The statement of a fetch-like benchmark."""
    if bench == "fetch":
        return common.FETCH_SQL
    if bench == "mix":
        return common.MIX_SQL
    if bench == "mix_half":
        return common.MIX_HALF_SQL.format(sizes["mix"] // 2)
    return common.ARRAY_SQL


FETCHES = ("fetch", "mix", "mix_half", "arrays")


def command(bench, who, sizes, copy_file):
    """The command that makes contender `who` run one repetition of `bench`."""
    if who == "floor prep":
        return f"roundtrip_prepared {sizes['roundtrip']} " + common.ROUNDTRIP_SQL.format("$1")
    if who == "floor":
        if bench in FETCHES:
            return "fetch " + " ".join(fetch_sql(bench, sizes).split())
        if bench == "load":
            return f"copy {common.load_table('floor')} {copy_file}"
        if bench == "roundtrip":
            return f"roundtrip {sizes['roundtrip']} " + common.ROUNDTRIP_SQL.format("$1")
        return None
    if bench in ("fetch", "mix", "mix_half"):
        return {"op": "fetch", "sql": fetch_sql(bench, sizes),
                "variant": "dictresult" if who == "pg dict" else "getresult"}
    if bench == "arrays":
        return {"op": "arrays", "sql": common.ARRAY_SQL,
                "variant": "dictresult" if who == "pg dict" else "getresult"}
    if bench == "load":
        return {"op": "load", "n": sizes["load"], "table": common.load_table(who),
                "variant": VARIANTS.get(who, (who, None))[1]}
    if bench == "roundtrip":
        return {"op": "roundtrip", "n": sizes["roundtrip"],
                "variant": VARIANTS.get(who, (who, None))[1]}
    if bench.startswith("parse_"):
        return {"op": "parse", "kind": bench[len("parse_"):],
                "variant": VARIANTS.get(who, (who, None))[1]}
    return None


BENCHES = {
    "fetch": ["pg", "pg dict", "raza", "psycopg2", "psycopg", "asyncpg", "floor"],
    "mix": ["pg", "pg dict", "raza", "psycopg2", "psycopg", "asyncpg", "floor"],
    "mix_half": ["pg", "pg dict", "raza", "psycopg2", "psycopg", "asyncpg", "floor"],
    "arrays": ["pg", "pg dict", "raza", "psycopg2", "psycopg", "asyncpg", "floor"],
    "load": ["pg", "pg source", "raza", "raza rows", "psycopg2", "psycopg", "asyncpg", "floor"],
    "roundtrip": ["pg", "raza", "psycopg2", "psycopg", "psycopg noprep", "asyncpg", "floor",
                  "floor prep"],
    "parse_array": ["pg", "json"],
    "parse_hstore": ["pg", "json"],
}
TITLES = {
    "fetch": "fetch {fetch:,} rows (7 columns)",
    "mix": "fetch {mix:,} rows (numeric(12,2), bytea of 16 bytes)",
    "mix_half": "fetch {mix_half:,} rows (numeric(12,2), bytea of 16 bytes)",
    "arrays": "arrays {arrays:,} rows (int4[10], text[5])",
    "load": "bulk load {load:,} rows",
    "roundtrip": "{roundtrip:,} one-row selects",
    "parse_array": "parse a 1 MB array literal",
    "parse_hstore": "parse 10,000 hstore pairs",
}


def process_of(procs, who):
    return procs.get(VARIANTS.get(who, (who,))[0])


def run_bench(bench, procs, sizes, reps, copy_file):
    """Warm-up, then `reps` interleaved rounds; returns {contender: [answers]}."""
    names = [w for w in BENCHES[bench] if (p := process_of(procs, w)) is not None and p.alive]
    if bench == "load":
        for w in names:
            setup_load_table(procs, w)
    answers = {w: [] for w in names}
    failed = {}
    for rnd in range(reps + 1):
        for w in names:
            if w in failed:
                continue
            ans = process_of(procs, w).ask(command(bench, w, sizes, copy_file))
            if "error" in ans:
                failed[w] = ans["error"]
                say(f"  SKIPPED: {w} in {bench}: {ans['error']}")
                continue
            if rnd > 0:  # round 0 is the warm-up
                answers[w].append(ans)
    return {w: a for w, a in answers.items() if a}, failed


def setup_load_table(procs, who):
    stmts = common.load_table_statements(common.load_table(who))
    admin_execute(procs, stmts)


def admin_execute(procs, stmts):
    """Runs set-up statements through the floor (plain libpq) or else our module."""
    floor = procs.get("floor")
    if floor is not None and floor.alive:
        for sql in stmts:
            ans = floor.ask("exec " + " ".join(sql.split()))
            if "error" in ans:
                raise RuntimeError(f"set-up statement failed: {ans['error']}: {sql}")
        return
    ans = procs["pg"].ask({"op": "execute", "sql": stmts})
    if "error" in ans:
        raise RuntimeError(f"set-up failed: {ans['error']}")


def floor_load_check(procs):
    floor = procs.get("floor")
    return floor.ask("check " + common.LOAD_CHECK_SQL.format(common.load_table("floor")))


# ---------------------------------------------------------------- figures

def summarise(bench, answers):
    """Median and spread of every contender, and the data check."""
    out = {}
    for w, ans in answers.items():
        totals = [a["total"] for a in ans]
        q1, _, q3 = statistics.quantiles(totals, n=4) if len(totals) > 1 else totals * 3
        entry = {"median": statistics.median(totals), "min": min(totals), "max": max(totals),
                 "q1": q1, "q3": q3, "n": len(totals), "check": ans[-1].get("check")}
        for part in ("exec", "conv"):
            vals = [a[part] for a in ans if a.get(part) is not None]
            if vals:
                entry[part] = statistics.median(vals)
        if ans[-1].get("sample"):
            entry["sample"] = ans[-1]["sample"]
            entry["types"] = ans[-1]["types"]
        out[w] = entry
    return out


def verify(bench, summary):
    """Marks contenders whose checks differ from the majority; returns the messages."""
    msgs = []
    checks = {w: e.get("check") for w, e in summary.items()}
    ref = None
    for w in ("psycopg2", "psycopg", "asyncpg", "pg", "json", "floor"):
        if checks.get(w):
            ref = (w, checks[w])
            break
    if ref is None:
        return msgs
    for w, c in checks.items():
        if not c:
            continue
        n = min(len(c), len(ref[1]))
        ok = [str(x) for x in c[:n]] == [str(x) for x in ref[1][:n]]
        summary[w]["valid"] = ok
        if not ok:
            msgs.append(f"CHECK FAILED in {bench}: {w} read {c}, {ref[0]} read {ref[1]}")
    types = {w: e["types"] for w, e in summary.items() if e.get("types")}
    if len({tuple(t) for t in types.values()}) > 1:
        msgs.append(f"note in {bench}: value types differ: " + "; ".join(
            f"{w} ({', '.join(t)})" for w, t in types.items()))
    samples = {w: e["sample"] for w, e in summary.items() if e.get("sample")}
    if len(set(samples.values())) > 1:
        base = next(iter(samples))
        for w, s in samples.items():
            if s != samples[base]:
                msgs.append(f"note in {bench}: first/last rows of {w} differ from {base}:\n"
                            f"    {w}: {s[:300]}\n    {base}: {samples[base][:300]}")
    return msgs


def fmt_ms(sec):
    ms = sec * 1000
    return f"{ms:,.0f}" if ms >= 100 else f"{ms:,.1f}" if ms >= 10 else f"{ms:,.2f}"


def spread(e):
    """Half the interquartile range, in per cent of the median."""
    return (e["q3"] - e["q1"]) / 2 / e["median"] * 100 if e["median"] else 0.0


def table_rows(bench, summary):
    """Rows of the results table: contender, median, spread, exec, conv, ratios."""
    rows = []
    ours = summary.get("pg")
    floor = summary.get("floor")
    for w, e in summary.items():
        # Each time over ours: above 1.0 means that pg is faster.
        ratio_ours = f"{e['median'] / ours['median']:.2f}" if ours and w != "pg" else ""
        ratio_floor = ""
        if floor and not w.startswith("floor"):
            ratio_floor = f"{e['median'] / floor['median']:.2f}"
        rows.append([w, fmt_ms(e["median"]), f"±{spread(e):.0f}%",
                     fmt_ms(e["exec"]) if "exec" in e else "",
                     fmt_ms(e["conv"]) if "conv" in e else "",
                     ratio_ours, ratio_floor,
                     "" if e.get("valid", True) else "DATA DIFFERS"])
    return rows


HEADER = ["contender", "median ms", "spread", "exec ms", "conv ms", "x pg", "x floor", ""]


def print_table(title, rows):
    say(f"\n{title}")
    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(len(HEADER))]
    for r in [HEADER] + rows:
        say("  " + "  ".join(str(v).rjust(widths[i]) if i else str(v).ljust(widths[i])
                             for i, v in enumerate(r)).rstrip())


def goals(results, objcost):
    """The goal lines: each says met or not met, with its figures."""
    lines = []

    def med(bench, w):
        e = results.get(bench, {}).get(w)
        return e["median"] if e else None

    for bench in ("fetch", "mix", "mix_half", "arrays", "roundtrip", "load"):
        ours = med(bench, "pg")
        if ours is None:
            lines.append(f"{bench}: no figure of ours yet")
            continue
        for mine in OURS:
            m = med(bench, mine)
            if m is None:
                continue
            for peer in PEERS:
                p = med(bench, peer)
                if p is None:
                    continue
                faster = p / m > 1.0
                if mine == "pg":
                    verdict = f"{'met' if faster else 'NOT MET'}: faster than {peer}"
                else:  # the variants have no goal of their own
                    verdict = f"for information: {'faster' if faster else 'slower'} than {peer}"
                lines.append(f"{bench}: {peer}/{mine} = {p / m:.2f} ({verdict})")
        fl = med(bench, "floor")
        if bench == "load" and fl:
            r = ours / fl
            lines.append(f"load: pg/floor = {r:.2f} ({'met' if r <= 1.3 else 'NOT MET'}: within 1.3x)")
        if bench in FETCHES and fl and bench in objcost:
            conv = results[bench]["pg"].get("conv")
            fconv = results[bench]["floor"].get("conv")
            budget = 2 * fconv + objcost[bench]
            lines.append(f"{bench}: conversion {conv * 1000:.0f} ms against 2 x floor pass "
                         f"{fconv * 1000:.0f} ms + Python objects {objcost[bench] * 1000:.0f} ms = "
                         f"{budget * 1000:.0f} ms ({'met' if conv <= budget else 'NOT MET'})")
    for bench in ("parse_array", "parse_hstore"):
        ours, js = med(bench, "pg"), med(bench, "json")
        if ours is not None and js is not None:
            lines.append(f"{bench}: json.loads/pg = {js / ours:.2f} "
                         f"({'met' if js / ours >= 1.0 else 'NOT MET'}: at least as fast as json)")
    return lines


def object_cost(procs, bench, sizes):
    """Time to make the result's Python objects without parsing any text."""
    sql = fetch_sql(bench, sizes)
    for who in ("pg", "psycopg", "psycopg2"):
        p = procs.get(who)
        if p is not None and p.alive:
            ans = p.ask({"op": "objcost", "sql": sql})
            if "error" not in ans:
                return ans["total"]
    return None


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.0f} GB"
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "memory": mem,
            "os": f"{platform.system()} {platform.release()}",
            "python": platform.python_version()}


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--reps", type=int)
    ap.add_argument("--only")
    ap.add_argument("--no-save", action="store_true")
    args = ap.parse_args()
    reps = args.reps or (3 if args.quick else 7)
    sizes = dict(common.SIZES)
    if args.quick:
        sizes = {k: v // common.QUICK_DIVISOR for k, v in sizes.items()}
    sizes["mix_half"] = sizes["mix"] // 2
    benches = list(BENCHES) if not args.only else args.only.split(",")
    for b in benches:
        if b not in BENCHES:
            sys.exit(f"unknown benchmark {b}; choose from {', '.join(BENCHES)}")

    import pgserver
    where = pgserver.ensure_server()
    say(f"PostgreSQL: {where}")
    setup_peer_venv()
    floor_exe = build_floor()
    say("contenders:")
    procs = start_contenders(floor_exe)
    if not procs["pg"].alive:
        sys.exit("our module does not load: nothing to measure")

    info = {w: p.info for w, p in procs.items() if p.alive}
    unavailable = {w: p.error for w, p in procs.items() if not p.alive}
    say("creating the benchmark tables")
    admin_execute(procs, common.setup_statements(sizes))
    server_version = None
    if procs.get("floor") and procs["floor"].alive:
        server_version = procs["floor"].ask("check show server_version")["check"][0]

    copy_file = os.path.join(OUT_DIR, "load.copy")
    if "load" in benches:
        with open(copy_file, "w") as f:
            f.write(common.copy_text(common.load_rows(sizes["load"])))

    results, skipped, notes, objcost = {}, {}, [], {}
    for bench in benches:
        title = TITLES[bench].format(**sizes)
        # The parsing tests take milliseconds: more rounds cost nothing and steady them.
        n = reps * 3 if bench.startswith("parse_") else reps
        say(f"\nrunning {title} ({n} rounds after a warm-up)")
        answers, failed = run_bench(bench, procs, sizes, n, copy_file)
        skipped[bench] = failed
        summary = summarise(bench, answers)
        if bench == "load" and "floor" in summary:
            summary["floor"]["check"] = floor_load_check(procs).get("check")
        notes += verify(bench, summary)
        results[bench] = summary
        if bench in FETCHES and "floor" in summary:
            cost = object_cost(procs, bench, sizes)
            if cost is not None:
                objcost[bench] = cost
        print_table(title, table_rows(bench, summary))
    for p in procs.values():
        p.close()

    say("")
    for w, why in unavailable.items():
        say(f"SKIPPED throughout: {w} ({why})")
    for n in notes:
        say(n)
    goal_lines = goals(results, objcost)
    say("\ngoals:")
    for g in goal_lines:
        say("  " + g)

    stamp = datetime.datetime.now(datetime.timezone.utc)
    record = {"date": stamp.strftime("%Y-%m-%d %H:%M UTC"), "machine": machine(),
              "server": server_version, "server_where": where, "contenders": info, "unavailable": unavailable, "sizes": sizes, "reps": reps,
              "quick": args.quick, "results": results, "skipped": skipped, "notes": notes,
              "goals": goal_lines, "objcost": objcost,
              "titles": {b: TITLES[b].format(**sizes) for b in results}}
    os.makedirs(OUT_DIR, exist_ok=True)
    latest = os.path.join(OUT_DIR, "latest.json")
    with open(latest, "w") as f:
        json.dump(record, f, indent=1)
    say(f"\nfigures written to {latest}")
    if args.no_save or args.quick or args.only:
        say("(bench/RESULTS.md and bench/results.png are written by a full run only)")
        return
    write_results_md(record)
    chart = os.path.join(HERE, "results.png")
    if os.path.exists(PEER_PY) and subprocess.run(
            [PEER_PY, os.path.join(HERE, "chart.py"), latest, chart]).returncode == 0:
        say(f"chart written to {chart}")
    else:
        say("SKIPPED: the chart (matplotlib is not available in bench/.venv)")


KEPT_MARKER = "<!-- analysis: kept when the tables above are rewritten -->"


def write_results_md(rec):
    m = rec["machine"]
    lines = [
        "# Benchmark results",
        "",
        f"Made by `./dev bench` on {rec['date']}.",
        "",
        f"Machine: {m['cpu']}, {m['cores']} cores, {m['memory']}, {m['os']}; Python {m['python']};"
        f" PostgreSQL {rec['server']}, {rec['server_where']}, on the same machine.",
        "",
        "Contenders: " + "; ".join(
            f"{w} {' '.join(str(v) for v in i.values())}" for w, i in rec["contenders"].items()) + ".",
        "",
    ]
    if rec["unavailable"]:
        lines += ["Not available, so skipped: " + "; ".join(
            f"{w} ({why})" for w, why in rec["unavailable"].items()) + ".", ""]
    lines += [
        f"Each figure is the median of {rec['reps']} runs ({rec['reps'] * 3} for the parsing tests,"
        " each run there the best of five calls) after a warm-up, the contenders taking"
        " turns; spread is half the interquartile range, in per cent of the median. `x pg` is the"
        " median over that of `pg` (our getresult(), inserttable(), query(), cast_array() or"
        " cast_hstore()): above 1.0 we are faster. `pg dict` is dictresult(), `pg source` a COPY"
        " streamed through a Source with putdata(). `x floor` is the median over that of the C"
        " program on libpq alone (`floor prep`: with a prepared statement). `exec` is"
        " the time until the driver holds the whole result, `conv` the conversion into Python"
        " objects (asyncpg does both in one call).",
        "",
        "![chart](results.png)",
        "",
    ]
    for bench, summary in rec["results"].items():
        lines.append(f"## {rec['titles'][bench]}")
        lines.append("")
        lines.append("| " + " | ".join(HEADER[:-1]) + " |")
        lines.append("|" + "---|" * (len(HEADER) - 1))
        for r in table_rows(bench, summary):
            name = r[0] + (" (DATA DIFFERS)" if r[-1] else "")
            lines.append("| " + " | ".join([name] + r[1:-1]) + " |")
        for w, why in rec["skipped"].get(bench, {}).items():
            lines.append(f"\n{w} skipped: {why}")
        lines.append("")
    lines.append("## Goals")
    lines.append("")
    lines += [f"- {g}" for g in rec["goals"]]
    if rec["notes"]:
        lines += ["", "## Notes", ""] + [f"- {n}" for n in rec["notes"]]
    # Hand-written analysis (profiles, before/after figures) below the marker
    # survives the rewrite.
    path = os.path.join(HERE, "RESULTS.md")
    kept = ""
    if os.path.exists(path):
        old = open(path).read()
        if KEPT_MARKER in old:
            kept = "\n" + old[old.index(KEPT_MARKER):]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n" + kept)
    say(f"table written to {os.path.join(HERE, 'RESULTS.md')}")


if __name__ == "__main__":
    main()
