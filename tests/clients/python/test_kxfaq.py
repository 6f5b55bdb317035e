"""Tests of the Python client (clients/python/kxfaq.py).

The requests it builds are compared byte for byte with kx_faq_client --write (KX_FAQ_CLIENT), and
whole exchanges run against the headless station kx_faq_mock on 127.0.0.1 (KX_FAQ_MOCK), which
answers each question by the rules on its command line; failures against tiny servers here.
Tests that need a program that is not given are skipped.
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "clients", "python"))
import kxfaq  # noqa: E402

WAIT = 10.0  # bound of every wait for something that must happen
JPEG = b"\xff\xd8\xff\xd9"
HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "data", "frame_41x29.jpg"), "rb") as _frame:
    FRAME = _frame.read()  # a JPEG of 41 x 29 pixels: its centre is 20,14


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answer_record(id, tag_gbk, text_gbk):
    return struct.pack("<I32s256s", id, tag_gbk, text_gbk)


class MockProcess:
    """kx_faq_mock with the given rules on a free port of 127.0.0.1, stopped with SIGTERM."""

    def __init__(self, program, *rules):
        self.port = free_port()
        listen = "127.0.0.1:%d" % self.port
        self.process = subprocess.Popen([program, "--listen", listen] + list(rules), stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
        self.ready = self._read_line() == ("listening on %s\n" % listen).encode()

    def _read_line(self):
        timer = threading.Timer(WAIT, self.process.kill)  # a station that never gets ready is ended
        timer.start()
        try:
            return self.process.stdout.readline()
        finally:
            timer.cancel()
            timer.join()

    def stop(self):
        self.process.terminate()
        try:
            out, _ = self.process.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        return self.process.returncode, out


class TinyStation(threading.Thread):
    """A one-connection station on 127.0.0.1 that reads one request and then does `reply`."""

    def __init__(self, reply):
        super().__init__()
        self.reply = reply
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(WAIT)
        self.port = self.listener.getsockname()[1]
        self.start()

    def run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(WAIT)
            try:
                data = b""
                while len(data) < 4 or len(data) < 4 + struct.unpack_from("<I", data)[0]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                self.reply(conn, data)
            except OSError:
                pass

    def finish(self):
        self.join(WAIT * 2)
        self.listener.close()


def echo(conn, request, text=b"OK:1", id=None, tag=None, length=292):
    sent_id, sent_tag = struct.unpack_from("<I32s", request, 4)
    record = answer_record(sent_id if id is None else id, sent_tag if tag is None else tag, text)
    conn.sendall(struct.pack("<I", length) + record[:length])


def silent(conn, request):
    while conn.recv(1):  # until the client gives up
        pass


class BuildRequestTest(unittest.TestCase):
    def test_request_is_byte_exact(self):
        request = kxfaq.build_request([b"\xff\xd8\xaa\xff\xd9", JPEG], "double", id=0x01020304, tag="标签", delay=200)
        expected = (struct.pack("<I", 77) + struct.pack("<I", 0x01020304) + "标签".encode("gbk").ljust(32, b"\0")
                    + struct.pack("<III", 3, 29, 0) + b"KXFQ" + struct.pack("<ii", 2, 200)
                    + struct.pack("<I", 5) + b"\xff\xd8\xaa\xff\xd9" + struct.pack("<I", 4) + JPEG)
        self.assertEqual(request, expected)

    @unittest.skipUnless(os.environ.get("KX_FAQ_CLIENT"), "KX_FAQ_CLIENT not given")
    def test_request_equals_the_command_line_clients(self):
        cases = [
            ("coordinate", 0, "", 100, [JPEG]),
            ("option", 7, "demo", 0, [JPEG, b"\xff\xd8\x00\xff\xd9"]),
            ("other", 0xFFFFFFFF, "测试", -5, [b""]),
            ("double", 0x1234, "x" * 31, 2**31 - 1, [JPEG] * 3),
            ("9", 1, "a", 1, [JPEG]),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for type, id, tag, delay, frames in cases:
                with self.subTest(type=type, tag=tag):
                    paths = []
                    for i, frame in enumerate(frames):
                        paths.append(os.path.join(folder, "%d.jpg" % i))
                        with open(paths[-1], "wb") as f:
                            f.write(frame)
                    out = os.path.join(folder, "request.bin")
                    subprocess.run([os.environ["KX_FAQ_CLIENT"], "--type", type, "--id", str(id), "--tag", tag,
                                    "--delay", str(delay), "--write", out] + paths, check=True, timeout=WAIT)
                    with open(out, "rb") as f:
                        self.assertEqual(kxfaq.build_request(kxfaq.read_frames(paths), type, id, tag, delay),
                                         f.read())

    def test_refuses_what_cannot_be_sent(self):
        cases = [
            dict(type="circle"), dict(type=-1), dict(type=2**32), dict(type=True), dict(type=1.0),
            dict(id=-1), dict(id=2**32), dict(tag="x" * 32), dict(tag="坐" * 16), dict(tag="\U0001F600"),
            dict(tag="a\0b"), dict(delay=2**31), dict(frames=[]), dict(frames=JPEG), dict(frames=["text"]),
        ]
        for case in cases:
            with self.subTest(**{k: repr(v) for k, v in case.items()}):
                arguments = dict(frames=[JPEG], type="option")
                arguments.update(case)
                with self.assertRaises(kxfaq.BadArguments):
                    kxfaq.ask("127.0.0.1", 1, **arguments)

    def test_unreadable_file(self):
        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaises(kxfaq.UnreadableFile) as caught:
                kxfaq.read_frames([os.path.join(folder, "missing.jpg")])
            self.assertEqual(caught.exception.code, 3)

    def test_exceptions_carry_the_command_line_exit_codes(self):
        codes = {kxfaq.BadArguments: 2, kxfaq.UnreadableFile: 3, kxfaq.CannotConnect: 4, kxfaq.TimedOut: 5,
                 kxfaq.ClosedWithoutAnswer: 6, kxfaq.MalformedAnswer: 7}
        for error, code in codes.items():
            with self.subTest(error=error.__name__):
                self.assertTrue(issubclass(error, kxfaq.KxfaqError))
                self.assertEqual(error.code, code)


class ExchangeTest(unittest.TestCase):
    def test_each_failure_raises_its_error(self):
        cases = [
            (lambda c, r: None, kxfaq.ClosedWithoutAnswer),
            (lambda c, r: echo(c, r, length=100), kxfaq.MalformedAnswer),
            (lambda c, r: c.sendall(struct.pack("<I", 292) + b"\0" * 100), kxfaq.ClosedWithoutAnswer),
            (lambda c, r: echo(c, r, text=b"x" * 256), kxfaq.MalformedAnswer),
            (lambda c, r: echo(c, r, id=0x003A4B4F), kxfaq.MalformedAnswer),
            (lambda c, r: echo(c, r, tag=b"other"), kxfaq.MalformedAnswer),
            (lambda c, r: echo(c, r, text=b"ERR:busy"), kxfaq.MalformedAnswer),
            (lambda c, r: echo(c, r, text=b""), kxfaq.MalformedAnswer),
            (silent, kxfaq.TimedOut),
        ]
        for reply, error in cases:
            with self.subTest(error=error.__name__):
                station = TinyStation(reply)
                try:
                    with self.assertRaises(error):
                        kxfaq.ask("127.0.0.1", station.port, [JPEG], "option", id=5, tag="t", timeout=1.0)
                finally:
                    station.finish()

    def test_time_outs_beyond_the_clock_wait_for_the_answer(self):
        for name, timeout in (("inf", float("inf")), ("1e12", 1e12), ("10**400", 10**400)):
            with self.subTest(timeout=name):
                station = TinyStation(echo)
                try:
                    self.assertEqual(kxfaq.ask("127.0.0.1", station.port, [JPEG], "option", timeout=timeout), "OK:1")
                finally:
                    station.finish()
        for timeout in (float("nan"), float("-inf"), 0, -1):
            with self.subTest(timeout=timeout):
                with self.assertRaises(kxfaq.BadArguments):
                    kxfaq.ask("127.0.0.1", 1, [JPEG], "option", timeout=timeout)

    def test_answer_is_decoded_from_gbk(self):
        station = TinyStation(lambda c, r: echo(c, r, text="OK:坐标".encode("gbk")))
        try:
            answer = kxfaq.ask_record("localhost", station.port, [JPEG], 2, id=9, tag="标签")
        finally:
            station.finish()
        self.assertEqual(answer, kxfaq.Answer(9, "标签", "OK:坐标",
                                              answer_record(9, "标签".encode("gbk"), "OK:坐标".encode("gbk"))))

    def test_cannot_connect(self):
        with socket.socket() as bound:  # bound, not listening: the port is ours and refuses
            bound.bind(("127.0.0.1", 0))
            for host in ("127.0.0.1", "station.example"):
                with self.subTest(host=host):
                    with self.assertRaises(kxfaq.CannotConnect):
                        kxfaq.ask(host, bound.getsockname()[1], [JPEG], 0, timeout=2.0)


def hexdump(data):
    """data as `hexdump -C` prints it: 16 bytes a line, a repeated line as "*", the length last."""
    lines, previous, starred = [], None, False
    for offset in range(0, len(data), 16):
        chunk = data[offset:offset + 16]
        if chunk == previous and len(chunk) == 16:
            if not starred:
                lines.append("*")
            starred = True
            continue
        previous, starred = chunk, False
        hex_part = " ".join("%02x" % b for b in chunk[:8]) + "  " + " ".join("%02x" % b for b in chunk[8:])
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in chunk)
        lines.append("%08x  %-48s  |%s|" % (offset, hex_part, text))
    lines.append("%08x" % len(data))
    return "\n".join(lines)


def documented_dump(name):
    """The hex dump in the ```name block of docs/protocol.md."""
    path = os.path.join(HERE, "..", "..", "..", "docs", "protocol.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index("```" + name + "\n") + len(name) + 4
    return text[start:text.index("\n```", start)]


DOCUMENTED_QUESTION = dict(frames=[JPEG], type="coordinate", id=0x1234, tag="demo", delay=100)


class ProtocolDocumentTest(unittest.TestCase):
    def test_documented_request_is_what_the_clients_send(self):
        self.assertEqual(documented_dump("request"), hexdump(kxfaq.build_request(**DOCUMENTED_QUESTION)))


@unittest.skipUnless(os.environ.get("KX_FAQ_MOCK"), "KX_FAQ_MOCK not given")
class MockTest(unittest.TestCase):
    ANSWER = "测试答案"

    @classmethod
    def setUpClass(cls):
        cls.mock = MockProcess(os.environ["KX_FAQ_MOCK"], "--centre", "--option", "3", "--answer", cls.ANSWER)

    @classmethod
    def tearDownClass(cls):
        code, out = cls.mock.stop()
        assert code == 0 and b" not_sent=0 " in out, (code, out)

    def test_every_request_type_gets_a_byte_exact_answer(self):
        self.assertTrue(self.mock.ready)
        texts = {0: "OK:20,14", 1: "OK:3", 2: "OK:" + self.ANSWER, 3: "OK:20,14|20,14", 9: "OK:" + self.ANSWER}
        names = {"coordinate": 0, "option": 1, "other": 2, "double": 3}
        for type in (0, 1, 2, 3, "coordinate", "option", "other", "double", 9):
            with self.subTest(type=type):
                text = texts[names.get(type, type)]
                answer = kxfaq.ask_record("127.0.0.1", self.mock.port, [FRAME, JPEG], type, id=0x1234,
                                          tag="测试demo", delay=50, timeout=WAIT)
                self.assertEqual(answer.record, answer_record(0x1234, "测试demo".encode("gbk"), text.encode("gbk")))
                self.assertEqual((answer.id, answer.tag, answer.text), (0x1234, "测试demo", text))

    def test_ask_returns_the_text_with_its_ok(self):
        self.assertEqual(kxfaq.ask("127.0.0.1", self.mock.port, [FRAME], "option"), "OK:3")


@unittest.skipUnless(os.environ.get("KX_FAQ_MOCK"), "KX_FAQ_MOCK not given")
class DocumentedAnswerTest(unittest.TestCase):
    def test_documented_answer_is_what_the_station_sends(self):
        mock = MockProcess(os.environ["KX_FAQ_MOCK"], "--answer", "123,45")
        try:
            self.assertTrue(mock.ready)
            answer = kxfaq.ask_record("127.0.0.1", mock.port, timeout=WAIT, **DOCUMENTED_QUESTION)
        finally:
            code, out = mock.stop()
        self.assertEqual(code, 0, out)
        self.assertEqual(documented_dump("answer"), hexdump(struct.pack("<I", 292) + answer.record))


if __name__ == "__main__":
    unittest.main()
