#!/usr/bin/env python3
"""Clients that abuse a web server on 127.0.0.1, for tests/webapp.test.

  webclient.py flood PORT COUNT
      Opens COUNT connections that send nothing; once a further connection is
      closed without an answer (the server is full and has decided on every
      earlier one), counts those the server closed. Then closes 100 of those
      still open and asks GET /static/hello.txt on a new connection until it
      is answered. Prints "closed N held N answered 0|1".

  webclient.py idle PORT COUNT
      Opens COUNT connections, one of which first asks for a page with
      keep-alive and reads the answer; the others send nothing. Waits for the
      server to close them all. Prints "closed N silent N": how many it
      closed, and how many of those without a byte (after the one answer).

  webclient.py pipeline PORT PID
      One connection writes requests back to back and never reads an answer,
      until it has written 64 MiB or the resident memory of process PID has
      grown by 96 MiB; once it has written 64 KiB, another connection asks
      for a file. Prints "answered 0|1 during 0|1 growth MiB": whether that
      request was answered, whether it was while the first connection still
      had requests to write, and how much the memory grew meanwhile.

Every wait is bounded (30 s, 60 s for the idle connections); nothing is
timed. The client raises its own soft descriptor limit to what COUNT needs.
"""
import resource
import select
import socket
import sys
import threading
import time

HOST = "127.0.0.1"


def raise_limit(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    if soft == resource.RLIM_INFINITY or soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def closed_by_peer(sock):
    """True once the peer closed (end of stream or reset); reads nothing."""
    poller = select.poll()
    poller.register(sock, select.POLLIN | select.POLLHUP | select.POLLERR)
    if not poller.poll(0):
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def wait_closed(sock, seconds):
    """Reads to the end within `seconds`; returns the bytes, or None when
    the connection was still open at the end."""
    sock.settimeout(seconds)
    data = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data
            data += piece
    except socket.timeout:
        return None
    except OSError:
        return data


def ask(port, path, seconds):
    """GET `path` on a new connection; the answer's bytes, b"" when the
    server closed without one, None when it did not answer in time."""
    try:
        sock = socket.create_connection((HOST, port), timeout=seconds)
    except OSError:
        return b""
    with sock:
        try:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n"
                         "Connection: close\r\n\r\n".encode())
        except OSError:
            return b""
        return wait_closed(sock, seconds)


def flood(port, count):
    raise_limit(count + 1)
    socks = [socket.create_connection((HOST, port), timeout=30)
             for _ in range(count)]
    full = False
    deadline = time.monotonic() + 30
    while not full and time.monotonic() < deadline:
        probe = socket.create_connection((HOST, port), timeout=30)
        with probe:
            full = wait_closed(probe, 30) == b""
    closed = [s for s in socks if closed_by_peer(s)]
    held = [s for s in socks if s not in closed]
    for sock in held[:100]:
        sock.close()
    answered = False
    while not answered and time.monotonic() < deadline + 30:
        answer = ask(port, "/static/hello.txt", 30)
        answered = bool(answer) and answer.startswith(b"HTTP/1.1 200")
        if not answered:
            time.sleep(0.1)
    print(f"closed {len(closed)} held {len(held)} answered {int(answered)}")
    for sock in socks:
        sock.close()


def idle(port, count):
    raise_limit(count)
    socks = [socket.create_connection((HOST, port), timeout=30)
             for _ in range(count)]
    socks[0].sendall(f"GET /static/hello.txt HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
    answer = b""
    socks[0].settimeout(30)
    while b"Hello from the static folder.\n" not in answer:
        piece = socks[0].recv(65536)
        if not piece:
            break
        answer += piece
    closed = silent = 0
    for sock in socks:
        rest = wait_closed(sock, 60)
        if rest is not None:
            closed += 1
            silent += rest == b""
        sock.close()
    print(f"closed {closed} silent {silent}")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for process {pid}")


def pipeline(port, pid):
    # More than the kernel's buffers of both ends hold (4 MiB and 6 MiB by
    # default): a server that stops reading makes the writer wait for good.
    limit = 64 << 20
    bloated = 96 << 10
    before = resident_kib(pid)
    sock = socket.create_connection((HOST, port), timeout=30)
    sock.setblocking(False)
    # Short requests whose answers are pages: a server that answers them
    # all without their being read queues many times what it was sent.
    requests = b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n" * 2048
    state = {"sent": 0, "stop": False}

    def write():
        view = memoryview(requests)
        checked = 0
        while not state["stop"] and state["sent"] < limit:
            if state["sent"] - checked >= 256 << 10:
                checked = state["sent"]
                if resident_kib(pid) - before > bloated:
                    break
            try:
                n = sock.send(view[state["sent"] % len(requests):])
                state["sent"] += n
            except BlockingIOError:
                time.sleep(0.01)
            except OSError:
                break

    writer = threading.Thread(target=write)
    writer.start()
    deadline = time.monotonic() + 30
    while (state["sent"] < 65536 and writer.is_alive()
           and time.monotonic() < deadline):
        time.sleep(0.01)
    answer = ask(port, "/static/hello.txt", 30)
    during = writer.is_alive() and state["sent"] < limit
    growth = (resident_kib(pid) - before) // 1024
    state["stop"] = True
    writer.join()
    sock.close()
    answered = bool(answer) and answer.startswith(b"HTTP/1.1 200")
    print(f"answered {int(answered)} during {int(during)} growth {growth}")


def main():
    mode, port, number = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    {"flood": flood, "idle": idle, "pipeline": pipeline}[mode](port, number)


if __name__ == "__main__":
    main()
