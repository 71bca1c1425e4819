import os
import shutil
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


def pytest_sessionfinish(session, exitstatus):
    """A run that passed keeps nothing in pytest's temporary folder (clips of
    many megabytes; pytest would keep the last three runs); a failed run
    keeps its files to be looked at. (pytest 7.3's tmp_path_retention_policy
    says the same; Debian 12 has 7.2.)"""
    factory = getattr(session.config, "_tmp_path_factory", None)
    basetemp = getattr(factory, "_basetemp", None)
    if exitstatus != 0 or basetemp is None:
        return
    shutil.rmtree(basetemp, ignore_errors=True)
    current = os.path.join(os.path.dirname(basetemp), "pytest-current")
    if os.path.islink(current) and not os.path.exists(current):
        os.unlink(current)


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
