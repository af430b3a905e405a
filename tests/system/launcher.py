#!/usr/bin/python3
"""A super-server of our own: accepts TCP connections and starts the server
for each with the connection on descriptors 0 and 1, the way inetd does.

usage: launcher.py [--once] HOST PORT PROGRAM [ARGS...]
Prints "LISTENING <port>" once ready and "EXIT <pid> <status>" per child.
"""
import socket
import subprocess
import sys
import threading


class Launcher:
    """Listens on HOST:PORT; each accepted connection starts PROGRAM."""

    def __init__(self, host, port, argv):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.argv = argv
        self.children = []
        self.lock = threading.Lock()

    def accept_one(self, timeout=None):
        self.listener.settimeout(timeout)
        connection, _ = self.listener.accept()
        try:
            # Popen restores SIGPIPE and friends to their defaults.
            child = subprocess.Popen(self.argv, stdin=connection, stdout=connection,
                                     stderr=subprocess.DEVNULL, close_fds=True)
        finally:
            connection.close()
        with self.lock:
            self.children.append(child)
        return child

    def serve_forever(self, report=None):
        while True:
            try:
                child = self.accept_one()
            except OSError:
                return
            if report:
                threading.Thread(target=report, args=(child,), daemon=True).start()

    def close(self):
        self.listener.close()


def main():
    args = sys.argv[1:]
    once = args and args[0] == "--once"
    if once:
        args = args[1:]
    host, port, argv = args[0], int(args[1]), args[2:]
    launcher = Launcher(host, port, argv)
    print(f"LISTENING {launcher.port}", flush=True)

    def report(child):
        print(f"EXIT {child.pid} {child.wait()}", flush=True)

    if once:
        child = launcher.accept_one()
        status = child.wait()
        print(f"EXIT {child.pid} {status}", flush=True)
        sys.exit(status)
    try:
        launcher.serve_forever(report)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
