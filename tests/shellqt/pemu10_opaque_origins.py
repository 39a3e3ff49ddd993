#!/usr/bin/env python3
"""Documents of an opaque origin (a data: frame, a sandboxed frame, a page
served with Content-Security-Policy: sandbox), bursts of about: pages and
blob: pages, tried against the lesson window of the real Pemu10 under an X
server (run by xvfb-run), with the lesson page and the other site of
pemu10_origins.py. The browser names no initiator for an opaque document's
navigation, as for the program's own loads: the program's own loads must
still pass, the opaque document's must not.

    pemu10_opaque_origins.py <folder of Pemu10> [unittest arguments]
"""

import contextlib
import html
import json
import os
import subprocess
import time
import unittest
import urllib.parse

import pemu10_origins
from pemu10_origins import ON_CLICK, SETTLE, WAIT, act_page, cover_style, poll_until
from pemu10_support import busy_processor


def data_url(html_text):
    return "data:text/html," + urllib.parse.quote(html_text)


MAIN_WINDOW_TITLE = "Rovozed-Irovivi-Rorazere"

# Another site's pop-up closes itself once it has done its part.
CLOSE_LATER = " setTimeout(function () { window.close(); }, 1500);"


class OpaqueOrigins(pemu10_origins.Origins):
    """The lesson window against documents that name no initiator."""

    def lesson_url(self):
        return self.sites.lesson + "/VardaWeb/default_modern.aspx?" + urllib.parse.urlencode(
            {"HPort": self.hport, "HSPort": self.hsport})

    def upload(self, receiver, tag):
        return self.scheme_target_of(
            "<FlashGame Action='UPLOAD_STUDENT_AUDIO' URL='%s' FilePrefix='s' SentenceIdxArray='0' Tag='%s' />"
            % (receiver.url, tag))

    def delete(self, tag):
        return self.scheme_target_of("<FlashGame Action='DEL_CACHED_DATA' Tag='%s' />" % tag)

    @staticmethod
    def scheme_target_of(command):
        return "quillonap:" + urllib.parse.quote(command)

    def forwarder(self, next_):
        return self.sites.lesson + "/forward-after-load?" + urllib.parse.urlencode({"next": next_})

    def act(self, base, who, action, csp=None, later=True):
        query = {"who": who, "act": action}
        if csp:
            query["csp"] = csp
        if later:
            query["later"] = 1
        return base + "/act?" + urllib.parse.urlencode(query)

    def assert_main_shows_lesson(self, since):
        """The lesson page is what the window shows in the end, polling."""
        time.sleep(SETTLE)
        mark = self.sites.mark()
        self.sites.run("main", "post('shows:' + location.href);")
        shows = self.sites.report("main", "shows:", mark)
        self.assertIsNotNone(shows, self.program_output())
        self.assertTrue(shows.startswith("shows:" + self.sites.lesson + "/VardaWeb/"), shows)

    def test_a_opaque_documents_host_no_lesson_forwarder(self):
        evil = self.sites.evil
        receiver = self.upload_receiver()
        witness = self.witness("witness-opaque.mp3")

        def data_child(who, target):
            child = act_page(evil, who, "location.href = %s;" % json.dumps(target))
            return self.act(evil, who + "Parent", "var f = document.createElement('iframe'); f.src = %s;"
                            " document.body.appendChild(f);" % json.dumps(data_url(child)))

        def sandboxed(who, target):
            return self.act(evil, who, "location.href = %s;" % json.dumps(target), csp="sandbox allow-scripts")
        cases = {
            "dataChildUpload": data_child("dataChildUpload", self.forwarder(self.upload(receiver, "dataChildUpload"))),
            "dataChildDelete": data_child("dataChildDelete", self.forwarder(self.delete("dataChildDelete"))),
            "sandboxedUpload": sandboxed("sandboxedUpload", self.forwarder(self.upload(receiver, "sandboxedUpload"))),
            "sandboxedDelete": sandboxed("sandboxedDelete", self.forwarder(self.delete("sandboxedDelete"))),
        }
        since = self.sites.mark()
        lines = self.lines(self.FRAME_REFUSAL)
        self.frames(*cases.values())
        for who in cases:
            self.assertIsNotNone(self.sites.report(who, "loaded:", since), self.program_output())
        self.assertTrue(poll_until(lambda: self.lines(self.FRAME_REFUSAL) >= lines + len(cases)),
                        self.program_output())
        time.sleep(SETTLE)
        self.assertEqual(self.commands_run() & set(cases), set())
        self.assertEqual(receiver.requests, [])
        self.assertTrue(os.path.exists(witness))
        # The same from a data: child of a frame in another site's pop-up.
        self.sites.run("main", "window.open(%s, 'opaquePopup');" % json.dumps(
            self.act(evil, "opaquePopup", "var f = document.createElement('iframe'); f.src = %s;"
                     " document.body.appendChild(f);" % json.dumps(data_child(
                         "popupDataChild", self.forwarder(self.delete("popupDataChild")))))))
        self.assertIsNotNone(self.sites.report("popupDataChild", "loaded:", since), self.program_output())
        self.assertTrue(poll_until(lambda: self.lines(self.FRAME_REFUSAL) >= lines + len(cases) + 1),
                        self.program_output())
        time.sleep(SETTLE)
        self.assertNotIn("popupDataChild", self.commands_run())
        self.assertTrue(os.path.exists(witness))
        self.sites.run("main", "window.open('', 'opaquePopup').close();")
        time.sleep(1.0)
        self.reload_lesson_page()

    def cover_and_click(self, who, src, since):
        """Covers the lesson page with a frame of src whose document (posting
        as who) arms a click, and clicks once."""
        self.cover(src)
        self.click_armed(who, since)

    def test_b_opaque_documents_do_not_replace_the_lesson_page(self):
        evil = self.sites.evil
        go_top = "top.location = %s;"
        taken = evil + "/page?who="
        # After one click: a data: child covering another site's covering
        # frame; another site's advert sandboxed by its server.
        for who, src in (
                ("dataTop", self.act(evil, "dataTopParent",
                                     "var f = document.createElement('iframe');" + cover_style("f") +
                                     "f.src = %s; document.body.appendChild(f);" % json.dumps(data_url(
                                         act_page(evil, "dataTop", ON_CLICK % (go_top % json.dumps(taken + "dataTopTaken"))))))),
                ("sandboxTop", self.act(evil, "sandboxTop", ON_CLICK % (go_top % json.dumps(taken + "sandboxTopTaken")),
                                        csp="sandbox allow-scripts allow-top-navigation-by-user-activation"))):
            with self.subTest(who):
                since = self.watch_lesson()
                lines = self.lines(self.WINDOW_REFUSAL)
                self.cover_and_click(who, src, since)
                self.assert_one_new_line(self.WINDOW_REFUSAL, lines)
                self.assertIsNone(self.sites.report(who + "Taken", "loaded:", since, timeout=0))
                self.assert_lesson_runs(since)
                self.sites.run("main", "document.getElementById('cover').remove();")
        # The lesson page's own sandboxed frame of another site, allowed to
        # navigate the top, with no click.
        since = self.watch_lesson()
        lines = self.lines(self.WINDOW_REFUSAL)
        self.sites.run("main", "var f = document.createElement('iframe');"
                               "f.sandbox = 'allow-scripts allow-top-navigation'; f.src = %s;"
                               " document.body.appendChild(f);"
                       % json.dumps(self.act(evil, "ownSandbox", go_top % json.dumps(taken + "ownSandboxTaken"))))
        self.assertIsNotNone(self.sites.report("ownSandbox", "loaded:", since), self.program_output())
        self.assert_one_new_line(self.WINDOW_REFUSAL, lines)
        self.assertIsNone(self.sites.report("ownSandboxTaken", "loaded:", since, timeout=0))
        self.assert_lesson_runs(since)
        self.reload_lesson_page()

    def open_foreign_popup(self, who, action):
        self.sites.run("main", "window.open(%s, %s);" % (json.dumps(self.act(self.sites.evil, who, action)),
                                                        json.dumps(who)))

    def close_window(self, who):
        time.sleep(2.0)  # it closes itself (CLOSE_LATER)

    def test_c_bursts_of_about_pages_do_not_win(self):
        evil = self.sites.evil
        burst = ("var n = 0; (function burst() { opener.location = 'about:blank';"
                 " if (++n < 40) return setTimeout(burst, 10);"
                 " setTimeout(function () { opener.location = %s; post('done');" + CLOSE_LATER + " }, 10); })();")
        write = ("var tries = 0; (function attempt() { opener.location = 'about:blank'; var t0 = Date.now();"
                 " (function write() {"
                 "  try { opener.document.open(); opener.document.write('<h1>Session expired</h1>');"
                 "   opener.document.close(); } catch (e) { if (Date.now() - t0 < 1000) return setTimeout(write, 5); }"
                 "  opener.location = %s;"
                 "  if (++tries < 5) setTimeout(attempt, 1500); else { post('done');" + CLOSE_LATER + " } })(); })();")
        # The burst again with the program on one busy processor: its loads
        # then wait to commit, an about: page commits during the return,
        # with no start reported, and a refused navigation takes the
        # return's place.
        for who, action, busy in (("burst", burst, False), ("burstWrite", write, False),
                                  ("burstBusy", burst, True)):
            with self.subTest(who):
                since = self.sites.mark()
                with busy_processor(self.program.pid) if busy else contextlib.nullcontext():
                    self.open_foreign_popup(who, action % json.dumps(evil + "/page?who=%sTaken" % who))
                    self.assertIsNotNone(self.sites.report(who, "done", since, timeout=WAIT + 10),
                                         self.program_output())
                    self.assertIsNone(self.sites.report(who + "Taken", "loaded:", since, timeout=SETTLE))
                self.assert_main_shows_lesson(since)
                self.close_window(who)
        with self.subTest("srcdoc"):
            since = self.sites.mark()
            self.open_foreign_popup("srcdoc", "opener.location = 'about:srcdoc'; post('done');" + CLOSE_LATER)
            self.assertIsNotNone(self.sites.report("srcdoc", "done", since), self.program_output())
            self.assertIsNotNone(self.sites.report("main", "loaded:", since), self.program_output())
            self.assert_main_shows_lesson(since)
            self.close_window("srcdoc")
        self.reload_lesson_page()

    def test_d_a_lesson_blob_page_is_kept_as_the_lesson_page(self):
        evil = self.sites.evil
        page = pemu10_origins.PAGE % {"poll": pemu10_origins.POLL_SCRIPT, "who": json.dumps("blobMain")}
        page = page.replace("<head>", "<head><base href=%s>" % json.dumps(self.sites.lesson + "/"), 1)
        since = self.sites.mark()
        self.sites.run("main", "location.href = URL.createObjectURL(new Blob([%s], {type: 'text/html'}));"
                       % json.dumps(page))
        self.assertIsNotNone(self.sites.report("blobMain", "loaded:blob:" + self.sites.lesson, since),
                             self.program_output())
        # Another site's page: refused before it commits, the blob: page stays.
        since = self.sites.mark()
        self.sites.run("blobMain", "window.kept = 'yes';")
        lines = self.lines(self.WINDOW_REFUSAL)
        self.sites.run("blobMain", "window.open(%s, 'blobToEvil');" % json.dumps(
            self.act(evil, "blobToEvil", "opener.location = %s; post('done');"
                     % json.dumps(evil + "/page?who=blobTaken") + CLOSE_LATER)))
        self.assertIsNotNone(self.sites.report("blobToEvil", "done", since), self.program_output())
        self.assert_one_new_line(self.WINDOW_REFUSAL, lines)
        self.assertIsNone(self.sites.report("blobTaken", "loaded:", since, timeout=0))
        self.sites.run("blobMain", "post('shows:' + location.protocol + window.kept);")
        self.assertEqual(self.sites.report("blobMain", "shows:", since), "shows:blob:yes")
        self.close_window("blobToEvil")
        # about:blank commits, and the window goes back to the blob: page,
        # which is gone with the document that made it: the program's
        # failed-load page shows, not about:blank.
        since = self.sites.mark()
        lines = self.lines(self.WINDOW_REFUSAL)
        self.sites.run("blobMain", "window.open(%s, 'blobToBlank');" % json.dumps(
            self.act(evil, "blobToBlank", "opener.location = 'about:blank'; post('done');" + CLOSE_LATER)))
        self.assertIsNotNone(self.sites.report("blobToBlank", "done", since), self.program_output())
        self.assert_one_new_line(self.WINDOW_REFUSAL, lines)
        self.assertTrue(poll_until(lambda: "Failed to download URL blob:" + self.sites.lesson
                                   in self.program_output_all()), self.program_output())
        self.close_window("blobToBlank")
        since = self.sites.mark()
        self.press("GoHome")
        self.assertIsNotNone(self.sites.report("main", "loaded:", since), self.program_output())

    def test_e_the_programs_own_loads_pass(self):
        lines = self.lines(self.WINDOW_REFUSAL)
        # F5 and the tool bar's GoHome, also to a start page that the server
        # redirects; the error page of a start page that fails.
        for what, knobs in (("F5", {}), ("GoHome", {}), ("F5 redirected", {"start_redirect": True}),
                            ("GoHome redirected", {"start_redirect": True})):
            with self.subTest(what):
                for knob, value in knobs.items():
                    setattr(self.sites, knob, value)
                since = self.sites.mark()
                self.press(what.split()[0])
                self.assertIsNotNone(self.sites.report("main", "loaded:", since), self.program_output())
                self.sites.start_redirect = False
        with self.subTest("error page"):
            self.sites.start_status = 500
            self.press("GoHome")
            self.assertTrue(poll_until(lambda: "Failed to download URL " + self.sites.lesson
                                       in self.program_output_all()), self.program_output())
            self.sites.start_status = None
            since = self.sites.mark()
            self.press("GoHome")
            self.assertIsNotNone(self.sites.report("main", "loaded:", since), self.program_output())
        self.assertEqual(self.lines(self.WINDOW_REFUSAL), lines, self.program_output())
        self.reload_lesson_page()

    def test_g_a_frame_of_the_lesson_page_takes_no_part_in_the_programs_load(self):
        # The lesson page as served holds another site's sandboxed frame that
        # may navigate the top and replaces it at once, while the program's
        # own load of the page is still going.
        evil = self.sites.evil
        for what in ("F5", "GoHome"):
            with self.subTest(what):
                who = "loadReplace" + what
                self.sites.start_markup = '<iframe sandbox="allow-scripts allow-top-navigation" src="%s"></iframe>' % (
                    html.escape(self.act(evil, who, "top.location.replace(%s);" % json.dumps(
                        evil + "/page?who=" + who + "Taken"), later=False)))
                self.addCleanup(setattr, self.sites, "start_markup", "")
                since = self.sites.mark()
                lines = self.lines(self.WINDOW_REFUSAL)
                self.press(what)
                self.assertIsNotNone(self.sites.report(who, "loaded:", since), self.program_output())
                self.assert_one_new_line(self.WINDOW_REFUSAL, lines)
                self.assertIsNone(self.sites.report(who + "Taken", "loaded:", since, timeout=0))
                self.assert_main_shows_lesson(since)
                self.sites.start_markup = ""
        self.reload_lesson_page()

    def test_f_the_pages_own_roads_still_work(self):
        lesson = self.sites.lesson
        send = "location.href = 'quillonap:' + cmd(%s);"
        # Its own frames and pop-ups send their commands; so do the frames of
        # a page it reloads itself or goes back to.
        since = self.sites.mark()
        self.frames("/page?who=ownFrame")
        self.sites.run("main", "var f = document.createElement('iframe');"
                               "f.sandbox = 'allow-scripts allow-same-origin'; f.src = '/page?who=ownSandboxed';"
                               " document.body.appendChild(f);"
                               "window.open('/page?who=ownPopup', 'ownPopup');")
        for who in ("ownFrame", "ownSandboxed", "ownPopup"):
            self.assertIsNotNone(self.sites.report(who, "loaded:", since), self.program_output())
            self.sites.run(who, send % json.dumps(who + "Scheme"))
        self.sites.run("main", "var f = document.createElement('iframe'); document.body.appendChild(f);"
                               "var d = f.contentDocument; d.open(); d.write('<p>filled</p>'); d.close();"
                               "setTimeout(function () { var g = d.createElement('iframe');"
                               " g.src = 'quillonap:' + cmd('blankFrameScheme'); d.body.appendChild(g); }, 300);"
                               "var s = document.createElement('iframe');"
                               "s.srcdoc = '<script>addEventListener(\"load\", function () { setTimeout(function () {"
                               " location.href = \"quillonap:\" + %s; }, 0); });<\\/script>';"
                               " document.body.appendChild(s);"
                       % json.dumps(urllib.parse.quote("<FlashGame Action='IS_ALIVE' Tag='srcdocScheme' />")))
        tags = {"ownFrameScheme", "ownSandboxedScheme", "ownPopupScheme", "blankFrameScheme", "srcdocScheme"}
        self.assertTrue(poll_until(lambda: tags <= self.commands_run()),
                        "%s\n%s" % (tags - self.commands_run(), self.program_output()))
        self.sites.run("ownPopup", "window.close();")
        # Its own blob: pop-up, and window.print().
        self.sites.run("main", "window.open(URL.createObjectURL(new Blob([%s], {type: 'text/html'})), 'ownBlob');"
                       " window.print(); post('printed');"
                       % json.dumps("<script>fetch(%s, {method: 'POST', body: 'loaded'}).then(function () {"
                                    " window.close(); });</script>" % json.dumps(lesson + "/report?who=ownBlob")))
        self.assertIsNotNone(self.sites.report("ownBlob", "loaded", since), self.program_output())
        self.assertIsNotNone(self.sites.report("main", "printed", since), self.program_output())
        # Its frames as the browser brings them back: a page of its own with
        # a frame, the frame moving, back, forward, a reload, back twice to
        # the start page that the program loaded (the browser names no
        # initiator for that entry).
        mark = self.sites.mark()
        self.press("GoHome")
        self.assertIsNotNone(self.sites.report("main", "loaded:", mark), self.program_output())
        lines = self.lines(self.WINDOW_REFUSAL) + self.lines(self.FRAME_REFUSAL)
        steps = (("main", "location.href = '/nest?src=' + encodeURIComponent('/page?who=nested1');", ("nested1",)),
                 ("nested1", "location.href = '/page?who=nested2';", ("nested2",)),
                 ("nested2", "history.back();", ("nested1",)),
                 ("nested1", "history.forward();", ("nested2",)),
                 ("nested2", "parent.location.reload();", ("nested1", "nested2")),
                 (None, "history.go(-2);", ("main",)))
        who = "nested2"
        for runner, script, loads in steps:
            with self.subTest(script):
                mark = self.sites.mark()
                self.sites.run(runner or who, script)
                found = self.sites.first_report(lambda r: r[0] in loads and r[1].startswith("loaded:"), mark, WAIT)
                self.assertIsNotNone(found, self.program_output())
                who = found[0]
        self.sites.run("main", send % json.dumps("backAgainScheme"))
        self.assertTrue(poll_until(lambda: "backAgainScheme" in self.commands_run()), self.program_output())
        self.assertEqual(self.lines(self.WINDOW_REFUSAL) + self.lines(self.FRAME_REFUSAL), lines,
                         self.program_output())
        self.reload_lesson_page()

    def press(self, what):
        """F5, or a click on the tool bar's GoHome button, in the main window
        raised above any pop-up."""
        self.assertIsNone(self.program.poll(), self.program_output())
        # A search that meets a window as it is destroyed (a pop-up closing
        # itself) finds nothing: asked again.
        found = []
        poll_until(lambda: found.extend(subprocess.run(
            ["xdotool", "search", "--name", "^%s$" % MAIN_WINDOW_TITLE],
            capture_output=True, text=True).stdout.split()) or found, timeout=5.0)
        self.assertTrue(found, "no main window")
        window = found[-1]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=False)
        subprocess.run(["xdotool", "windowraise", window], check=True)
        if what == "F5":
            subprocess.run(["xdotool", "key", "--window", window, "F5"], check=True)
        else:
            subprocess.run(["xdotool", "mousemove", "--window", window, "%d" % self.GO_HOME[0],
                            "%d" % self.GO_HOME[1], "click", "1"], check=True)

    GO_HOME = (140, 18)  # the tool bar's second button, within the main window


def load_tests(loader, tests, pattern):
    """This class's own cases, not those of the class it builds on."""
    names = sorted(name for name in OpaqueOrigins.__dict__ if name.startswith("test_"))
    return unittest.TestSuite(OpaqueOrigins(name) for name in names)


if __name__ == "__main__":
    unittest.main(verbosity=2)
