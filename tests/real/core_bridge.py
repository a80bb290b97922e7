# Drives `kembry --headless` the way its page does: one WebSocket to /ipc with the token of the
# page address, commands sent as {id, cmd, args} and answered with {id, ok} or {id, err}.
import base64
import json
import os
import socket
import struct
import subprocess
import tempfile
import shutil
import time


class CoreError(Exception):
    pass


class Core:
    def __init__(self, kembry, extra_path=None):
        self.box = tempfile.mkdtemp(prefix="kembry-real-")
        runtime = os.path.join(self.box, "run")
        os.mkdir(runtime, 0o700)
        home = os.path.join(self.box, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("PIP_") and k not in ("PYTHONHOME", "PYTHONPATH", "KEMBRY_ENDPOINTS_FILE",
                                                          "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        if extra_path:
            env["PATH"] = extra_path + os.pathsep + env.get("PATH", "")
        self.process = subprocess.Popen([kembry, "--headless"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        address = None
        deadline = time.monotonic() + 60
        while address is None:
            line = self.process.stdout.readline()
            if not line:
                raise CoreError("kembry --headless ended before it printed its address")
            if line.startswith("http://"):
                address = line.strip()
            if time.monotonic() > deadline:
                raise CoreError("kembry --headless printed no address within 60 s")
        self.port = int(address.split(":")[2].split("/")[0])
        token = address.split("#token=", 1)[1]
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        host = "127.0.0.1:{}".format(self.port)
        self.sock.sendall((
            "GET /ipc?token={}&window=main HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        ).format(token, host, host, key).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise CoreError("the core closed the socket during the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise CoreError("handshake refused: " + head.decode(errors="replace"))
        self.next_id = 1

    def _read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise CoreError("the core closed the socket")
            data += chunk
        return data

    def _send_frame(self, opcode, payload):
        mask = os.urandom(4)
        size = len(payload)
        if size < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | size)
        elif size < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, size)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, size)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _read_message(self):
        parts = []
        while True:
            first, second = self._read_exact(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack("!H", self._read_exact(2))[0]
            elif size == 127:
                size = struct.unpack("!Q", self._read_exact(8))[0]
            mask = self._read_exact(4) if second & 0x80 else None
            payload = self._read_exact(size)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0x8:
                raise CoreError("the core closed the socket")
            if opcode in (0x1, 0x2, 0x0):
                parts.append(payload)
                if first & 0x80:
                    return json.loads(b"".join(parts).decode())

    def invoke(self, cmd, args=None, timeout=300):
        """Runs one command; returns its ok value or raises CoreError with its error text."""
        call_id = self.next_id
        self.next_id += 1
        self._send_frame(0x1, json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}).encode())
        self.sock.settimeout(timeout)
        while True:
            message = self._read_message()
            if message.get("id") != call_id or "progress" in message:
                continue
            if "ok" in message:
                return message["ok"]
            raise CoreError(message.get("err"))

    def close(self):
        try:
            self.sock.close()
        finally:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process.stdout.close()
            shutil.rmtree(self.box, ignore_errors=True)
