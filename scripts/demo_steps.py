#!/usr/bin/env python3
"""The demo's steps: drives a running syncagent through its control API and websocket the way the
desktop interface does, and looks at the service side through drive-emulator's test routes.

Usage: demo_steps.py AGENT_PORT EMULATOR_ADDRESS WORK_DIR
"""
import base64
import json
import os
import socket
import sys
import threading
import time
import urllib.request

agent_port, emu_addr, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
api = f"http://127.0.0.1:{agent_port}"
emu = f"http://{emu_addr}"


def say(text):
    print(f"\n== {text}", flush=True)


def call(method, url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read().decode() or "null")


def agent(method, route, body=None):
    reply = call(method, api + route, body)
    if reply.get("Code") != 0:
        raise SystemExit(f"the agent refused {route}: {reply}")
    return reply.get("Data")


def remote_entries():
    """Names, sizes and parents of every entry of the demo user on the service."""
    state = call("GET", emu + "/_emulator/state?Limit=100000")["Content"]
    return {e["Id"]: e for e in state["Entries"]}


def remote_path_of(entries, e):
    parts = [e["Name"]]
    while e["ParentId"] in entries:
        e = entries[e["ParentId"]]
        parts.append(e["Name"])
    return "/" + "/".join(reversed(parts))


def remote_files():
    entries = remote_entries()
    return {remote_path_of(entries, e): e for e in entries.values()}


def wait_for(what, check, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            print(f"   ok: {what}", flush=True)
            return
        time.sleep(0.5)
    raise SystemExit(f"gave up waiting: {what}")


class Events(threading.Thread):
    """A websocket client of /ws that keeps every event it receives."""

    def __init__(self):
        super().__init__(daemon=True)
        self.events = []
        self.sock = socket.create_connection(("127.0.0.1", agent_port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{agent_port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise SystemExit(f"websocket refused: {head!r}")

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def run(self):
        try:
            while True:
                b0, b1 = self.recv_exact(2)
                size = b1 & 0x7F
                if size == 126:
                    size = int.from_bytes(self.recv_exact(2), "big")
                elif size == 127:
                    size = int.from_bytes(self.recv_exact(8), "big")
                payload = self.recv_exact(size)
                if b0 & 0x0F == 1:
                    self.events.append(json.loads(payload))
        except (EOFError, OSError):
            pass


local = os.path.join(work, "Demo")
os.makedirs(os.path.join(local, "notes"), exist_ok=True)
with open(os.path.join(local, "hello.txt"), "w") as f:
    f.write("written on this computer\n")
with open(os.path.join(local, "notes", "plan.md"), "w") as f:
    f.write("# plan\n- sync both ways\n")

events = Events()
events.start()

say("the desktop interface logs the agent in (/api/init as user demo)")
agent("POST", "/api/init", {"Endpoint": emu, "Username": "demo", "Password": os.environ["DEMO_PASSWORD"],
                            "ClientUUID": "5e0d1e2f-0000-4000-8000-00000000de00",
                            "Lang": "en-US", "AppVersion": "1.0.0", "ProjectName": "syncagent-demo"})
print("   logged in; the agent answers /api/ping with:", agent("GET", "/api/ping"))

say(f"a two-way folder between {local} and /Demo on the drive (created there on the way)")
info = agent("POST", "/api/folder/create", {
    "SyncMode": 0, "LocalRootPath": local, "RemoteRootPath": "/Demo", "RemoteRootPathID": -1,
    "ExcludePaths": [], "AutoCreatePath": True})
print(f"   folder status: {info['FolderStatus']}, remote folder id {info['RemoteRootPathID']}")

say("the two local files arrive on the service")
wait_for("/Demo/hello.txt and /Demo/notes/plan.md are on the drive",
         lambda: {"/Demo/hello.txt", "/Demo/notes/plan.md"} <= set(remote_files()))

say("a file made on the service (as another device would) arrives on this computer")
demo_id = [e for p, e in remote_files().items() if p == "/Demo"][0]["Id"]
call("POST", emu + "/_emulator/entry", {"ParentId": demo_id, "FileName": "from-the-cloud.txt",
                                         "Content": "written on another device\n"})
wait_for("from-the-cloud.txt is in the local folder",
         lambda: os.path.exists(os.path.join(local, "from-the-cloud.txt")))
print("   its content:", open(os.path.join(local, "from-the-cloud.txt")).read().strip())

say("the same new file is written on both sides while the folder is stopped: both are kept")
agent("POST", "/api/folder/stop", {"LocalRootPath": local})
with open(os.path.join(local, "shared.txt"), "w") as f:
    f.write("the local version\n")
call("POST", emu + "/_emulator/entry", {"ParentId": demo_id, "FileName": "shared.txt",
                                         "Content": "the cloud version, a bit longer\n"})
agent("POST", "/api/folder/start", {"LocalRootPath": local})
wait_for("a conflict copy sits next to shared.txt",
         lambda: len([n for n in os.listdir(local) if n.startswith("shared")]) >= 2)
for name in sorted(os.listdir(local)):
    if name.startswith("shared"):
        print(f"   {name}: {open(os.path.join(local, name)).read().strip()}")

say("a user-requested upload and download through /api/transfer")
upload_src = os.path.join(work, "report.bin")
with open(upload_src, "wb") as f:
    f.write(os.urandom(3 * 1024 * 1024))
root_id = 0
agent("POST", "/api/transfer/upload", {"Direction": "up", "Items": [{"Path": upload_src}],
                                       "Dest": {"FileId": root_id}})
wait_for("/report.bin is on the drive", lambda: "/report.bin" in remote_files())
report_id = remote_files()["/report.bin"]["Id"]
download_dir = os.path.join(work, "downloads")
os.makedirs(download_dir, exist_ok=True)
agent("POST", "/api/transfer/download", {"Direction": "down", "Items": [{"FileId": report_id}],
                                         "Dest": {"DirPath": download_dir}})
downloaded = os.path.join(download_dir, "report.bin")
wait_for("report.bin is downloaded and equal to the original",
         lambda: os.path.exists(downloaded) and open(downloaded, "rb").read() == open(upload_src, "rb").read())

say("what the websocket reported meanwhile")
kinds = {}
for e in events.events:
    kinds[e.get("EventType", "heartbeat")] = kinds.get(e.get("EventType", "heartbeat"), 0) + 1
for kind, n in sorted(kinds.items()):
    print(f"   {n:4d} x {kind}")
logs = [e["Detail"] for e in events.events if e.get("EventType") == "sync-log"]
for row in logs[:6]:
    print(f"   sync-log: {row['Path']} ({'ok' if row['EventState'] else row['Msg']})")

say("log out (/api/logout): the folders stop")
agent("POST", "/api/logout", {})
print("   done")
