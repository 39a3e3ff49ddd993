#!/usr/bin/env python3
"""Pop-ups a page writes by script, tried in the real Pemu10 under an X server
(run by xvfb-run).

The lesson page is served over https by a server on loopback whose certificate
a test authority signs (trusted through the NSS database in the program's
HOME); *.test names reach that server, so https://lessons.test:<port> is the
lesson page and https://evil.test:<port> another site. A pop-up that the lesson
page or another site's frame opens empty and writes into must leave the
program running, show what was written (a screenshot of the screen is the
witness: each written page has a colour of its own) and close on w.close();
what its scripts send over the scheme is judged by who wrote it (the command
log, Kivo10Log.txt, is the witness).

    pemu10_popups.py <folder of Pemu10> [unittest arguments]
"""

import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse

from pemu10_support import POLL_SCRIPT, HttpsLessonProgram, QuietHandler, Reports, poll_until, serve_loopback

BIN = os.path.abspath(sys.argv.pop(1))
WAIT = 20.0    # longest wait for anything the program or page does
SETTLE = 3.0   # how long a crash or a refused command is given to show up anyway
SHOWN = 0.25   # share of the screen a shown pop-up's colour covers at least

# Every page runs what its server hands it and posts back what it learns.
PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><p>a page</p><script>
var WHO = %(who)s;
function post(text) { return fetch('/report?who=' + WHO, {method: 'POST', body: text}); }
function KivoProtocolRtn(reply) { post('reply:' + reply); }
function cmd(tag) { return encodeURIComponent("<FlashGame Action='IS_ALIVE' Tag='" + tag + "' />"); }
function frame(src) { var f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }
// A written page of one colour that fills the pop-up, with `script` in it.
function notes(colour, text, script) {
  return '<html><body style="margin:0;background:' + colour + '"><p style="font:48px sans-serif">' + text +
         '</p>' + (script ? '<scr' + 'ipt>' + script + '</scr' + 'ipt>' : '') + '</body></html>';
}
var popups = {};
%(poll)s</script></body></html>"""

# A page that sends a scheme command once loaded, then closes its window.
AFTER_LOAD = """<!DOCTYPE html><html><body><script>
addEventListener('load', function () {
  setTimeout(function () {
    location.href = 'quillonap:' + encodeURIComponent("<FlashGame Action='IS_ALIVE' Tag='%s' />");
    setTimeout(function () { window.close(); }, 300);
  }, 0);
});
</script></body></html>"""


class Sites(Reports):
    """The https server of lessons.test and evil.test: pages, the scripts to
    run and the reports (who, text)."""

    def __init__(self, crt, key):
        Reports.__init__(self)
        sites = self

        class Handler(QuietHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                who = query.get("who", [""])[0]
                if url.path == "/VardaWeb/default_modern.aspx":
                    self.reply(200, (PAGE % {"poll": POLL_SCRIPT, "who": json.dumps("main")}).encode())
                elif url.path == "/page":
                    self.reply(200, (PAGE % {"poll": POLL_SCRIPT, "who": json.dumps(who)}).encode())
                elif url.path == "/after-load":
                    self.reply(200, (AFTER_LOAD % query["tag"][0]).encode())
                elif url.path == "/next":
                    self.reply(200, sites.next_script(who).encode(), "text/plain")
                else:
                    self.reply(404)

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                who = urllib.parse.parse_qs(url.query).get("who", [""])[0]
                sites.add_report((who, body.decode("utf-8", "replace")))
                self.reply(204)

        self.server = serve_loopback(Handler, crt, key)
        self.port = self.server.server_address[1]
        self.lesson = "https://lessons.test:%d" % self.port
        self.evil = "https://evil.test:%d" % self.port

    def report(self, who, prefix, since=0, timeout=WAIT):
        """The text of the first report of `who` after `since` beginning with prefix."""
        found = self.first_report(lambda report: report[0] == who and report[1].startswith(prefix), since, timeout)
        return None if found is None else found[1]


class Popups(HttpsLessonProgram, unittest.TestCase):
    """One running program; the cases share its lesson page."""

    @classmethod
    def setUpClass(cls):
        cls.start_https_lesson(BIN, "pemu10-popups-", Sites)
        cls.shots = os.environ.get("PEMU_E2E_SHOT_DIR", cls.folder)

    def screen_share(self, colour, name):
        """The share of the screen's pixels of `colour`, from a screenshot kept as name.png."""
        shot = os.path.join(self.shots, "pemu10-popups-%s.png" % name)
        subprocess.run(["import", "-window", "root", shot], check=True, env=self.env)
        share = subprocess.run(["convert", shot, "-fill", "black", "+opaque", colour, "-fill", "white",
                                "-opaque", colour, "-format", "%[fx:mean]", "info:"],
                               check=True, capture_output=True, text=True, env=self.env).stdout
        return float(share)

    def assert_alive_and_answering(self, tag):
        """The program still runs and the lesson page's scheme command is answered."""
        self.assertIsNone(self.program.poll(), "the program ended (%s):\n%s"
                          % (self.program.poll(), self.program_output()))
        since = self.sites.mark()
        self.sites.run("main", "location.href = 'quillonap:' + cmd(%s);" % json.dumps(tag))
        reply = self.sites.report("main", "reply:", since)
        self.assertIsNotNone(reply, self.program_output())
        self.assertIn("APReturn='IS_ALIVE' Port='0'", reply)

    def test_1_a_written_pop_up_shows_what_was_written_and_closes(self):
        frame_url = self.sites.evil + "/page?who=evilFrame"
        since = self.sites.mark()
        self.sites.run("main", "frame(%s);" % json.dumps(frame_url))
        self.assertIsNotNone(self.sites.report("evilFrame", "", since), self.program_output())
        # Another site's pop-up script sends a command once shown; it says so first.
        evil_script = ("opener.post('sending'); setTimeout(function () { location.href = 'quillonap:' + "
                       "opener.cmd('evilPopupScheme'); }, 300);")
        cases = [
            # (name, the page that writes, its script, the colour, the writer's own script line)
            ("lessonWrite", "main", "#c03060", "w.document.write(notes('#c03060', 'printable notes'));"
                                               " w.document.close();"),
            ("lessonInnerHtml", "main", "#3060c0", "w.document.body.innerHTML = '<div style=\"position:fixed;"
                                                   "inset:0;background:#3060c0\">printable notes</div>';"),
            ("lessonWriteAndPrint", "main", "#c0a030", "w.document.write(notes('#c0a030', 'printed notes'));"
                                                       " w.document.close(); w.print();"),
            ("evilWrite", "evilFrame", "#30c060", "w.document.write(notes('#30c060', 'advert notes', %s));"
                                                  " w.document.close();" % json.dumps(evil_script)),
        ]
        for name, writer, colour, write in cases:
            with self.subTest(name):
                since = self.sites.mark()
                self.sites.run(writer, "var w = window.open('', %s); popups[%s] = w; %s post('written');"
                               % (json.dumps(name), json.dumps(name), write))
                self.assertIsNotNone(self.sites.report(writer, "written", since), self.program_output())
                time.sleep(SETTLE)
                self.assert_alive_and_answering(name + "After")
                self.assertTrue(poll_until(lambda: self.screen_share(colour, name) >= SHOWN),
                                "%s not shown: %.3f" % (name, self.screen_share(colour, name)))
                self.sites.run(writer, "popups[%s].close(); post('closed');" % json.dumps(name))
                self.assertIsNotNone(self.sites.report(writer, "closed", since))
                self.assertTrue(poll_until(lambda: self.screen_share(colour, name + "-closed") == 0.0),
                                "%s still shown" % name)
        # What another site wrote sends nothing in the lesson page's name.
        self.assertIsNotNone(self.sites.report("evilFrame", "sending"))
        time.sleep(SETTLE)
        self.assertNotIn("evilPopupScheme", self.commands_run())
        self.assertTrue({"lessonWriteAfter", "evilWriteAfter"} <= self.commands_run(), self.commands_run())

    def test_2_the_lesson_pages_own_pop_up_roads_work_as_before(self):
        since = self.sites.mark()
        # A same-origin pop-up at a URL sends its command once loaded.
        self.sites.run("main", "window.open('/after-load?tag=popupAfterLoad', 'afterLoad');")
        self.assertTrue(poll_until(lambda: "popupAfterLoad" in self.commands_run()),
                        "%s\n%s" % (self.commands_run(), self.program_output()))
        # A pop-up to another site loads its page.
        self.sites.run("main", "popups.evil = window.open(%s, 'evilPopup');"
                       % json.dumps(self.sites.evil + "/page?who=evilPopup"))
        self.assertIsNotNone(self.sites.report("evilPopup", "", since), self.program_output())
        self.sites.run("main", "popups.evil.close();")
        # Its own blob: pop-up runs and tells its opener.
        blob = ("<body style=\"margin:0;background:#a040c0\"><p>blob notes</p><script>"
                "opener.post('blob:' + location.href);</script></body>")
        self.sites.run("main", "popups.blob = window.open(URL.createObjectURL(new Blob([%s], {type: 'text/html'})),"
                               " 'blobPopup');" % json.dumps(blob))
        self.assertIsNotNone(self.sites.report("main", "blob:blob:" + self.sites.lesson, since), self.program_output())
        self.assertTrue(poll_until(lambda: self.screen_share("#a040c0", "blob") >= SHOWN))
        self.sites.run("main", "popups.blob.close();")
        # window.print() of the lesson page itself.
        self.sites.run("main", "window.print(); post('printed');")
        self.assertIsNotNone(self.sites.report("main", "printed", since))
        time.sleep(1.0)
        self.assert_alive_and_answering("afterRoads")


if __name__ == "__main__":
    unittest.main(verbosity=2)
