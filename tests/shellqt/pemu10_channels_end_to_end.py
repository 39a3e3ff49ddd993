#!/usr/bin/env python3
"""The program Pemu10's local servers under the clients a local tool can be:
many slow ones, pipelining and half-closing ones, more than the servers keep
open at once, replies carrying file names that are not XML text, symbolic
links in the developer folder and a command of 1 MiB; and signals that come
while the program shuts down. Runs under an X server (xvfb-run); requests go
as a local tool sends them (no Origin, no Sec-Fetch-Site), on loopback only.

    pemu10_channels_end_to_end.py <folder of Pemu10> [unittest arguments]
"""

import json
import os
import selectors
import signal
import statistics
import threading
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from pemu10_support import (BlankLessonServer, TricklingServer, exit_status, log_text, make_folders, program_env,
                            start_program, stop_program, write_settings)

BIN = os.path.abspath(sys.argv.pop(1))
WAIT = 20.0  # longest wait for anything the program does


def connect(port, secure, timeout=5.0):
    """A connection to the program's server on 127.0.0.1."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if not secure:
        return raw
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the program's own self-signed certificate
    return context.wrap_socket(raw, server_hostname="localhost")


def get_request(port, cmd, connection="close"):
    return ("GET /?cb&%s&_=1 HTTP/1.1\r\nHost: localhost:%d\r\nConnection: %s\r\n\r\n"
            % (urllib.parse.quote(cmd, safe=""), port, connection)).encode()


def split_responses(data):
    """The whole responses at the start of data, as (status, body) pairs."""
    responses = []
    while b"\r\n\r\n" in data:
        head, rest = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if len(rest) < length:
            break
        responses.append((int(head.split(b" ")[1]), rest[:length].decode("utf-8")))
        data = rest[length:]
    return responses


def read_responses(sock, count, timeout=10.0):
    """Reads until count responses are in, the server closes, or timeout."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(split_responses(data)) < count and time.monotonic() < deadline:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return split_responses(data)


def reply_of(body):
    """The handler's reply inside a JSONP answer."""
    assert body.startswith("cb(") and body.endswith(")"), body
    return json.loads(body[3:-1])["value"]


def command(action, **attributes):
    parts = "".join(" %s='%s'" % (k, v) for k, v in attributes.items())
    return "<FlashGame Action='%s'%s />" % (action, parts)


def resident_kib(pid):
    """The process's resident memory in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def burst(port, count, timeout=20.0):
    """Opens count connections at once, sends IS_ALIVE on each, and reads
    each until the server closes it: the status of each answer, or the way
    it ended without one ("closed" or "reset")."""
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]
    outcomes = {}
    received = {}
    try:
        for sock in sockets:
            sock.sendall(get_request(port, command("IS_ALIVE")))
            sock.setblocking(False)
        with selectors.DefaultSelector() as selector:
            for sock in sockets:
                selector.register(sock, selectors.EVENT_READ)
                received[sock] = b""
            deadline = time.monotonic() + timeout
            while len(outcomes) < count and time.monotonic() < deadline:
                for key, _ in selector.select(timeout=0.5):
                    sock = key.fileobj
                    try:
                        chunk = sock.recv(65536)
                    except BlockingIOError:
                        continue
                    except ConnectionResetError:
                        chunk = None
                    if chunk:
                        received[sock] += chunk
                        continue
                    selector.unregister(sock)
                    data = received[sock]
                    if data.startswith(b"HTTP/1.1 "):
                        outcomes[sock] = int(data[9:12])
                    else:
                        outcomes[sock] = "reset" if chunk is None else "closed"
        return [outcomes.get(sock, "unanswered") for sock in sockets]
    finally:
        for sock in sockets:
            sock.close()


class Channels(unittest.TestCase):
    """One running program for all cases."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pemu10-channels-")
        cls.home = os.path.join(cls.folder, "home")
        runtime = os.path.join(cls.folder, "run")
        cls.developer = os.path.join(cls.folder, "dev")
        make_folders(cls.home, runtime, cls.developer)
        cls.lesson = BlankLessonServer()
        settings = os.path.join(cls.folder, "Pemu10.settings.json")
        write_settings(settings, {"lessonServer": cls.lesson.origin, "developerFolder": cls.developer})
        env = program_env(cls.home, runtime, settings, os.path.join(cls.folder, "messages.jsonl"))
        cls.output = tempfile.TemporaryFile()
        cls.program = start_program([os.path.join(BIN, "Pemu10")], env, cls.output)
        if not cls.lesson.loaded.wait(WAIT):
            cls.stop()
            raise AssertionError("the lesson page never loaded")
        query = cls.lesson.loads[0]
        cls.ports = {"http": int(query["HPort"][0]), "https": int(query["HSPort"][0])}
        # Commands wait until start-up opens the channels.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if cls.exchange(cls.ports["http"], False, get_request(cls.ports["http"], command("IS_ALIVE"))):
                break
            time.sleep(0.2)

    @classmethod
    def stop(cls):
        stop_program(cls.program)
        cls.output.close()

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @staticmethod
    def exchange(port, secure, request, count=1, timeout=10.0):
        try:
            with connect(port, secure, timeout) as sock:
                sock.sendall(request)
                return read_responses(sock, count, timeout)
        except OSError:
            return []

    def is_alive(self, name):
        port = self.ports[name]
        responses = self.exchange(port, name == "https", get_request(port, command("IS_ALIVE")), timeout=5.0)
        self.assertEqual(len(responses), 1, name)
        self.assertEqual(responses[0][0], 200, name)
        self.assertIn("APReturn='IS_ALIVE' Port='%d'" % port, reply_of(responses[0][1]))

    def log_lines(self):
        with open(os.path.join(self.home, ".cache/Pemu10/Kivo10Log.txt"), "rb") as f:
            return f.read().split(b"\n")

    def test_slow_clients_do_not_starve_the_servers(self):
        for name, port in self.ports.items():
            slow = []
            for _ in range(200):
                sock = connect(port, name == "https")
                sock.sendall(("GET /?cb&x&_=1 HTTP/1.1\r\nHost: localhost:%d\r\n" % port).encode())
                slow.append(sock)
            try:
                for round_ in range(3):  # a header line every 3 s
                    started = time.monotonic()
                    self.is_alive(name)  # within the client's 5 s
                    print("%s, 200 slow connections, round %d: IS_ALIVE answered in %.3f s"
                          % (name, round_, time.monotonic() - started), flush=True)
                    if round_ < 2:
                        time.sleep(3)
                        for sock in slow:
                            try:
                                sock.sendall(b"X-Slow: 1\r\n")
                            except OSError:
                                pass
            finally:
                for sock in slow:
                    sock.close()

    def test_connections_beyond_the_limit_get_an_answer(self):
        port = self.ports["http"]
        before = resident_kib(self.program.pid)
        for count in (300, 600):
            outcomes = burst(port, count)
            tally = {outcome: outcomes.count(outcome) for outcome in set(outcomes)}
            print("%d connections at once, each sending IS_ALIVE: %s" % (count, tally), flush=True)
            self.assertEqual([outcome for outcome in outcomes if outcome not in (200, 503)], [], count)
        time.sleep(3)  # refused connections linger at most 2 s
        after = resident_kib(self.program.pid)
        print("resident memory %d KiB before, %d KiB after" % (before, after), flush=True)
        self.assertLessEqual(after, before * 1.1)
        self.is_alive("http")

    def test_a_thousand_slow_https_holders_are_shed_and_probes_answered(self):
        port = self.ports["https"]
        line = ("GET /?cb&x&_=1 HTTP/1.1\r\nHost: localhost:%d\r\n" % port).encode()
        holders = []
        try:
            for _ in range(1000):
                try:
                    sock = connect(port, True, timeout=10)
                    sock.sendall(line)
                    holders.append(sock)
                except OSError:
                    pass  # shed before its handshake ended
            waits = []
            for round_ in range(3):  # a header line every 3 s
                for _ in range(10):
                    started = time.monotonic()
                    self.is_alive("https")
                    waits.append(time.monotonic() - started)
                time.sleep(3)
                for sock in holders:
                    try:
                        sock.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
            shed = 0
            for sock in holders:
                sock.settimeout(0.01)
                try:
                    shed += sock.recv(64).startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
                except (OSError, ssl.SSLError):
                    pass
            print("1,000 slow HTTPS holders (%d connected, %d told 503): %d IS_ALIVE probes, median %.1f ms, "
                  "slowest %.1f ms" % (len(holders), shed, len(waits), statistics.median(waits) * 1000,
                                       max(waits) * 1000), flush=True)
        finally:
            for sock in holders:
                sock.close()

    def test_pipelined_requests_are_answered_in_order(self):
        port = self.ports["http"]
        commands = [command("LOG", Verbose=str(i)) for i in range(19)] + [command("IS_ALIVE")]
        requests = b"".join(get_request(port, cmd, "keep-alive") for cmd in commands)
        responses = self.exchange(port, False, requests, count=20)
        self.assertEqual(len(responses), 20)
        self.assertEqual([status for status, _ in responses], [200] * 20)
        replies = [reply_of(body) for _, body in responses]
        self.assertEqual(replies[:19], ["<FlashGame APReturn= 'LOG_OK' />"] * 19)
        self.assertIn("APReturn='IS_ALIVE'", replies[19])

    def test_a_greedy_pipelining_connection_holds_up_no_one(self):
        # Requests the loop itself refuses (a reply-function name that is not
        # plain), the costliest kind: nothing waits for the command thread.
        port = self.ports["http"]
        request = ("GET /?a-b&x&_=1 HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % port).encode()
        batch = request * ((1 << 20) // len(request))
        for reading in ("fast", "slowly", "not at all"):
            greedy = socket.create_connection(("127.0.0.1", port), timeout=5.0)
            greedy.settimeout(None)  # whole batches go; the shut-down below ends a blocked send or read
            stop = threading.Event()
            sent = [0]

            def send():
                while not stop.is_set() and sent[0] < (20 << 20):
                    try:
                        greedy.sendall(batch)
                    except OSError:
                        return
                    sent[0] += len(batch)

            def read():
                while not stop.is_set():
                    try:
                        if not greedy.recv(4096 if reading == "slowly" else 65536):
                            return
                    except OSError:
                        return
                    if reading == "slowly":
                        time.sleep(0.01)

            workers = [threading.Thread(target=send)]
            if reading != "not at all":
                workers.append(threading.Thread(target=read))
            for worker in workers:
                worker.start()
            try:
                deadline = time.monotonic() + WAIT
                while sent[0] < (1 << 20) and time.monotonic() < deadline:
                    time.sleep(0.01)
                waits = []
                for _ in range(5):
                    started = time.monotonic()
                    responses = self.exchange(port, False, get_request(port, command("IS_ALIVE")), timeout=2.0)
                    waits.append(time.monotonic() - started)
                    self.assertEqual([status for status, _ in responses], [200], reading)
                    time.sleep(0.05)
                print("a connection pipelining small requests, reading its answers %s (%d MB sent): IS_ALIVE "
                      "in %.1f ms median, %.1f ms at most" % (reading, sent[0] >> 20, statistics.median(waits) * 1000,
                                                            max(waits) * 1000), flush=True)
            finally:
                stop.set()
                greedy.shutdown(socket.SHUT_RDWR)
                for worker in workers:
                    worker.join()
                greedy.close()

    def test_a_half_closed_client_gets_its_answer(self):
        port = self.ports["http"]
        with connect(port, False) as sock:
            sock.sendall(get_request(port, command("IS_ALIVE"), "keep-alive"))
            sock.shutdown(socket.SHUT_WR)
            responses = read_responses(sock, 1)
        self.assertEqual([status for status, _ in responses], [200])
        self.assertIn("APReturn='IS_ALIVE'", reply_of(responses[0][1]))

    def test_pipelined_requests_before_a_half_close_over_tls_are_answered_in_order(self):
        # Python's SSLSocket.shutdown drops TLS before the half-close, so the
        # client runs TLS over memory buffers: it can send the close alert,
        # half-close the socket and still read the answers.
        port = self.ports["https"]
        for alert in (False, True):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:

                def pump(step):
                    while True:
                        try:
                            return step()
                        except ssl.SSLWantReadError:
                            pending = outgoing.read()
                            if pending:
                                sock.sendall(pending)
                            data = sock.recv(65536)
                            if not data:
                                incoming.write_eof()
                            incoming.write(data)

                pump(tls.do_handshake)
                for _ in range(20):
                    tls.write(get_request(port, command("IS_ALIVE"), "keep-alive"))
                if alert:
                    try:
                        tls.unwrap()
                    except ssl.SSLWantReadError:
                        pass  # the alert is written; the server's is not awaited
                sock.sendall(outgoing.read())
                sock.shutdown(socket.SHUT_WR)
                data = b""
                while len(split_responses(data)) < 20:
                    try:
                        chunk = pump(lambda: tls.read(65536))
                    except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                        break
                    if not chunk:
                        break
                    data += chunk
            responses = split_responses(data)
            self.assertEqual([status for status, _ in responses], [200] * 20, "close alert %s" % alert)
            for _, body in responses:
                self.assertIn("APReturn='IS_ALIVE'", reply_of(body))

    def test_another_method_is_not_implemented(self):
        port = self.ports["http"]
        for method in ("FOO", "PROPFIND"):
            with connect(port, False) as sock:
                sock.sendall(("%s / HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (method, port)).encode())
                sock.settimeout(5)
                head = sock.recv(4096).split(b"\r\n")[0]
            self.assertEqual(head, b"HTTP/1.1 503 Not Implemented", method)

    def test_get_file_list_over_names_that_are_not_xml_text_is_well_formed(self):
        base = os.path.join(self.developer, "set")
        os.makedirs(os.path.join(base, "Tutor"))
        os.makedirs(os.path.join(base, "0"))
        for name in (b"a\x01b.mp3", b"\xff.mp3", b"plain.mp3"):
            with open(os.path.join(base.encode(), b"0", name), "wb") as f:
                f.write(b"x")
        port = self.ports["http"]
        responses = self.exchange(port, False, get_request(port, command("GetFileList", BasePath="set")))
        self.assertEqual(len(responses), 1)
        reply = reply_of(responses[0][1])
        self.assertEqual(reply.count("<file>"), 3, reply)
        self.assertIn("<file>a\ufffdb.mp3</file>", reply)
        self.assertIn("<file>\ufffd.mp3</file>", reply)
        path = os.path.join(self.folder, "file-list.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(reply)
        checked = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_write_file_through_a_link_writes_nothing_outside(self):
        outside = os.path.join(self.folder, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(self.developer, "u1"))
        port = self.ports["http"]
        write = command("WriteFile", StudentFilePath="C:/audio/u1/s2/rec.mp3", PhonemePosition="1 2")
        responses = self.exchange(port, False, get_request(port, write))
        self.assertEqual(len(responses), 1)
        self.assertEqual(reply_of(responses[0][1]),
                         "<FlashGame APReturn='WriteFile_OK' FilePath='%s/u1/s2/rec.txt'> " % self.developer)
        self.assertEqual(os.listdir(outside), [])

    def test_a_command_of_1_mib_is_logged_in_part_with_its_length(self):
        port = self.ports["http"]
        start = "<FlashGame Action='IS_ALIVE' Pad='"
        body = (start + "x" * (1048576 - len(start) - 3) + "'/>").encode()
        request = (("POST / HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: text/plain\r\n"
                    "Content-Length: %d\r\nConnection: close\r\n\r\n") % (port, len(body))).encode() + body
        responses = self.exchange(port, False, request)
        self.assertEqual([status for status, _ in responses], [200])
        lines = [line for line in self.log_lines() if b"Web to App: " + start.encode() in line]
        self.assertEqual(len(lines), 1)
        print("the 1 MiB command's log line has %d bytes" % len(lines[0]), flush=True)
        self.assertLessEqual(len(lines[0]), 4200)
        self.assertIn(b"(%d bytes)" % len(body), lines[0])


class SignalsDuringShutDown(unittest.TestCase):
    """Signals after the first, while the program shuts down with a PRELOAD
    whose download trickles: the shut-down goes on, nothing is left behind."""

    CASES = (
        ("two SIGTERMs 0.2 s apart", (signal.SIGTERM, signal.SIGTERM), 0.2, False),
        ("SIGTERM every 20 ms", (signal.SIGTERM,), 0.02, True),
        ("SIGTERM then SIGINT", (signal.SIGTERM, signal.SIGINT), 0.2, False),
    )

    def test_later_signals_neither_kill_nor_hold_up_the_shut_down(self):
        for name, signals, gap, repeat in self.CASES:
            with self.subTest(name):
                self.run_case(name, signals, gap, repeat)

    def run_case(self, name, signals, gap, repeat):
        folder = tempfile.mkdtemp(prefix="pemu10-signals-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        home, runtime = os.path.join(folder, "home"), os.path.join(folder, "run")
        make_folders(home, runtime)
        lesson = BlankLessonServer()
        self.addCleanup(lesson.http.shutdown)
        sentences = TricklingServer()
        self.addCleanup(sentences.close)
        settings = os.path.join(folder, "Pemu10.settings.json")
        write_settings(settings, {"lessonServer": lesson.origin})
        output = tempfile.TemporaryFile()
        self.addCleanup(output.close)
        program = start_program([os.path.join(BIN, "Pemu10")],
                                program_env(home, runtime, settings, os.path.join(folder, "messages.jsonl")),
                                output)
        self.addCleanup(stop_program, program)
        self.assertTrue(lesson.loaded.wait(WAIT), log_text(output, 4000))
        port = int(lesson.loads[0]["HPort"][0])
        deadline = time.monotonic() + WAIT
        while not Channels.exchange(port, False, get_request(port, command("IS_ALIVE")), timeout=2):
            self.assertLess(time.monotonic(), deadline, log_text(output, 4000))
            time.sleep(0.2)

        preload = ("<FlashGame Action='PRELOAD'><List UrlPrefix='%s'><S Index='0' ZWVUrl='s0.vda'/></List>"
                   "</FlashGame>" % sentences.url)
        threading.Thread(target=Channels.exchange, args=(port, False, get_request(port, preload)),
                         kwargs={"timeout": 30}, daemon=True).start()
        self.assertTrue(sentences.first_byte.wait(WAIT), log_text(output, 4000))

        started = time.monotonic()
        for number in signals:
            program.send_signal(number)
            time.sleep(gap)
        while repeat and program.poll() is None and time.monotonic() - started < 10:
            try:
                program.send_signal(signals[-1])
            except ProcessLookupError:
                break
            time.sleep(gap)
        status = exit_status(program, max(10 - (time.monotonic() - started), 0.1))
        ended = time.monotonic() - started
        print("%s during a trickling PRELOAD: status %s after %.2f s" % (name, status, ended), flush=True)
        self.assertEqual(status, 0, log_text(output, 4000))
        self.assertLess(ended, 10)
        cache = os.path.join(home, ".cache", "Pemu10")
        left = [f for f in os.listdir(cache) if f.endswith(".part") or "s0.vda" in f] if os.path.isdir(cache) else []
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
