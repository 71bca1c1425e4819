"""A web origin for the lab: nginx with TLS from a throwaway test CA.

It answers as the X syndication host and the video host (names mapped to the
origin's namespace in the lab's /etc/hosts files). Syndication answers come
from JSON fixtures named by post id; videos are real MP4 files made with
ffmpeg. Its access log records address, request, range, status, bytes sent and
User-Agent of every request.
"""

import os
import subprocess
import tempfile
import time

SYNDICATION_HOST = "cdn.syndication.twimg.com"
VIDEO_HOST = "video.twimg.com"

LOG_FORMAT = ('$remote_addr "$request" "$http_range" $status $body_bytes_sent '
              '"$http_user_agent"')


def make_ca(workdir, names):
    """Creates a CA and a server certificate for `names`; returns (ca, cert, key)."""
    ca_key = os.path.join(workdir, "ca.key")
    ca = os.path.join(workdir, "ca.pem")
    key = os.path.join(workdir, "server.key")
    csr = os.path.join(workdir, "server.csr")
    cert = os.path.join(workdir, "server.pem")
    ext = os.path.join(workdir, "ext.cnf")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Lumeway Lab Test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=" + names[0])
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def make_mp4(path, seconds=20, size="320x240"):
    if os.path.exists(path):
        return path
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=%d:size=%s:rate=25" % (seconds, size), "-pix_fmt", "yuv420p",
                    "-c:v", "libx264", "-preset", "ultrafast", "-movflags", "+faststart", path],
                   check=True)
    return path


class Origin:
    """nginx on ports 443 (TLS) and 80 in the lab host `host`."""

    def __init__(self, lab, host, workdir=None):
        self.lab = lab
        self.host = host
        self.dir = workdir or tempfile.mkdtemp(prefix="lumeway-origin-")
        self.root = os.path.join(self.dir, "www")
        os.makedirs(os.path.join(self.root, "syndication"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "v"), exist_ok=True)
        self.ca, self.cert, self.key = make_ca(self.dir, [SYNDICATION_HOST, VIDEO_HOST])
        self.access_log = os.path.join(self.dir, "access.log")
        self.proc = None

    def add_syndication(self, post_id, text):
        with open(os.path.join(self.root, "syndication", "%s.json" % post_id), "w") as f:
            f.write(text)

    def add_video(self, name, seconds=20, size="320x240"):
        return make_mp4(os.path.join(self.root, "v", name), seconds, size)

    def start(self):
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off;
worker_processes 1;
user root;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 256; }
http {
  log_format lab '%(fmt)s';
  access_log %(log)s lab;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  types { video/mp4 mp4; application/json json; }
  server {
    listen 443 ssl;
    listen 80;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    root %(root)s;
    location = /tweet-result {
      default_type application/json;
      try_files /syndication/$arg_id.json =404;
    }
    location /v/ { }
  }
}
""" % {"dir": self.dir, "log": self.access_log, "fmt": LOG_FORMAT, "cert": self.cert,
                "key": self.key, "root": self.root})
        self.proc = self.lab.popen(self.host, ["nginx", "-c", conf, "-p", self.dir])
        deadline = time.time() + 10
        while time.time() < deadline:
            out = self.lab.run(self.host, ["ss", "-ltnH", "sport = :443"], check=False).stdout
            if out.strip():
                return self
            time.sleep(0.05)
        raise TimeoutError("nginx did not start")

    def log_lines(self):
        try:
            with open(self.access_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def video_url(self, name, scheme="https"):
        return "%s://%s/v/%s" % (scheme, VIDEO_HOST, name)
