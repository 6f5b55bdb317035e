"""Client for the kx_faq_server answer station (Python 3.9 or later, standard library only).

Puts one question (one or more JPEG frames and the kind of answer wanted) to a station over TCP and
returns the operator's answer text, which starts with "OK:"::

    import kxfaq
    with open("photo.jpg", "rb") as f:
        print(kxfaq.ask("127.0.0.1", 12345, [f.read()], "coordinate", timeout=120))   # OK:10,20

Every failure raises a subclass of KxfaqError whose name and ``code`` are those of the exit codes of
kx_faq_client: BadArguments (2), UnreadableFile (3), CannotConnect (4), TimedOut (5),
ClosedWithoutAnswer (6), MalformedAnswer (7). The wire format is described in docs/protocol.md.
"""

import ipaddress
import socket
import struct
import time
from typing import List, NamedTuple, Sequence, Union

__all__ = [
    "ask", "ask_record", "build_request", "read_frames", "parse_type", "Answer", "TYPES",
    "KxfaqError", "BadArguments", "UnreadableFile", "CannotConnect", "TimedOut",
    "ClosedWithoutAnswer", "MalformedAnswer",
]

__version__ = "24.0"

# Request types by name; any other 32-bit number is sent as it is (the station lists it, but has
# no way to answer it).
TYPES = {"coordinate": 0, "option": 1, "other": 2, "double": 3}

_HEADER = struct.Struct("<I32sIII")  # Id, Tag, Type, DataLength, Reserved: 48 bytes
_CONTAINER = struct.Struct("<4sii")  # magic "KXFQ", FrameCount, FrameDelay: 12 bytes
_ANSWER = struct.Struct("<I32s256s")  # Id, Tag, Answer: 292 bytes
_LENGTH = struct.Struct("<I")
_MAX_TAG = 31
_MAX_U32 = 0xFFFFFFFF
# Longest single wait handed to the socket: its time-out must fit the system's clock, while the
# caller's may be any positive number, infinity included ("no time-out of my own").
_MAX_WAIT = 86400.0


class KxfaqError(Exception):
    """A question that got no answer; ``code`` is kx_faq_client's exit code for the same case."""

    code = 1


class BadArguments(KxfaqError, ValueError):
    """The question cannot be sent as given (type, id, tag, delay, frames, host, time-out)."""

    code = 2


class UnreadableFile(KxfaqError, OSError):
    """An image file cannot be read (read_frames)."""

    code = 3


class CannotConnect(KxfaqError, ConnectionError):
    """No connection within the time-out: refused, unreachable."""

    code = 4


class TimedOut(KxfaqError, TimeoutError):
    """The time-out passed while sending the question or waiting for the answer."""

    code = 5


class ClosedWithoutAnswer(KxfaqError, ConnectionError):
    """The station ended the connection before a whole answer came."""

    code = 6


class MalformedAnswer(KxfaqError):
    """An answer came that breaks the protocol (length, missing NUL, Id or Tag not echoed, no "OK:")."""

    code = 7


class Answer(NamedTuple):
    """The station's answer: the question's id and tag, the text ("OK:..."), the raw 292 bytes."""

    id: int
    tag: str
    text: str
    record: bytes


def parse_type(type: Union[int, str]) -> int:
    """The request type as a number: 0 to 3, a name of TYPES, or any other 32-bit number."""
    if isinstance(type, str):
        if type in TYPES:
            return TYPES[type]
        try:
            type = int(type, 0)
        except ValueError:
            raise BadArguments("type must be coordinate, option, other, double or a number: %r" % type) from None
    if isinstance(type, bool) or not isinstance(type, int) or not 0 <= type <= _MAX_U32:
        raise BadArguments("type must be coordinate, option, other, double or a 32-bit number: %r" % (type,))
    return type


def _tag_bytes(tag: Union[str, bytes]) -> bytes:
    if isinstance(tag, (bytes, bytearray)):
        raw = bytes(tag)
    elif isinstance(tag, str):
        try:
            raw = tag.encode("gbk")
        except UnicodeEncodeError:
            raise BadArguments("tag cannot be written in GBK: %r" % tag) from None
    else:
        raise BadArguments("tag must be a str (or GBK bytes)")
    if b"\0" in raw:
        raise BadArguments("tag holds a NUL")
    if len(raw) > _MAX_TAG:
        raise BadArguments("tag is longer than 31 bytes in GBK")
    return raw


def build_request(frames: Sequence[bytes], type: Union[int, str], id: int = 0, tag: Union[str, bytes] = "",
                  delay: int = 100) -> bytes:
    """The request exactly as ask() sends it: 4-byte length, 48-byte header, image container."""
    number = parse_type(type)
    if isinstance(id, bool) or not isinstance(id, int) or not 0 <= id <= _MAX_U32:
        raise BadArguments("id must be an unsigned 32-bit number: %r" % (id,))
    if isinstance(delay, bool) or not isinstance(delay, int) or not -2**31 <= delay < 2**31:
        raise BadArguments("delay must be a signed 32-bit number of milliseconds: %r" % (delay,))
    if isinstance(frames, (bytes, bytearray, str)) or not frames:
        raise BadArguments("frames must be a non-empty list of JPEG images (bytes)")
    parts = [_CONTAINER.pack(b"KXFQ", len(frames), delay)]
    for frame in frames:
        if not isinstance(frame, (bytes, bytearray, memoryview)):
            raise BadArguments("every frame must be bytes")
        parts.append(_LENGTH.pack(len(frame)))
        parts.append(bytes(frame))
    container = b"".join(parts)
    body_length = _HEADER.size + len(container)
    if body_length > _MAX_U32:
        raise BadArguments("the frames do not fit one request (4 GiB)")
    header = _HEADER.pack(id, _tag_bytes(tag), number, len(container), 0)
    return _LENGTH.pack(body_length) + header + container


def read_frames(paths: Sequence[str]) -> List[bytes]:
    """The contents of image files, in order; UnreadableFile when one cannot be read."""
    frames = []
    for path in paths:
        try:
            with open(path, "rb") as f:
                frames.append(f.read())
        except OSError as e:
            raise UnreadableFile("cannot read %s: %s" % (path, e.strerror or e)) from None
    return frames


def _left(deadline: float) -> float:
    return deadline - time.monotonic()


def _wait(sock: socket.socket, deadline: float) -> bool:
    """Sets the socket's time-out to what is left of deadline (at most _MAX_WAIT); False when none is."""
    left = _left(deadline)
    if left <= 0:
        return False
    sock.settimeout(min(left, _MAX_WAIT))
    return True


def _receive_exactly(sock: socket.socket, size: int, deadline: float) -> bytes:
    data = bytearray()
    while len(data) < size:
        if not _wait(sock, deadline):
            raise TimedOut("timed out waiting for the answer")
        try:
            chunk = sock.recv(size - len(data))
        except socket.timeout:
            continue  # the deadline decides
        except OSError as e:
            raise ClosedWithoutAnswer("connection closed without an answer: %s" % e.strerror) from None
        if not chunk:
            raise ClosedWithoutAnswer("connection closed without an answer")
        data += chunk
    return bytes(data)


def _echoed_tag(field: bytes) -> bytes:
    return field[:_MAX_TAG].split(b"\0", 1)[0]


def _seconds(timeout: float) -> float:
    """timeout as a float number of seconds above 0 (an int beyond float's range is infinity)."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise BadArguments("timeout must be a positive number of seconds: %r" % (timeout,))
    try:
        return float(timeout)
    except OverflowError:
        return float("inf")


def _check(record: bytes, request: bytes) -> None:
    """Raises MalformedAnswer unless record answers request: the protocol's rule, as the station's
    forwarder applies it (text and tag end in a NUL, Id and Tag echoed, the text starts with OK:)."""
    answer_id, tag_field, text_field = _ANSWER.unpack(record)
    if b"\0" not in text_field:
        raise MalformedAnswer("malformed answer: answer text without NUL")
    if b"\0" not in tag_field:
        raise MalformedAnswer("malformed answer: tag without NUL")
    if len(request) >= 4 + _HEADER.size:
        sent_id, sent_tag, _, _, _ = _HEADER.unpack_from(request, 4)
        if answer_id != sent_id:
            raise MalformedAnswer("malformed answer: id %d is not the question's %d" % (answer_id, sent_id))
        if _echoed_tag(tag_field) != _echoed_tag(sent_tag):
            raise MalformedAnswer("malformed answer: the tag is not the question's")
    if not text_field.startswith(b"OK:"):
        raise MalformedAnswer("malformed answer: the answer text does not start with OK:")


def _exchange(host: str, port: int, request: bytes, timeout: float) -> Answer:
    seconds = _seconds(timeout)
    if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
        raise BadArguments("port must be a number from 1 to 65535: %r" % (port,))
    numeric = "127.0.0.1" if host == "localhost" else host
    try:
        ipaddress.IPv4Address(numeric)
    except (ipaddress.AddressValueError, ValueError):
        raise CannotConnect("cannot connect to %s:%d: not an IPv4 address" % (host, port)) from None

    deadline = time.monotonic() + seconds
    where = "%s:%d" % (host, port)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # The system gives a connect up long before _MAX_WAIT.
        sock.settimeout(max(min(_left(deadline), _MAX_WAIT), 0.001))
        try:
            sock.connect((numeric, port))
        except socket.timeout:
            raise CannotConnect("cannot connect to %s: timed out" % where) from None
        except OSError as e:
            raise CannotConnect("cannot connect to %s: %s" % (where, e.strerror or e)) from None
        sent = 0
        view = memoryview(request)
        while sent < len(request):
            if not _wait(sock, deadline):
                raise TimedOut("timed out sending the question")
            try:
                sent += sock.send(view[sent:])
            except socket.timeout:
                continue  # the deadline decides
            except OSError as e:
                raise ClosedWithoutAnswer("connection closed without an answer: %s" % e.strerror) from None
        (length,) = _LENGTH.unpack(_receive_exactly(sock, _LENGTH.size, deadline))
        if length != _ANSWER.size:
            raise MalformedAnswer("malformed answer: length %d, expected %d" % (length, _ANSWER.size))
        record = _receive_exactly(sock, _ANSWER.size, deadline)
    finally:
        sock.close()

    _check(record, request)
    answer_id, tag_field, text_field = _ANSWER.unpack(record)
    text = text_field.split(b"\0", 1)[0].decode("gbk", errors="replace")
    tag = _echoed_tag(tag_field).decode("gbk", errors="replace")
    return Answer(answer_id, tag, text, record)


def ask_record(host: str, port: int, frames: Sequence[bytes], type: Union[int, str], id: int = 0,
               tag: Union[str, bytes] = "", delay: int = 100, timeout: float = 60.0) -> Answer:
    """Like ask(), but returns the whole Answer (id, tag, text, raw record)."""
    return _exchange(host, port, build_request(frames, type, id, tag, delay), timeout)


def ask(host: str, port: int, frames: Sequence[bytes], type: Union[int, str], id: int = 0,
        tag: Union[str, bytes] = "", delay: int = 100, timeout: float = 60.0) -> str:
    """Asks the station at host:port (a numeric IPv4 address or "localhost") one question and returns
    the answer text with its "OK:" prefix. frames: JPEG images (bytes), several animate, each shown
    delay milliseconds; type: 0-3 or "coordinate", "option", "other", "double"; id and tag (at most
    31 bytes in GBK) come back with the answer. Connecting, sending and waiting together take at
    most timeout seconds (any positive number; float("inf") waits as long as the connection stays).
    One question per connection; blocks the calling thread."""
    return ask_record(host, port, frames, type, id, tag, delay, timeout).text
