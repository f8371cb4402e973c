"""Draws the benchmark chart: `python chart.py results.json out.png` (needs matplotlib)."""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COLOURS = {"pg": "#c0392b", "pg dict": "#e67e22", "floor": "#7f8c8d", "json": "#2980b9",
           "pg source": "#d35400", "floor prep": "#bdc3c7",
           "psycopg noprep": "#76d7c4", "psycopg2": "#27ae60", "psycopg": "#16a085", "asyncpg": "#8e44ad"}


def main():
    rec = json.load(open(sys.argv[1]))
    results = rec["results"]
    benches = [b for b in results if results[b]]
    cols = 3
    rows = (len(benches) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(15, 4.2 * rows), squeeze=False)
    for ax, bench in zip(axes.flat, benches):
        summary = results[bench]
        names = list(summary)
        med = [summary[n]["median"] * 1000 for n in names]
        lo = [m - summary[n]["q1"] * 1000 for m, n in zip(med, names)]
        hi = [summary[n]["q3"] * 1000 - m for m, n in zip(med, names)]
        y = range(len(names))
        ax.barh(y, med, xerr=[lo, hi], color=[COLOURS.get(n, "#95a5a6") for n in names],
                capsize=3)
        ax.set_yticks(list(y), names)
        ax.invert_yaxis()
        ax.set_title(rec["titles"][bench], fontsize=11)
        ax.set_xlabel("milliseconds (median; whiskers: quartiles)")
        ref = summary.get("pg", {}).get("median")
        for i, (n, m) in enumerate(zip(names, med)):
            label = f"{m:,.0f}" if m >= 10 else f"{m:,.1f}"
            if ref and n != "pg":
                label += f"  ({summary[n]['median'] / ref:.2f}x pg)"
            ax.text(m + hi[i], i, "  " + label, va="center", fontsize=8)
        ax.set_xlim(0, max(m + h for m, h in zip(med, hi)) * 1.45)
    for ax in list(axes.flat)[len(benches):]:
        ax.axis("off")
    m = rec["machine"]
    fig.suptitle(f"Kestrune _pg against its peers and the C libpq floor  ·  {rec['date']}  ·  "
                 f"{m['cpu']}, {m['cores']} cores, Python {m['python']}, PostgreSQL {rec['server']}",
                 fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.96))
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
