"""AWS KMS on this machine, for signing through a cloud service end to
end: moto's server (kms_server.py, pinned in kms-server-requirements.txt
and installed into the cache by pip) over TLS, reached by jsign as it
reaches AWS.

jsign asks for https://kms.REGION.amazonaws.com/ and nothing else. Java is
told, through JAVA_TOOL_OPTIONS as a publisher behind a proxy would tell
it, to go through an HTTP CONNECT proxy here, which takes every tunnel to
the server, and to trust the test root, which issued the server's TLS
certificate for that name. The signing key's certificate is the test
root's too, issued for the public key that the server made. Import
harness first: it puts the project's folders on the path.
"""
import json
import os
import re
import select
import shutil
import socket
import socketserver
import subprocess
import sys
import threading
import time

from quenlow.runtime import cache_root

HERE = os.path.dirname(os.path.abspath(__file__))
PIN = os.path.join(HERE, "kms-server-requirements.txt")
MOTO_VERSION = "5.2.7"
REGION = "eu-west-3"
TRUST_PASSWORD = "changeit"


def install():
    """(the folder in the cache into which pip installed moto's server,
    pinned with its hashes, None), installed the first time; or (None, why
    not)."""
    folder = os.path.join(cache_root(), "tools", f"moto-server-{MOTO_VERSION}")
    if os.path.isfile(os.path.join(folder, "moto", "__init__.py")):
        return folder, None
    partial = f"{folder}.partial-{os.getpid()}"
    try:
        ran = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps",
                              "--require-hashes", "--only-binary", ":all:", "--target", partial,
                              "--disable-pip-version-check", "--no-warn-script-location",
                              "-r", PIN], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=1200)
        if ran.returncode != 0:
            return None, f"pip could not install moto's server: {ran.stdout.strip()[-400:]}"
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        os.replace(partial, folder)
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    return folder, None


def closed_port():
    """A port of 127.0.0.1 where nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Tunnels(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    target = None        # (host, port) every CONNECT goes to
    asked = None         # the hosts asked for, in order


class Tunnel(socketserver.BaseRequestHandler):
    def handle(self):
        request = b""
        while b"\r\n\r\n" not in request:
            data = self.request.recv(4096)
            if not data:
                return
            request += data
        line = request.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(line) < 2 or line[0] != "CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\n\r\n")
            return
        self.server.asked.append(line[1])
        try:
            upstream = socket.create_connection(self.server.target, timeout=10)
        except OSError:
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        self.request.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        with upstream:
            pair = {self.request: upstream, upstream: self.request}
            while True:
                ready, _, _ = select.select(list(pair), [], [], 30)
                if not ready:
                    return
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    pair[end].sendall(data)


class Kms:
    """A running endpoint: `region`, `key_id`, `credential` (jsign's
    ACCESS|SECRET), `certificate` (the key's), `java_options`; stop()."""

    def __init__(self, pki, folder, moto):
        os.makedirs(folder, exist_ok=True)
        tls = pki.issue("kms-tls", f"kms.{REGION}.amazonaws.com", "kms_tls")
        facts_path = os.path.join(folder, "facts.json")
        self.log = open(os.path.join(folder, "server.log"), "wb")
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "kms_server.py"), tls, pki.path("kms-tls.key"),
             facts_path], env=dict(os.environ, PYTHONPATH=moto), stdout=self.log,
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(facts_path):
            if self.server.poll() is not None or time.monotonic() > deadline:
                self.stop()
                with open(os.path.join(folder, "server.log"), errors="replace") as log:
                    raise RuntimeError("the KMS server did not start:\n" + log.read())
            time.sleep(0.1)
        with open(facts_path) as source:
            facts = json.load(source)
        self.key_id = facts["key_id"]
        self.region = REGION
        self.credential = f"{facts['access_key']}|{facts['secret_key']}"
        self.secret_key = facts["secret_key"]
        self.wrong_credential = f"{facts['access_key']}|not-the-secret-key-0000000000000000"
        self.certificate = pki.issue_for_key("kms-signer", "Quenlow Test Cloud Signer",
                                             facts["public_key"])
        self.tunnels = Tunnels(("127.0.0.1", 0), Tunnel)
        self.tunnels.target = ("127.0.0.1", facts["port"])
        self.tunnels.asked = []
        threading.Thread(target=self.tunnels.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
        trust = os.path.join(folder, "trust.p12")
        subprocess.run(["keytool", "-importcert", "-noprompt", "-alias", "test-root", "-file",
                        pki.root, "-keystore", trust, "-storetype", "PKCS12", "-storepass",
                        TRUST_PASSWORD], check=True, capture_output=True)
        self.java_options = " ".join([
            "-Dhttps.proxyHost=127.0.0.1", f"-Dhttps.proxyPort={self.tunnels.server_address[1]}",
            f"-Djavax.net.ssl.trustStore={trust}", "-Djavax.net.ssl.trustStoreType=PKCS12",
            f"-Djavax.net.ssl.trustStorePassword={TRUST_PASSWORD}"])

    def java_options_through(self, port):
        """The Java options, with the proxy at `port` of 127.0.0.1."""
        return re.sub(r"proxyPort=\d+", f"proxyPort={port}", self.java_options)

    def stop(self):
        if getattr(self, "tunnels", None):
            self.tunnels.shutdown()
            self.tunnels.server_close()
        self.server.terminate()
        try:
            self.server.wait(10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.log.close()
