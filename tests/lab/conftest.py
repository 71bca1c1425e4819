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
