"""The proxy's time limits at their real values, through the real binary.

The fault tests (test_faults_proxy.py) run the same checks with shorter
helper times, in seconds, and again under each sanitizer; these run them
once at the values users get: a head that never ends is dropped after 20 s,
a device that stops reading loses its transfer after 60 s, and the process
ends 90 s after that. The proxy's idle end while a renderer plays is in
test_e2e_lab.py, also at the real time.
"""

import pytest

import test_faults_proxy as faults

pytestmark = pytest.mark.real_times


@pytest.fixture(scope="module")
def proxied(tmp_path_factory):
    with faults.module_proxy_lab(tmp_path_factory, "proxy-real") as lab:
        yield lab


def test_head_that_never_ends_is_dropped_after_the_real_time_out(proxied):
    faults.check_malformed_device_requests(proxied)


@pytest.mark.slow(155)
def test_device_that_stops_reading_lets_the_process_end_at_the_real_times(proxied):
    faults.check_device_that_stops_reading_lets_the_process_end(proxied, {})
