#!/usr/bin/env python3
"""A take in the real Pemu10 (under an X server, run by xvfb-run) while a
pop-up of another site, which the lesson page opened, sends the lesson
window to about:blank in bursts and then to its own page: the take ends in
order and is graded, userpref.json stays whole, the program answers every
command meanwhile, and the lesson window ends on the lesson page. The
microphone is ALSA's file device, as in silent_take_end_to_end.py.

    take_under_burst_end_to_end.py <folder of Pemu10 and zwvtool> <pemu10_lesson_fixture>
                                   <asound.conf> [unittest arguments]
"""

import json
import os
import time
import unittest
import urllib.parse

import silent_take_end_to_end as silent
from pemu10_support import BlankLessonServer, QuietHandler, command, sentence_file, serve_loopback

# The lesson page opens the other site's pop-up on its first load only, and
# tells its server of each load.
LESSON_PAGE = """<!DOCTYPE html><html><body>lesson<script>
if (!sessionStorage.getItem('opened')) {
  sessionStorage.setItem('opened', '1');
  window.open(%s, 'burst');
}
</script></body></html>"""

# Rounds of 40 about:blank navigations 10 ms apart, 300 ms between rounds,
# for `seconds`; then the pop-up's own page.
BURST_PAGE = """<!DOCTYPE html><html><body><script>
var end = Date.now() + %d * 1000;
function round() {
  var n = 0;
  (function one() {
    opener.location = 'about:blank';
    if (++n < 40) return setTimeout(one, 10);
    if (Date.now() < end) return setTimeout(round, 300);
    opener.location = location.origin + '/taken';
    fetch('/done');
  })();
}
round();
</script></body></html>"""
BURST_SECONDS = 15


class BurstServers(BlankLessonServer):
    """The lesson server at 127.0.0.1, whose page opens the pop-up, and the
    other site at localhost, each on a port of its own."""

    def __init__(self, files):
        self.other_paths = []
        servers = self

        class Other(QuietHandler):
            def do_GET(self):
                servers.other_paths.append(urllib.parse.urlsplit(self.path).path)
                if self.path == "/burst":
                    self.reply(200, (BURST_PAGE % BURST_SECONDS).encode())
                else:
                    self.reply(200, b"<p>the other site</p>")

        self.other = serve_loopback(Other)
        other_origin = "http://localhost:%d" % self.other.server_address[1]
        super().__init__(files, (LESSON_PAGE % json.dumps(other_origin + "/burst")).encode())


class TakeUnderBurst(silent.SilentTakes):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lesson.http.shutdown()
        cls.lesson = BurstServers({"/lesson/s0.vda": sentence_file(cls.folder, silent.BIN, 0, silent.SENTENCE)})

    @classmethod
    def tearDownClass(cls):
        cls.lesson.other.shutdown()
        super().tearDownClass()

    def test_a_take_while_another_site_sends_the_window_to_about_blank(self):
        cache = self.start_with_microphone("burst")
        self.exercise()
        deadline = time.monotonic() + silent.WAIT
        while "/burst" not in self.lesson.other_paths:
            self.assertLess(time.monotonic(), deadline, self.program_output())
            time.sleep(0.1)
        loads = len(self.lesson.loads)
        score = self.take_of(self.speech, self.speech[:22050])
        self.assert_graded(score, cache)
        # The program answered throughout; the burst has ended.
        while "/done" not in self.lesson.other_paths:
            self.assertLess(time.monotonic(), deadline + BURST_SECONDS, self.program_output())
            self.assertIn("APReturn='IS_ALIVE'", self.send(command("IS_ALIVE"), timeout=5) or "")
            time.sleep(0.2)
        time.sleep(3.0)
        self.assertGreater(len(self.lesson.loads), loads, "the bursts never reached the window")
        self.assertNotIn("/taken", self.lesson.other_paths, self.program_output())
        with open(os.path.join(cache, "userpref.json"), encoding="utf-8") as f:
            levels = json.load(f)
        self.assertIn("AutoRecSignalLevel", levels)
        self.assertIsNotNone(self.send(command("IS_ALIVE")))
        self.assertIsNone(self.program.poll())


def load_tests(loader, tests, pattern):
    """This class's own case, not those of the class it builds on."""
    return unittest.TestSuite([TakeUnderBurst("test_a_take_while_another_site_sends_the_window_to_about_blank")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
