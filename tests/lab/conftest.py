import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import labnet  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def host_binary():
    return os.environ.get("LUMEWAY_HOST", os.path.join(ROOT, "build", "lumeway-host"))


@pytest.fixture(autouse=True)
def _need_root(request):
    if not labnet.is_root():
        pytest.skip("lab tests need root (network namespaces); CI runs them as root")


def pytest_xdist_make_scheduler(config, log):
    """With pytest -n and no --dist mode named, tests of one xdist_group run
    on one worker, as with --dist loadgroup (the Windows modules share one
    Wine prefix); the others are spread test by test."""
    if config.getoption("dist") != "load":
        return None
    from xdist.scheduler import LoadGroupScheduling
    return LoadGroupScheduling(config, log)


def _expected_seconds(item):
    mark = item.get_closest_marker("slow")
    return mark.args[0] if mark else 0


def pytest_collection_modifyitems(config, items):
    """In a parallel run, the slowest tests first (stable otherwise): each
    starts at once on a worker of its own, rather than last behind the short
    ones. Every worker sorts alike, so their collections match. A serial run
    keeps the file order, which sets each module's lab up once."""
    if os.environ.get("PYTEST_XDIST_WORKER"):
        items.sort(key=_expected_seconds, reverse=True)
