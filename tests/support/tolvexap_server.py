"""What the Python tests run beside their own code: tolvexap-server on a
free loopback port, ready once it prints its URL and stopped with SIGTERM
and a bounded wait; and a second loopback origin serving pages."""

import http.server
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

READY_WAIT = 30
STOP_WAIT = 20


class TolvexapServer:
    """url ("http://HOST:PORT"), address ((host, port)), metrics (the
    --metrics-listen address, or None) and stdout (what it printed up to
    then) are set once it listens. env: its whole environment (None: this
    process's)."""

    def __init__(self, binary, data_dir, options=(), env=None):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--threads", "2",
                                         "--data-dir", data_dir, *options],
                                        stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
                                        env=env, start_new_session=True)
        deadline = time.monotonic() + READY_WAIT
        while True:
            text = self.read(self.out)
            match = re.search(rb"listening on (http://([^:/\s]+):(\d+))\n", text)
            if match:
                self.url = match[1].decode()
                self.address = (match[2].decode(), int(match[3]))
                metrics = re.search(rb"metrics on http://([^:/\s]+):(\d+)/metrics\n", text)
                self.metrics = (metrics[1].decode(), int(metrics[2])) if metrics else None
                self.stdout = text
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                errors = self.errors()
                self.close()
                raise RuntimeError("tolvexap-server did not start: " + errors)
            time.sleep(0.02)

    @staticmethod
    def read(f):
        f.seek(0)
        return f.read()

    def errors(self):
        return self.read(self.err).decode(errors="replace")

    def close(self):
        self.out.close()
        self.err.close()

    def stop(self):
        """The exit status; None when it had to be killed."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=STOP_WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
                return None
        return self.process.returncode

    def problem(self):
        """After stop(): None when it exited 0 with no sanitizer report, else
        what went wrong."""
        errors = self.errors()
        if self.process.returncode != 0:
            return "the server ended with %s: %s" % (self.process.returncode, errors)
        if "Sanitizer" in errors or "runtime error" in errors:
            return "a sanitizer report: " + errors
        return None


class PageServer:
    """A second loopback origin serving the test's pages from memory."""

    def __init__(self):
        self.pages = {}
        pages = self.pages

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = pages.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def add(self, path, html):
        self.pages[path] = html.encode()
        return self.url + path

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)
