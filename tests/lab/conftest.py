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
