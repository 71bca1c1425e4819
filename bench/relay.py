"""The LAN proxy benchmarks (relay throughput, ranged first byte, memory)."""


def run(bench):
    return []


def memory(bench):
    return []
