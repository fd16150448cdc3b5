"""Downloads from a hostile server on the loopback: each test scripts what it answers."""

import os
import random
import socket
import socketserver
import ssl
import subprocess
import threading
from pathlib import Path

import pytest
from lab import BIN_DIR, Probe, Scratch, private_mounts, wait_for

OK, NO_STORAGE, COMPLETE_ALREADY, CANCELLED = 0, 8, 11, 20
(BAD_URL, NO_ADDRESS, NO_CONNECTION, BAD_STATUS, BROKEN, NO_LENGTH, _, BAD_FILE,
 *_, BAD_ANSWER) = range(2, 14)
MARK = "user.http_client.partial"
TAG = b'ETag: "a"\r\n'
OLD_DATE, DATE = (b"%s: %s Jan 2024 00:00:00 GMT\r\n" % pair for pair in (
    (b"Last-Modified", b"Mon, 01"), (b"Date", b"Tue, 02")))
LENGTH = b"Content-Length: 40000\r\n"
CHUNKED = b"Transfer-Encoding: chunked\r\n"
OLD, NEW = (random.Random(name).randbytes(40_000) for name in ("old", "new"))
CUT = 30_000
AGAIN = CUT - 16_384  # first byte of what is asked for after that
KEEP, HOLD = b"<keep>", b"<hold>"


def response(status: str, headers: bytes = b"", body: bytes = b"") -> bytes:
    return b"HTTP/1.1 %s\r\n%s\r\n%s" % (status.encode(), headers, body)


def sized(status: str, headers: bytes = b"", body: bytes = b"") -> bytes:
    return response(status, headers + b"Content-Length: %d\r\n" % len(body), body)


def whole(body: bytes, headers: bytes = b"") -> bytes:
    return sized("200 OK", headers, body)


def part(headers: bytes, where: bytes, body: bytes) -> bytes:
    return sized("206 Partial", headers + b"Content-Range: bytes %s\r\n" % where, body)


def rest(headers: bytes, file: bytes = OLD, at: int = AGAIN) -> bytes:
    return part(headers, b"%d-39999/40000" % at, file[at:])


def away(to: str) -> bytes:
    return sized("302 Found", b"Location: %s\r\n" % to.encode(), b"page")


class Handler(socketserver.BaseRequestHandler):
    """Answers each request with the next text of the script (the last one again and again),
    then closes the connection; keeps it for the next request when the text ends in KEEP, and
    holds it open until the peer ends it when it ends in HOLD."""

    def handle(self) -> None:
        self.server.connections += 1
        keep = True
        while keep and (request := self.request.recv(65_536).decode()):
            self.server.requests.append(request)
            text, script = self.server.script[0], self.server.script
            del script[:len(script) > 1]
            keep = text.endswith((KEEP, HOLD))
            self.request.sendall(text[:-len(KEEP)] if keep else text)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True

    def __init__(self, scratch: Scratch) -> None:
        super().__init__(("127.0.0.1", 0), Handler)
        self.handle_error = lambda *_: None  # the peer has gone
        self.port = self.server_address[1]
        self.connections, self.requests, self.script = 0, [], [b""]
        threading.Thread(target=self.serve_forever, args=(0.01,), daemon=True).start()
        scratch.at_end += [self.server_close, self.shutdown]

    def answer(self, *script: bytes) -> None:
        self.script, self.requests = list(script), []

    def asked(self, header: str, request: int = 0) -> bool:
        return f"\r\n{header}" in self.requests[request]


class Client:
    """A process that downloads one file after the other (host_probe.cpp), and its file."""

    def __init__(self, scratch: Scratch, server: Server) -> None:
        self.root, self.server, self.at_end = scratch.root, server, scratch.at_end
        self.file = self.root / "f.bin"
        self.start()

    def start(self, **environment: str) -> None:
        with (self.root / "client.err").open("a") as errors:
            self.process = subprocess.Popen(
                [BIN_DIR / "host_probe", "download"], stdin=subprocess.PIPE, stderr=errors,
                stdout=subprocess.PIPE, text=True, cwd=self.root, env={
                    "PATH": os.environ["PATH"], "PRINTK_SYSLOG_FILE": str(self.root / "log"),
                    **environment})
        self.at_end += [self.process.wait, self.process.stdin.close]

    def begin(self, url: str = "", flag: int = 0, source: str = "0.0.0.0", idle: int = -1) -> None:
        """Cancels when it has been told so often that nothing comes."""
        url = url or f"http://127.0.0.1:{self.server.port}/f.bin"
        self.process.stdin.write(f"{flag} {source} {idle} {self.file} {url}\n")
        self.process.stdin.flush()

    def end(self) -> int:
        words = self.process.stdout.readline().split()
        result, self.finished, self.told, self.idle = map(int, words)
        assert self.finished == (result in (OK, COMPLETE_ALREADY))
        return result

    def get(self, *arguments, **more) -> int:
        self.begin(*arguments, **more)
        return self.end()

    def content(self) -> bytes:
        return self.file.read_bytes()

    def marked(self) -> bool:
        return MARK in os.listxattr(self.file)

    def mark(self) -> list[bytes]:
        """Boot, synced bytes, and more."""
        return os.getxattr(self.file, MARK).split(b"\n")[1:] if self.marked() else [b"", b"0"]

    def set_mark(self, boot: bytes, synced: bytes) -> None:
        lines = os.getxattr(self.file, MARK).split(b"\n")
        os.setxattr(self.file, MARK, b"\n".join([lines[0], boot, synced, *lines[3:]]))

    def leave_part(self, headers: bytes = TAG) -> None:
        """The first bytes of OLD, as from a download that was cut."""
        self.file.unlink(missing_ok=True)
        self.server.answer(response("200 OK", headers + LENGTH, OLD[:CUT]))
        assert self.get(flag=1) == BROKEN and self.content() == OLD[:CUT]

    def program(self) -> int:
        """The download program; 0 when there is none."""
        tasks = Path(f"/proc/{self.process.pid}/task").glob("*/children")
        return int((" ".join(task.read_text() for task in tasks) + " 0").split()[0])


@pytest.fixture
def server(scratch: Scratch) -> Server:
    return Server(scratch)


@pytest.fixture
def client(scratch: Scratch, server: Server) -> Client:
    return Client(scratch, server)


def test_each_response_has_its_outcome(client: Client, server: Server) -> None:
    big = b"b" * 262_144  # its last bytes are just enough for a report, which must not come early
    ok, three = b"HTTP/1.1 200 OK\r\n", b"Content-Length: 3\r\n\r\nnew"
    for name, text, result, content in [
        ("whole", ok + three, OK, b"new"),
        ("large", whole(big), OK, big),
        ("empty", whole(b""), OK, b""),
        ("more than announced", ok + three + b"trailing", OK, b"new"),
        ("chunked", response("200 OK", CHUNKED, b"3\r\nnew\r\n0\r\n\r\n"), OK, b"new"),
        ("cut", ok + b"Content-Length: 9\r\n\r\nnew", BROKEN, b"new"),
        ("no length", ok + b"\r\nnew", NO_LENGTH, b"old"),
        ("not found", sized("404 Not Found", b"", b"new"), BAD_STATUS, b"old"),
        ("a part unasked", part(b"", b"0-2/9", b"new"), BAD_STATUS, b"old"),
        ("to a file", away("file:///a"), BAD_URL, b"old"),
        ("too large", ok + b"Content-Length: 999999999999999999\r\n\r\nn", NO_STORAGE, b"old"),
        ("length below zero", ok + b"Content-Length: -3\r\n\r\nnew", BROKEN, b"old"),
        ("two lengths", ok + b"Content-Length: 9\r\n" + three, BAD_ANSWER, b"old"),
        ("one length twice", ok + b"Content-Length: 3\r\n" + three, OK, b"new"),
        ("encoded", ok + b"Content-Encoding: gzip\r\n" + three, BAD_ANSWER, b"old"),
        ("encoded on the way", ok + b"Transfer-Encoding: gzip, chunked\r\n" + three, BROKEN, b"old"),
        ("endless header", ok + b"X: " + b"x" * 400_000, BROKEN, b"old"),
    ]:
        client.file.write_bytes(b"old")  # stays unless a body comes
        server.answer(text)
        assert client.get() == result, name
        assert client.content() == content, name
        assert result != OK or client.told == len(content), name


def test_bad_addresses_fail_at_once(client: Client) -> None:
    with socket.create_server(("127.0.0.1", 0)) as closed:
        nobody = closed.getsockname()[1]
    for url, result in {
        "ftp://127.0.0.1/f": BAD_URL, "127.0.0.1/f": BAD_URL, "http://a\rb/": BAD_URL,
        "http://[::1]/f": NO_ADDRESS, "http://-bad-/f": NO_ADDRESS,
        f"http://127.0.0.1:{nobody}/": NO_CONNECTION,
    }.items():
        assert client.get(url) == result, url
    assert not client.file.exists()


def test_redirects_are_followed_a_few_times(client: Client, server: Server) -> None:
    server.answer(away("/other dir/f?x=1"), away(f"http://localhost:{server.port}/end"),
                  whole(b"new"))
    assert client.get() == OK and client.content() == b"new"
    assert [request.split()[1] for request in server.requests] == [
        "/f.bin", "/other%20dir/f?x=1", "/end"]
    assert server.asked("Host: localhost:", 2)
    server.answer(away("/again"))
    assert client.get() == BAD_STATUS and len(server.requests) < 10


def test_part_is_continued_only_with_proof(client: Client, server: Server) -> None:
    dates, same_second = OLD_DATE + DATE, OLD_DATE + b"Date" + OLD_DATE[13:]
    elsewhere, new = away("/away/f.bin"), whole(NEW)
    span = TAG + b"Content-Range: bytes 13616-39999/40000\r\n"
    cut = response("206 Partial", span, OLD[AGAIN:AGAIN + 20_000])
    endless = response("206 Partial", span + CHUNKED, b"6711\r\n" + OLD[AGAIN:] + b"x\r\n") + HOLD
    date, tag, begun = "Mon, 01 Jan 2024 00:00:00 GMT", '"a"', OLD[:CUT]
    for name, first, script, asked, result, content in [  # asked: If-Range, or "" for no range
        ("strong tag", TAG, [rest(TAG)], [tag], OK, OLD),
        ("old date", dates, [rest(dates)], [date], OK, OLD),
        ("tag, elsewhere", TAG, [elsewhere, rest(TAG)], [tag, tag], OK, OLD),
        ("date, elsewhere", dates, [elsewhere, new], [date, ""], OK, NEW),
        ("changed", TAG, [new], [tag], OK, NEW),
        ("other tag", TAG, [rest(b'ETag: "b"\r\n'), new], [tag, ""], OK, NEW),
        ("no date", dates, [rest(b""), new], [date, ""], OK, NEW),
        ("other bytes", TAG, [rest(TAG, NEW), new], [tag, ""], OK, NEW),
        ("other size", TAG, [part(TAG, b"13616-40000/40001", OLD[AGAIN:] + b"x"), new], [tag, ""],
         OK, NEW),
        ("beyond its end", TAG, [sized("416 Range"), new], [tag, ""], OK, NEW),
        ("refused twice", TAG, [sized("400 Bad")], [tag, ""], BAD_STATUS, begun),
        ("gone", TAG, [sized("404 Not Found", b"", b"x")], [tag], BAD_STATUS, begun),
        ("no body", TAG, [response("200 OK", LENGTH)], [tag], BROKEN, begun),
        ("cut again", TAG, [cut], [tag], BROKEN, OLD[:AGAIN + 20_000]),
        ("part without end", TAG, [endless], [tag], BROKEN, begun),
        ("weak tag", b'ETag: W/"a"\r\n', [new], [""], OK, NEW),
        ("date of this very second", same_second, [new], [""], OK, NEW),
        ("tag of this very second", TAG + same_second, [new], [""], OK, NEW),
        ("nothing to prove it", b"", [new], [""], OK, NEW),
    ]:
        client.leave_part(first)
        server.answer(*script)
        assert client.get(flag=1) == result, name
        assert client.content() == content, name
        assert len(server.requests) == len(asked), name
        for number, validator in enumerate(asked):
            assert server.asked("Range: bytes=13616-\r\n", number) == bool(validator), name
            assert not validator or server.asked(f"If-Range: {validator}\r\n", number), name
        assert client.marked() == (content != NEW), name  # the new one has nothing to prove it


def test_what_lies_there_counts_only_if_it_is_ours(client: Client, server: Server) -> None:
    file, other = client.file, client.root / "other"
    for name, flag, prepare in [
        ("from the beginning", 0, lambda: None),
        ("another user's", 1, lambda: os.geteuid() == 0 and os.chown(file, 65_534, 65_534)),
        ("others may write", 1, lambda: file.chmod(0o666)),
        ("two names", 1, lambda: other.hardlink_to(file)),
        ("a link", 1, lambda: file.rename(other) and file.symlink_to(other)),
        ("after a power cut", 1, lambda: client.set_mark(b"boot", b"0")),
        ("cut short", 1, lambda: (client.set_mark(b"boot", b"30000"), os.truncate(file, 100))),
    ]:
        other.unlink(missing_ok=True)
        client.leave_part()
        if prepare() is False:
            continue  # only root can
        server.answer(whole(NEW))
        assert client.get(flag=flag) == OK and client.content() == NEW, name
        assert not server.asked("Range:"), name
    # A power cut leaves what was synced.
    client.leave_part()
    client.set_mark(b"another boot", b"20000")
    server.answer(rest(TAG, OLD, 3616))
    assert client.get(flag=1) == OK and client.content() == OLD
    assert server.asked("Range: bytes=3616-\r\n")


def test_whole_file_is_kept_while_the_server_has_it(client: Client, server: Server,
                                                    probe: Probe) -> None:
    for script, kept in [
        ([rest(TAG, OLD, 39_999)], True),
        ([whole(OLD, TAG)], True),  # a server without ranges
        ([whole(NEW)], False),
        ([part(TAG, b"39999-39999/40000", b"?"), whole(NEW)], False),
    ]:
        client.file.unlink(missing_ok=True)
        server.answer(whole(OLD, TAG))
        assert client.get(flag=1) == OK
        server.answer(*script)
        assert client.get(flag=1) == (COMPLETE_ALREADY if kept else OK)
        assert server.asked("Range: bytes=39999-39999\r\n") and server.asked('If-Range: "a"\r\n')
        assert client.content() == (OLD if kept else NEW) and client.marked() == kept
    server.answer(whole(OLD, TAG))
    assert client.get(flag=1) == OK and client.marked()
    probe.run("release", str(client.file))
    assert not client.marked()


def test_file_must_be_on_disk_and_at_its_path(client: Client, server: Server) -> None:
    (client.root / "other").write_text("other")
    for on_sync in ("false", "rm f.bin", "mv other f.bin"):
        client.start(ON_SYNC=on_sync)
        server.answer(whole(OLD, TAG))
        assert client.get(flag=1) == BAD_FILE, on_sync
    assert client.content() == b"other"
    # What could not be synced is not believed in this boot, either.
    client.start(ON_SYNC="false")
    client.leave_part()
    client.start()
    server.answer(whole(NEW))
    assert client.get(flag=1) == OK and not server.asked("Range:")


def test_long_download_is_synced_on_its_way(client: Client, server: Server) -> None:
    server.answer(response("200 OK", TAG + b"Content-Length: 99999999\r\n", b"b" * (20 << 20)) + HOLD)
    client.begin(flag=1)
    wait_for(lambda: client.file.exists() and 16 << 20 <= int(client.mark()[1]) <= 20 << 20)
    client.process.kill()


def test_only_a_plain_file_is_replaced(client: Client, server: Server) -> None:
    target = client.root / "target"
    target.write_text("precious")
    client.file.symlink_to(target)
    server.answer(whole(b"new"))
    assert client.get(flag=1) == OK and client.content() == b"new"
    assert target.read_text() == "precious"
    with client.file.open("rb") as old:  # someone may still run it
        server.answer(whole(b"newer"))
        assert client.get() == OK and old.read() == b"new"
    client.file.unlink()
    os.mkfifo(client.file)
    assert client.get(flag=1) == BAD_FILE
    client.file = client.root / "missing/f.bin"
    assert client.get() == BAD_FILE


def test_callback_runs_while_nothing_comes(client: Client, server: Server) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent_dns:
        silent_dns.bind(("127.0.0.1", 0))
        client.start(DNS_CLIENT_SERVERS="127.0.0.1:%d" % silent_dns.getsockname()[1])
        for url, sent in [("http://silent.test/", b""), ("", b""),
                          ("", response("200 OK", LENGTH, b"new")),
                          ("", response("200 OK", CHUNKED, b"1\r\nn\r\n"))]:
            server.answer(sent + HOLD)
            # A time limit of the library would end in another result.
            assert client.get(url, source="127.0.0.5", idle=2) == CANCELLED
            assert client.idle == 2, "it is not asked again"
        assert silent_dns.recvfrom(512)[1][0] == "127.0.0.5"


def test_program_serves_one_download_after_the_other(client: Client, server: Server) -> None:
    server.answer(whole(b"one") + KEEP, sized("404 Not Found", b"", b"two") + KEEP,
                  whole(b"three") + KEEP)
    assert client.get() == OK
    first = client.program()
    assert [client.get(), client.get(), client.content()] == [BAD_STATUS, OK, b"three"]
    assert server.connections == 1 and client.program() == first
    os.kill(first, 9)  # it may end at any time
    assert client.get() == OK and client.program() != first


def test_tls_server_needs_a_trusted_certificate(client: Client, server: Server) -> None:
    key, cert = client.root / "key", client.root / "cert"
    subprocess.run(["openssl", "req", "-x509", "-days", "1", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", key, "-out", cert, "-subj", "/CN=x", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    url = f"https://127.0.0.1:{server.port}/f"
    server.answer(whole(b"new"))
    assert client.get(url) == NO_CONNECTION
    if not private_mounts():
        pytest.skip("mounting is not permitted here")
    trusted = "/etc/ssl/certs/ca-certificates.crt"
    subprocess.run(["mount", "--bind", cert, trusted], check=True)
    client.start()
    assert client.get(url) == OK and client.content() == b"new"
    subprocess.run(["umount", trusted], check=True)


def test_body_without_end_leaves_a_reserve(small_disk: Path, client: Client,
                                           server: Server) -> None:
    client.file = small_disk / "f.bin"
    server.answer(response("200 OK", CHUNKED, b"200000\r\n" + b"b" * (2 << 20) + b"\r\n"))
    assert client.get(flag=1) == NO_STORAGE and len(client.content()) <= 60 << 10


def test_debugging_tells_no_secrets(client: Client, server: Server) -> None:
    server.answer(whole(b"new", b"Set-Cookie: hidden\r\nX-Text: shown\x1b[2J\r\n"))
    assert client.get(f"http://user:hidden@127.0.0.1:{server.port}/f.bin") == OK
    log = (client.root / "log").read_text()
    assert "hidden" not in log and "\x1b" not in log
    for said in (f"http://127.0.0.1:{server.port}/f.bin to {client.file}", "X-Text: shown",
                 "ends with 0, 3 bytes"):
        assert said in log, said
