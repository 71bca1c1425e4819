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
