#!/usr/bin/env python3
"""The real Pemu10, under an X server (run by xvfb-run), started again over
what an earlier run and other programs left: in the developer folder (and its
folders below) and in the cache folder, the start-up sweep removes a killed
writer's temporary file and keeps the learner's own hidden files that merely
end in ".part" and a file of the temporary's form that another process
writes under a POSIX record lock (lockf).

    start_up_sweep_end_to_end.py <folder of Pemu10> [unittest arguments]
"""

import fcntl
import os
import shutil
import sys
import tempfile
import unittest

from pemu10_support import BlankLessonServer, make_folders, program_env, start_program, stop_program, write_settings

BIN = os.path.abspath(sys.argv.pop(1))
WAIT = 60.0
LEARNERS = [".essay.draft1.part", ".thesis.backup.part"]
LOCKED = ".notes.txt.pemu10-Lk3dF1.part"  # another process writes it under lockf
KILLED = ".notes.txt.pemu10-Ab12Cd.part"  # its writer was killed: nobody holds it


class StartUpSweep(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pemu10-sweep-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.lesson = BlankLessonServer()
        self.addCleanup(self.lesson.http.shutdown)

    def test_a_restart_removes_only_what_killed_writers_left(self):
        home, runtime = os.path.join(self.folder, "home"), os.path.join(self.folder, "run")
        make_folders(home, runtime)
        developer = os.path.join(self.folder, "developer")
        folders = [developer, os.path.join(developer, "student", "take"), os.path.join(home, ".cache", "Pemu10")]
        for folder in folders:
            os.makedirs(folder, exist_ok=True)
            for name in LEARNERS + [KILLED]:
                with open(os.path.join(folder, name), "w") as f:
                    f.write("words of " + name)
            fd = os.open(os.path.join(folder, LOCKED), os.O_RDWR | os.O_CREAT, 0o600)
            self.addCleanup(os.close, fd)
            os.write(fd, b"half of another program's file")
            fcntl.lockf(fd, fcntl.LOCK_EX)
        settings = os.path.join(self.folder, "settings.json")
        write_settings(settings, {"lessonServer": self.lesson.origin, "developerFolder": developer})
        output = tempfile.TemporaryFile()
        self.addCleanup(output.close)
        program = start_program([os.path.join(BIN, "Pemu10")],
                                program_env(home, runtime, settings, os.path.join(self.folder, "messages.jsonl")),
                                output)
        self.addCleanup(stop_program, program)
        # The sweep runs before the servers start, so before the page loads.
        self.assertTrue(self.lesson.loaded.wait(WAIT), "the lesson page was not loaded")
        for folder in folders:
            self.assertEqual(sorted(n for n in os.listdir(folder) if n.endswith(".part")),
                             sorted(LEARNERS + [LOCKED]), folder)


if __name__ == "__main__":
    unittest.main(verbosity=2)
