"""Side-by-side timing shared by the benchmark scripts.

Every round times every side in turn (the order rotates from round to
round), so that a slow spell of the machine hits all sides alike; a ratio is
taken within each round, and the median and spread of those per-round ratios
are reported."""
import contextlib
import statistics
import time


def per_call(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def calibrate(fn, seconds=0.02):
    """How many calls of `fn` take about `seconds`."""
    calls = 1
    while True:
        if per_call(fn, calls) * calls >= seconds:
            return calls
        calls *= 2


def rounds(sides, count, seconds=0.02):
    """Per-round times per call: {label: [seconds per call, one per round]}."""
    labels = list(sides)
    for fn in sides.values():  # warm up
        fn()
    calls = {label: calibrate(sides[label], seconds) for label in labels}
    times = {label: [] for label in labels}
    for number in range(count):
        shift = number % len(labels)
        for label in labels[shift:] + labels[:shift]:
            times[label].append(per_call(sides[label], calls[label]))
    return times


def ratio(times, numerator, denominator):
    """(median, lowest, highest) of the per-round ratios numerator/denominator."""
    ratios = [a / b for a, b in zip(times[numerator], times[denominator])]
    return statistics.median(ratios), min(ratios), max(ratios)


def report(title, times, pairs, unit=1e6, unit_name="us"):
    """Prints the median time per call of every side, then one line per
    (numerator, denominator) pair: the median ratio and its spread."""
    print(title)
    width = max(len(label) for label in times)
    for label, values in times.items():
        print("  %-*s %10.2f %s" % (width, label, statistics.median(values) * unit, unit_name))
    for numerator, denominator in pairs:
        median, low, high = ratio(times, numerator, denominator)
        print("  %s / %s: %.2fx (%.2f-%.2f)" % (numerator, denominator, median, low, high))
    print(flush=True)


def compare(works, others, count, quiet, seconds=0.02):
    """Times and reports each work: (title, {label: fn}, [(numerator,
    denominator)], key). `others` are (name, {key: fn}) of
    other libraries doing the same works, each compared with the first
    numerator; `quiet` is where standard output goes while timing."""
    for title, sides, pairs, key in works:
        ours = pairs[0][0]
        for name, side in others:
            sides[name] = side[key]
            pairs.append((ours, name))
        with contextlib.redirect_stdout(quiet):
            times = rounds(sides, count, seconds)
        report(title, times, pairs)
