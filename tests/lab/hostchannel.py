"""Speaks the browser channel to a real lumeway-host process."""

import atexit
import json
import os
import select
import shutil
import struct
import subprocess
import tempfile
import time


class Host:
    def __init__(self, binary, prefix_cmd=(), env=None, data_dir=None):
        if not data_dir:
            data_dir = tempfile.mkdtemp(prefix="lumeway-lab-")
            # Read after the host's end too (its stderr): removed when the
            # test process ends.
            atexit.register(shutil.rmtree, data_dir, True)
        self.data_dir = data_dir
        full_env = dict(os.environ)
        # Each test names the helper times it wants (faultkit.helper_times_env);
        # none comes from the shell that started the lab.
        full_env.pop("LUMEWAY_TEST_TIMES", None)
        full_env["LUMEWAY_DATA_DIR"] = self.data_dir
        full_env.setdefault("LUMEWAY_UPDATE_URL", "")
        full_env.setdefault("LUMEWAY_SERVER", "http://127.0.0.1:9")
        full_env.update(env or {})
        self.stderr_path = os.path.join(self.data_dir, "stderr.txt")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(list(prefix_cmd) + [binary, "chrome-extension://test/"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err, env=full_env)

    def send(self, obj):
        body = json.dumps(obj).encode()
        self.proc.stdin.write(struct.pack("=I", len(body)) + body)
        self.proc.stdin.flush()

    def _read_exact(self, n, deadline):
        out = b""
        fd = self.proc.stdout.fileno()
        while len(out) < n:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no reply in time")
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            chunk = os.read(fd, n - len(out))
            if not chunk:
                raise EOFError("host closed its output")
            out += chunk
        return out

    def recv_raw(self, timeout=30):
        deadline = time.time() + timeout
        (n,) = struct.unpack("=I", self._read_exact(4, deadline))
        return self._read_exact(n, deadline)

    def recv(self, timeout=30):
        return json.loads(self.recv_raw(timeout))

    def request(self, obj, timeout=30):
        self.send(obj)
        return self.recv(timeout)

    def close(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def stderr(self):
        self._err.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        """Ends the host as the browser would: the channel closes first, then
        whatever is left of the process we started is killed. A proxy process
        it started is left alone (see faultkit.end_proxy)."""
        self.close()
        try:
            self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._err.close()
