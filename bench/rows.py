"""One line of the results table: a figure's repetitions and its baseline."""
import statistics


class Row:
    def __init__(self, name, unit, values, baseline=None, goal="", note="", scale=1.0, fmt="{:.1f}",
                 short=None):
        self.name, self.unit, self.goal, self.note, self.fmt = name, unit, goal, note, fmt
        self.short = short or name
        self.values = [v * scale for v in values]
        self.baseline = baseline  # another Row, or None

    @property
    def median(self):
        return statistics.median(self.values)

    def cells(self):
        f = self.fmt.format
        ratio = ""
        if self.baseline is not None and self.baseline.median:
            ratio = "{:.2f}x".format(self.median / self.baseline.median)
        base = self.baseline.short if self.baseline is not None else ""
        return [self.name, self.unit, f(self.median), f(min(self.values)), f(max(self.values)),
                str(len(self.values)), ratio, base, self.goal]


HEADER = ["benchmark", "unit", "median", "min", "max", "n", "ratio", "baseline", "goal"]


def table(rows):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    lines += ["| " + " | ".join(r.cells()) + " |" for r in rows]
    return "\n".join(lines)
