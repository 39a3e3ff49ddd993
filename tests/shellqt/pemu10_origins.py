#!/usr/bin/env python3
"""Who may command Pemu10 over its local channels, tried in the real program
under an X server (run by xvfb-run).

The lesson page is served over https by a server on loopback whose certificate
a test authority signs; the authority is trusted through the NSS database in
the program's HOME, as a user's own would be. *.test names reach that server
(--host-resolver-rules), so https://lessons.test:<port> is the lesson page and
https://evil.test:<port> another site. The lesson page's own requests must be
answered; whatever another site causes, by its own requests or by redirects,
must run nothing: the program's command log (Kivo10Log.txt) is the witness.

    pemu10_origins.py <folder of Pemu10> [unittest arguments]
"""

import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BIN = os.path.abspath(sys.argv.pop(1))
WAIT = 20.0  # longest wait for anything the program or page does
SETTLE = 3.0  # how long a refused command is given to show up anyway

# A frame that sends a command over the scheme as soon as it runs, while its
# document is still loading (Qt reports such a navigation as a redirect).
AT_ONCE = """<!DOCTYPE html><html><body><script>
location.href = 'quillonap:' + encodeURIComponent("<FlashGame Action='IS_ALIVE' Tag='%s' />");
</script></body></html>"""

# Every page runs what its server hands it and posts back what it learns.
PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
var WHO = %(who)s;
var q = new URLSearchParams(location.search);
var HPORT = q.get('HPort'), HSPORT = q.get('HSPort');
function post(text) { return fetch('/report?who=' + WHO, {method: 'POST', body: text}); }
function KivoProtocolRtn(reply) { post('reply:' + reply); }
function cmd(tag) { return encodeURIComponent("<FlashGame Action='IS_ALIVE' Tag='" + tag + "' />"); }
function jsonp(base, tag) {
  var name = 'cb' + tag;
  window[name] = function (answer) { post('answer:' + tag + ':' + answer.value); };
  var s = document.createElement('script');
  s.onerror = function () { post('failed:' + tag); };
  s.src = base + '/?' + name + '&' + cmd(tag) + '&_=' + Date.now();
  document.body.appendChild(s);
}
function postTo(base, tag) {
  fetch(base + '/', {method: 'POST', body: decodeURIComponent(cmd(tag))})
    .then(function (r) { return r.text(); })
    .then(function (t) { post('answer:' + tag + ':' + t); }, function (e) { post('failed:' + tag); });
}
function poll() {
  fetch('/next?who=' + WHO).then(function (r) { return r.text(); }).then(function (code) {
    if (code) { try { eval(code); } catch (e) { post('error:' + e); } }
  }).catch(function () {}).finally(function () { setTimeout(poll, 100); });
}
post('loaded:' + location.href);
poll();
</script></body></html>"""


def make_certificates(folder):
    """A test authority and a certificate it signs for the test's host names."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    key, csr, crt = (os.path.join(folder, "site." + ext) for ext in ("key", "csr", "crt"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Pemu10 test authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", ca_key, "-out", ca_crt)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=lessons.test", "-keyout", key, "-out", csr)
    extensions = os.path.join(folder, "site.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=DNS:lessons.test,DNS:evil.test\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", extensions, "-out", crt)
    return ca_crt, crt, key


def trust_in_nss(home, ca_crt):
    """The authority, trusted for servers in $HOME/.pki/nssdb."""
    db = "sql:" + os.path.join(home, ".pki", "nssdb")
    os.makedirs(os.path.join(home, ".pki", "nssdb"), mode=0o700)
    subprocess.run(["certutil", "-N", "-d", db, "--empty-password"], check=True, capture_output=True)
    subprocess.run(["certutil", "-A", "-d", db, "-n", "pemu10-test-ca", "-t", "C,,", "-i", ca_crt],
                   check=True, capture_output=True)


class Sites:
    """The https server of lessons.test and evil.test: pages, redirects, the
    scripts to run and the reports."""

    def __init__(self, crt, key):
        self.lock = threading.Condition()
        self.reports = []     # (who, text)
        self.scripts = {}     # who -> [script]
        self.redirects = []   # targets sent
        self.vouched = []     # paths requested with the program's page secret
        sites = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, body=b"", kind="text/html; charset=utf-8", headers=()):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def note_secret(self):
                if self.headers.get("X-Pemu-Page-Secret") is not None:
                    with sites.lock:
                        sites.vouched.append(self.path)

            def do_GET(self):
                self.note_secret()
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                who = query.get("who", [""])[0]
                if url.path == "/VardaWeb/default_modern.aspx":
                    self.reply(200, (PAGE % {"who": json.dumps("main")}).encode())
                elif url.path == "/page":
                    self.reply(200, (PAGE % {"who": json.dumps(who)}).encode())
                elif url.path == "/at-once":
                    self.reply(200, (AT_ONCE % query["tag"][0]).encode())
                elif url.path == "/redirect":
                    target = query["to"][0]
                    with sites.lock:
                        sites.redirects.append(target)
                        sites.lock.notify_all()
                    self.reply(302, headers=[("Location", target)])
                elif url.path == "/next":
                    with sites.lock:
                        queue = sites.scripts.get(who, [])
                        code = queue.pop(0) if queue else ""
                    self.reply(200, code.encode(), "text/plain")
                else:
                    self.reply(404)

            def do_POST(self):
                self.note_secret()
                url = urllib.parse.urlsplit(self.path)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                who = urllib.parse.parse_qs(url.query).get("who", [""])[0]
                with sites.lock:
                    sites.reports.append((who, body.decode("utf-8", "replace")))
                    sites.lock.notify_all()
                self.reply(204)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(crt, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.lesson = "https://lessons.test:%d" % self.port
        self.evil = "https://evil.test:%d" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def run(self, who, script):
        with self.lock:
            self.scripts.setdefault(who, []).append(script)

    def mark(self):
        with self.lock:
            return len(self.reports)

    def wait_for(self, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def report(self, who, prefix, since=0, timeout=WAIT):
        """The text of the first report of `who` after `since` beginning with prefix."""
        found = []

        def seen():
            found[:] = [t for w, t in self.reports[since:] if w == who and t.startswith(prefix)]
            return bool(found)
        return found[0] if self.wait_for(seen, timeout) else None


class Origins(unittest.TestCase):
    """One running program; the cases share its lesson page."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pemu10-origins-")
        home = os.path.join(cls.folder, "home")
        runtime = os.path.join(cls.folder, "run")
        for path in (home, runtime):
            os.makedirs(path, mode=0o700)
        ca_crt, crt, key = make_certificates(cls.folder)
        trust_in_nss(home, ca_crt)
        cls.sites = Sites(crt, key)
        settings = os.path.join(cls.folder, "Pemu10.settings.json")
        with open(settings, "w") as f:
            json.dump({"lessonServer": cls.sites.lesson}, f)
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update({
            "HOME": home,
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_RUNTIME_DIR": runtime,
            "PEMU_SETTINGS": settings,
            "PEMU_AUDIO_BACKEND": "virtual",
            "PEMU_MESSAGE_LOG": os.path.join(cls.folder, "messages.jsonl"),
            "QTWEBENGINE_CHROMIUM_FLAGS": '--disable-gpu --host-resolver-rules="MAP *.test 127.0.0.1"',
        })
        cls.command_log = os.path.join(home, ".cache", "Pemu10", "Kivo10Log.txt")
        cls.output = tempfile.TemporaryFile()
        cls.program = subprocess.Popen([os.path.join(BIN, "Pemu10")], env=env, stdout=cls.output,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        loaded = cls.sites.report("main", "loaded:")
        if loaded is None:
            cls.stop()
            raise AssertionError("the lesson page never loaded:\n" + cls.program_output())
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(loaded[len("loaded:"):]).query)
        cls.hport, cls.hsport = int(query["HPort"][0]), int(query["HSPort"][0])
        cls.http = "http://localhost:%d" % cls.hport
        cls.https = "https://localhost:%d" % cls.hsport

    @classmethod
    def stop(cls):
        if cls.program.poll() is None:
            os.killpg(cls.program.pid, signal.SIGKILL)
            cls.program.wait()

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        cls.output.close()
        cls.sites.server.shutdown()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def program_output(cls):
        cls.output.seek(0)
        return cls.output.read().decode("utf-8", "replace")[-4000:]

    def commands_run(self):
        """The tags of the commands the program logged."""
        try:
            with open(self.command_log, encoding="utf-8", errors="replace") as f:
                lines = [line for line in f if " Web to App: " in line]
        except FileNotFoundError:
            return set()
        tags = set()
        for line in lines:
            text = urllib.parse.unquote(line)
            start = text.find("Tag='")
            if start >= 0:
                tags.add(text[start + 5:text.index("'", start + 5)])
        return tags

    def answer(self, who, tag, since):
        text = self.sites.report(who, "answer:%s:" % tag, since)
        return None if text is None else text[len("answer:%s:" % tag):]

    def redirect(self, target):
        return self.sites.evil + "/redirect?to=" + urllib.parse.quote(target, safe="")

    def get_target(self, base, tag):
        return "%s/?cb&%s&_=1" % (base, urllib.parse.quote("<FlashGame Action='IS_ALIVE' Tag='%s' />" % tag))

    def test_1_the_lesson_pages_own_commands_are_answered(self):
        since = self.sites.mark()
        self.sites.run("main", "jsonp(%s, 'pageJsonpHttp'); jsonp(%s, 'pageJsonpHttps');"
                               "postTo(%s, 'pagePostHttp'); jsonp(%s, 'pageOwnServer');"
                       % (json.dumps(self.http), json.dumps(self.https), json.dumps(self.http),
                          json.dumps(self.sites.lesson)))
        for tag, port in (("pageJsonpHttp", self.hport), ("pageJsonpHttps", self.hsport)):
            answer = self.answer("main", tag, since)
            self.assertIsNotNone(answer, "%s: %s\n%s" % (tag, self.sites.reports[since:], self.program_output()))
            self.assertIn("APReturn='IS_ALIVE' Port='%d'" % port, answer)
        # The secret goes to the local ports only, not even to the lesson server.
        self.assertIsNotNone(self.sites.report("main", "failed:pageOwnServer", since))
        self.assertEqual(self.sites.vouched, [])
        posted = self.answer("main", "pagePostHttp", since)
        self.assertIsNotNone(posted, self.sites.reports[since:])
        self.assertIn("APReturn='IS_ALIVE' Port='%d'" % self.hport, posted)

        self.sites.run("main", "location.href = 'quillonap:' + cmd('pageScheme');")
        reply = self.sites.report("main", "reply:", since)
        self.assertIsNotNone(reply, self.program_output())
        self.assertIn("APReturn='IS_ALIVE' Port='0'", reply)

        # A frame of the lesson page's own origin that sends at once.
        since = self.sites.mark()
        self.sites.run("main", "var f = document.createElement('iframe'); f.src = '/at-once?tag=pageFrameAtOnce';"
                               "document.body.appendChild(f);")
        self.assertIsNotNone(self.sites.report("main", "reply:", since), self.program_output())
        # The same from a pop-up's main frame (the reply goes to the main page).
        since = self.sites.mark()
        self.sites.run("main", "window.open('/at-once?tag=popupAtOnce', 'atOnce');")
        self.assertIsNotNone(self.sites.report("main", "reply:", since), self.program_output())
        self.assertTrue({"pageJsonpHttp", "pageJsonpHttps", "pagePostHttp", "pageScheme", "pageFrameAtOnce",
                         "popupAtOnce"} <= self.commands_run())

    def test_2_what_another_site_causes_runs_nothing(self):
        since = self.sites.mark()
        redirects = len(self.sites.redirects)
        frames = [
            self.redirect("quillonap:" + urllib.parse.quote("<FlashGame Action='IS_ALIVE' Tag='frameToScheme' />")),
            self.redirect(self.get_target(self.https, "frameToHttps")),
            self.redirect(self.get_target(self.http, "frameToHttp")),
            self.sites.evil + "/page?who=evil&" + urllib.parse.urlencode({"HPort": self.hport, "HSPort": self.hsport}),
            self.sites.evil + "/at-once?tag=evilFrameAtOnce",
        ]
        script = "".join("var f = document.createElement('iframe'); f.src = %s; document.body.appendChild(f);"
                         % json.dumps(url) for url in frames)
        # The page's own script and image, sent on by the other site.
        script += ("var s = document.createElement('script'); s.src = %s; document.body.appendChild(s);"
                   "var i = new Image(); i.src = %s;"
                   % (json.dumps(self.redirect(self.get_target(self.http, "pageScriptRedirected"))),
                      json.dumps(self.redirect(self.get_target(self.https, "pageImageRedirected")))))
        self.sites.run("main", script)
        self.assertIsNotNone(self.sites.report("evil", "loaded:", since))
        self.sites.run("evil", "jsonp(%s, 'evilJsonpHttp'); jsonp(%s, 'evilJsonpHttps');"
                               "postTo(%s, 'evilPostHttp'); postTo(%s, 'evilPostHttps');"
                       % (json.dumps(self.http), json.dumps(self.https), json.dumps(self.http),
                          json.dumps(self.https)))
        for tag in ("evilJsonpHttp", "evilJsonpHttps", "evilPostHttp", "evilPostHttps"):
            self.assertIsNotNone(self.sites.report("evil", "failed:" + tag, since), tag)
        self.assertTrue(self.sites.wait_for(lambda: len(self.sites.redirects) >= redirects + 5),
                        self.sites.redirects)
        time.sleep(SETTLE)
        refused = {"frameToScheme", "frameToHttps", "frameToHttp", "pageScriptRedirected", "pageImageRedirected",
                   "evilJsonpHttp", "evilJsonpHttps", "evilPostHttp", "evilPostHttps", "evilFrameAtOnce"}
        self.assertEqual(self.commands_run() & refused, set())
        replies = [t for w, t in self.sites.reports[since:] if t.startswith("reply:") or t.startswith("answer:")]
        self.assertEqual(replies, [])
        self.assertEqual(self.sites.vouched, [])

    def test_3_a_referer_that_only_looks_like_the_lesson_page_is_refused(self):
        for referer, status in (("https://evil.example\\@lessons.test:%d/" % self.sites.port, 403),
                                ("https://evil.example/", 403),
                                (self.sites.lesson + "/VardaWeb/default_modern.aspx", 200)):
            with self.subTest(referer=referer):
                request = urllib.request.Request(self.get_target(self.http, "referer"),
                                                 headers={"Referer": referer})
                try:
                    with urllib.request.urlopen(request, timeout=WAIT) as response:
                        got = response.status
                except urllib.error.HTTPError as error:
                    got = error.code
                self.assertEqual(got, status)


if __name__ == "__main__":
    unittest.main(verbosity=2)
