#!/usr/bin/env python3
"""Requests meant for this machine in the real Pemu10, under an X server (run
by xvfb-run), with http_proxy and https_proxy set to a proxy on loopback that
counts each connection and closes it: PRELOAD and PLAY_SOUND to spellings of
this machine that the HTTP client refuses (127.1, 2130706433, a port with a
leading zero), as written and as a redirect's target, fail with their
replies; spellings it takes ([::ffff:0.0.0.0], a full-width "localhost" in
the program's UTF-8 locale) are fetched direct; the deep-link session to a
refused spelling sends nothing; another host goes through the proxy. The
proxy sees nothing else.

    proxy_end_to_end.py <folder of Pemu10 and zwvtool> <pemu10_lesson_fixture> <asound.conf>
                        [unittest arguments]
"""

import os
import sys
import threading
import unittest
import urllib.parse

from pemu10_support import LessonProgram, QuietHandler, RawServer, command, run_tool, sentence_file, \
    serve_loopback, write_settings

BIN, FIXTURE_TOOL, ASOUND_CONF = (os.path.abspath(sys.argv.pop(1)) for _ in range(3))
SENTENCE = "She sells sea shells."
READY = "<FlashGame APReturn='SENTENCES_READY' />"
PRELOAD_FAILED = "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />"
PLAYED = "<FlashGame APReturn='PLAY_SOUND_OK' />"
PLAY_FAILED = "<FlashGame APReturn='PLAY_SOUND_FAILED'  ErrCode='902' ErrMsg='1005'/>"
FULL_WIDTH_LOCALHOST = "\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54"


class CountingProxy(RawServer):
    """A listening socket on 127.0.0.1 that counts the connections made to it
    and closes each at once."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0
        super().__init__(path="", backlog=16)

    def take(self, connection):
        with self.lock:
            self.count += 1
        connection.close()

    def taken(self):
        """The connections made since the last call."""
        with self.lock:
            count, self.count = self.count, 0
        return count


class Redirector:
    """Answers GET /to/<n>/<rest> with a redirect to target n followed by
    /<rest>, the Location written as raw UTF-8."""

    def __init__(self, targets):
        class Handler(QuietHandler):
            def do_GET(self):
                parts = self.path.split("/", 3)
                location = targets[int(parts[2])] + "/" + parts[3]
                self.wfile.write(b"HTTP/1.1 302 Found\r\nLocation: " + location.encode() +
                                 b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

        self.http = serve_loopback(Handler)
        self.origin = "http://127.0.0.1:%d" % self.http.server_address[1]

    def to(self, n):
        return "%s/to/%d" % (self.origin, n)


class ProxyEndToEnd(LessonProgram, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        def files(folder):
            tone, mp3 = os.path.join(folder, "tone.wav"), os.path.join(folder, "ding.mp3")
            run_tool("sox", "-n", "-r", "22050", "-c", "1", "-b", "16", tone, "synth", "0.3", "sine", "440")
            run_tool("lame", "--quiet", tone, mp3)
            with open(mp3, "rb") as f:
                return {"/lesson/s0.vda": sentence_file(folder, BIN, 0, SENTENCE), "/fx/ding.mp3": f.read()}
        cls.set_up_lesson(BIN, FIXTURE_TOOL, "pemu10-proxy-", SENTENCE, files)
        cls.proxy = CountingProxy()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        super(ProxyEndToEnd, cls).tearDownClass()

    def test_no_request_meant_for_this_machine_reaches_the_proxy(self):
        port = int(urllib.parse.urlsplit(self.lesson.origin).port)
        refused = ["127.1:%d" % port, "2130706433:%d" % port, "127.0.0.1:0%d" % port]
        direct = ["[::ffff:0.0.0.0]:%d" % port, "%s:%d" % (FULL_WIDTH_LOCALHOST, port)]
        other = "lessons.test:%d" % port
        spellings = refused + direct + [other]
        redirector = Redirector(["http://" + s for s in spellings])
        self.addCleanup(redirector.http.server_close)
        self.addCleanup(redirector.http.shutdown)

        def deep_link_settings(cache):
            write_settings(os.path.join(self.folder, "proxy", "settings.json"), {
                "lessonServer": self.lesson.origin,
                "deepLinkAddress": "http://127.1:%d/deeplink" % port,
                "deepLinkKey": "e2e-key",
            })
        self.start("proxy", prepare_cache=deep_link_settings, http_proxy=self.proxy.url,
                   https_proxy=self.proxy.url, LANG="C.UTF-8")
        self.assertEqual(self.proxy.taken(), 0, self.program_output())  # the deep-link session included

        for n, spelling in enumerate(spellings):
            for redirected in (False, True):
                prefix = redirector.to(n) if redirected else "http://" + spelling
                case = "%s%s" % (spelling, " as a redirect's target" if redirected else "")
                preload = self.send("<FlashGame Action='PRELOAD'><List UrlPrefix='%s/lesson/'>"
                                    "<S Index='0' ZWVUrl='s0.vda'/></List></FlashGame>" % prefix)
                effect = self.send(command("PLAY_SOUND", File="fx/%d%s.mp3" % (n, "r" if redirected else ""),
                                           Url=prefix + "/fx/ding.mp3"))
                proxied = self.proxy.taken()
                if spelling == other:
                    self.assertGreaterEqual(proxied, 2, case)
                    self.assertEqual((preload, effect), (PRELOAD_FAILED, PLAY_FAILED), case)
                    continue
                self.assertEqual(proxied, 0, case + "\n" + self.program_output())
                if spelling in refused:
                    self.assertEqual((preload, effect), (PRELOAD_FAILED, PLAY_FAILED), case)
                else:
                    self.assertEqual((preload, effect), (READY, PLAYED), case + "\n" + self.program_output())


if __name__ == "__main__":
    unittest.main()
