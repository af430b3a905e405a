"""The tables: medians of the rounds for every server and the floors, the
best peer, wharfd's ratios to them and whether each target is met."""
import statistics


def med(xs):
    return statistics.median(xs) if xs else None


def num(x, unit=""):
    if x is None:
        return "n/a"
    if unit == "s":
        return f"{x:.4f}" if x < 1 else f"{x:.2f}"
    return f"{x:,.0f}" if x >= 100 else f"{x:.2f}"


def ratio_text(x):
    return "n/a" if x is None else f"{x:.2f}"


class Row:
    """One figure's medians and ratios."""

    def __init__(self, fig, d, names):
        self.fig = fig
        self.of = {n: med(d[n]["values"]) for n in names}
        self.floor = med(d["floor"]["values"])
        self.design_floor = med(d["design floor"]["values"]) if "design floor" in d else None
        peers = [(v, n) for n, v in self.of.items() if n != "wharfd" and v is not None]
        pick = max if fig.higher_better else min
        self.best, self.best_name = pick(peers) if peers else (None, None)
        w = self.of.get("wharfd")
        self.vs_peer = w / self.best if w is not None and self.best else None
        self.vs_floor = w / self.floor if w is not None and self.floor else None
        details = d["wharfd"]["detail"] if "wharfd" in d else []
        self.wharfd_stalls = max((row[1] for row in details), default=None) if fig.detail and len(fig.detail) > 1 \
            and fig.detail[1][1] == "stalled" else None

    def verdict(self):
        t, f = self.fig.target, self.fig
        if t is None:
            return ""
        if self.vs_peer is None:
            return "n/a"
        op = ">=" if f.higher_better else "<="
        ok = self.vs_peer >= t.peer if f.higher_better else self.vs_peer <= t.peer
        terms = [f"{op} {t.peer} x best peer"]
        if t.floor is not None:
            ok = ok and self.vs_floor is not None and self.vs_floor >= t.floor
            terms.append(f">= {t.floor} x floor")
        if t.no_stall:
            ok = ok and self.wharfd_stalls == 0
            terms.append("no stalled connection")
        verdict = f"{'met' if ok else 'missed'} ({', '.join(terms)})"
        if self.design_floor and self.best:
            verdict += (f"; design floor {num(self.design_floor, f.unit)} = "
                        f"{ratio_text(self.design_floor / self.best)} x best peer")
        if not ok and self.beyond(self.floor):
            verdict += "; out of reach: the target is beyond the floor"
        elif not ok and self.beyond(self.design_floor):
            verdict += "; out of reach for this design: the target is beyond the design floor"
        return verdict

    def beyond(self, floor):
        """Whether the peer target asks for more than a bare floor itself
        achieves, so that no server bound by that floor could meet it."""
        t, f = self.fig.target, self.fig
        if self.best is None or not floor:
            return False
        wanted = self.best * t.peer
        return wanted > floor if f.higher_better else wanted < floor


def failed_note(d):
    return f" ({len(d['errors'])} runs failed)" if d["errors"] else ""


def detail_text(fig, rows):
    if not fig.detail or not rows:
        return ""
    parts = []
    for i, (_, unit) in enumerate(fig.detail):
        x = med([row[i] for row in rows])
        if unit == "stalled":
            parts.append(f"{x:.0f} {unit}")
        elif unit == "ns/B":
            parts.append(f"{x:.3f} {unit}")
        else:
            parts.append(f"{x:.2f} {unit}")
    return ", ".join(parts)


def tls_table(out, tls):
    figures, data, names, note = tls
    if not figures:
        return
    out("With AUTH TLS (control and data connections; TLS 1.3 with TLS_AES_128_GCM_SHA256 for every server, "
        "the same RSA certificate)" + (f"; {note}" if note else "") + ":")
    out("")
    out("| figure | unit | " + " | ".join(names) + " | best peer | wharfd / best peer |")
    out("|---|---|" + "---:|" * (len(names) + 2))
    for f in figures:
        r = Row(f, data[f.key], names)
        best = f"{num(r.best, f.unit)} ({r.best_name})" if r.best_name else "n/a"
        cells = []
        for n in names:
            extra = detail_text(f, data[f.key][n]["detail"])
            cells.append(num(r.of[n], f.unit) + (f" ({extra})" if extra and r.of[n] is not None else ""))
        out(f"| {f.label}{failed_note(data[f.key])} | {f.unit} | " + " | ".join(cells)
            + f" | {best} | {ratio_text(r.vs_peer)} |")
    out("")


def main_table(out, figures, data, names):
    head = ["figure", "unit", *names, "best peer", "wharfd / best peer", "floor", "wharfd / floor", "target"]
    out("| " + " | ".join(head) + " |")
    out("|---|---|" + "---:|" * (len(names) + 4) + "---|")
    for f in figures:
        if f.group != "main":
            continue
        r = Row(f, data[f.key], names)
        best = f"{num(r.best, f.unit)} ({r.best_name})" if r.best_name else "n/a"
        out(f"| {f.label}{failed_note(data[f.key])} | {f.unit} | "
            + " | ".join(num(r.of[n], f.unit) for n in names)
            + f" | {best} | {ratio_text(r.vs_peer)} | {num(r.floor, f.unit) if f.floor else ''} | "
            f"{ratio_text(r.vs_floor) if f.floor else ''} | {r.verdict()} |")
    out("")
    floors = sorted({f.floor_name for f in figures if f.floor_name and f.group == "main"})
    if floors:
        out("Floors, measured by the benchmark's client alone: " + "; ".join(floors) + ".")
        out("")
    designs = sorted({f.design_floor_name for f in figures if f.design_floor_name and f.group == "main"})
    if designs:
        out("Design floor of the sessions figures, a bare server of wharfd's process design doing only what "
            "that design must do per session: " + "; ".join(designs) + ".")
        out("")


def growth_table(out, series, data, names):
    out("How cost grows (flat cost per entry and per byte is linear growth; beside the sessions, the "
        "99th percentile of one session's time and the sessions that stalled):")
    out("")
    out("| figure | unit | " + " | ".join(names) + " | floor | design floor |")
    out("|---|---|" + "---:|" * (len(names) + 2))
    for f in series:
        d = data[f.key]
        cells = []
        for n in names + ["floor", "design floor"]:
            if (n == "floor" and not f.floor) or (n == "design floor" and not f.design_floor):
                cells.append("")
                continue
            value = med(d[n]["values"])
            extra = detail_text(f, d[n]["detail"])
            cells.append(num(value, f.unit) + (f" ({extra})" if extra and value is not None else ""))
        out(f"| {f.label}{failed_note(d)} | {f.unit} | " + " | ".join(cells) + " |")
    out("")


def tables(figures, data, names, rounds, launch, command, load, tls=None):
    lines = []
    out = lines.append
    peers = [n for n in names if n != "wharfd"]
    out(f"Medians of {rounds} interleaved round(s); launch: {launch}. Ratios are wharfd's median over "
        "the best peer's and over the floor's, both taken in the same rounds (for s and KiB lower is "
        "better: best peer = the fastest or smallest, and wharfd / floor says how many times the bare "
        "floor's time wharfd takes; for the rest higher is better).")
    if load:
        out("")
        out(f"Machine: {load}.")
    out("")
    if any(f.group == "main" for f in figures):
        main_table(out, figures, data, names)
    series = [f for f in figures if f.key.startswith("list")] + \
             [f for f in figures if f.key.startswith("retr")] + \
             sorted((f for f in figures if f.key.startswith("sess")), key=lambda f: int(f.key[4:]))
    if series:
        growth_table(out, series, data, names)
    skipped = [(f, data[f.key]["skipped"]) for f in figures if data[f.key].get("skipped")]
    if skipped:
        out("Not measured (n/a above): " + "; ".join(f"{f.label}: {why}" for f, why in skipped) + ".")
        out("")
    if tls:
        tls_table(out, tls)
    errors = [(f, data[f.key]["errors"][0]) for f in figures if data[f.key]["errors"]]
    if tls:
        errors += [(f, tls[1][f.key]["errors"][0]) for f in tls[0] if tls[1][f.key]["errors"]]
    if errors:
        out("Failed runs (the first of each figure):")
        out("")
        for f, e in errors:
            out(f"- {f.label}: {e}")
        out("")
    out(f"Peers: {', '.join(peers)} (Debian's packages, unpacked, never installed). Made by: `{command}`")
    return "\n".join(lines)
