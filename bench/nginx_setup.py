"""nginx as the relay benchmarks run it, for origins and for reverse proxies:
one process (master_process off, so its CPU time is that process's) with its
pid, logs and temporary files in the run's folder; and the throwaway CA that
signs an HTTPS origin's certificate."""
import os
import subprocess

CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/{name}.pid;
error_log {dir}/{name}-error.log error;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {dir}/{name}-tmp/body;
    proxy_temp_path {dir}/{name}-tmp/proxy;
    fastcgi_temp_path {dir}/{name}-tmp/fastcgi;
    uwsgi_temp_path {dir}/{name}-tmp/uwsgi;
    scgi_temp_path {dir}/{name}-tmp/scgi;
{http}
}}
"""


def write_conf(dir, name, http):
    """Writes dir/NAME.conf, `http` the rest of its http block (servers,
    upstreams, settings), and makes its temporary folder; returns its path."""
    os.makedirs(os.path.join(dir, name + "-tmp"), exist_ok=True)
    path = os.path.join(dir, name + ".conf")
    with open(path, "w") as f:
        f.write(CONF.format(dir=dir, name=name, http=http))
    return path


def start(conf, ns=None):
    """nginx on `conf` (its prefix the folder of conf), in network namespace
    `ns` when one is named."""
    prefix = ["ip", "netns", "exec", ns] if ns else []
    return subprocess.Popen(prefix + ["nginx", "-c", conf, "-p", os.path.dirname(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def make_ca(tls_dir, addresses, ca_name="lumeway bench CA", origin_name=None):
    """A throwaway CA (tls_dir/ca.pem, returned) and a P-256 certificate it
    signed (origin.pem, origin.key) for `addresses`, its subject origin_name
    (the first address when None)."""
    os.makedirs(tls_dir)

    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60, cwd=tls_dir)

    addresses = list(addresses)
    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=" + ca_name)
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         "origin.key", "-out", "origin.csr", "-subj", "/CN=" + (origin_name or addresses[0]))
    with open(os.path.join(tls_dir, "ext.cnf"), "w") as f:
        # Each address as an IP name (what curl checks) and as a DNS name
        # (what nginx's proxy_ssl_verify checks).
        f.write("subjectAltName=%s\n" % ",".join("IP:%s,DNS:%s" % (a, a) for a in addresses))
    ossl("x509", "-req", "-in", "origin.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "origin.pem", "-days", "2", "-extfile", "ext.cnf")
    return os.path.join(tls_dir, "ca.pem")
