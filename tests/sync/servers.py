"""CalDAV servers from Debian's packages, each started on 127.0.0.1 with a
throwaway storage folder, and the few requests the tests make of them."""

import base64
import os
import socket
import subprocess
import time
import urllib.request

PATH = "/usr/local/bin:/usr/bin:/bin"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mkcol(title, components):
    comps = "".join(f'<C:comp name="{c}"/>' for c in components)
    return f"""<?xml version="1.0"?>
<mkcol xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><set><prop>
<resourcetype><collection/><C:calendar/></resourcetype><displayname>{title}</displayname>
<C:supported-calendar-component-set>{comps}</C:supported-calendar-component-set>
</prop></set></mkcol>"""


def item(component, *lines):
    """An item as a server holds it: one component with these content lines, CRLF line ends."""
    return "".join(line + "\r\n" for line in (
        "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Example Corp//Server//EN", f"BEGIN:{component}",
        "DTSTAMP:20250301T000000Z", *lines, f"END:{component}", "END:VCALENDAR"))


PROPFIND_NAMES = """<?xml version="1.0"?><propfind xmlns="DAV:"><prop><displayname/></prop></propfind>"""


class Server:
    """One server on a free port; `home` is the calendar home of `user`."""

    name = ""
    home = ""
    # Whether a collection takes only the kinds of items it was made for,
    # and says so in its supported-calendar-component-set.
    keeps_kinds = True

    def __init__(self, folder, user="me"):
        self.folder = folder
        self.user = user
        os.makedirs(folder)
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}/"
        self.process = subprocess.Popen(self.command(), env={"PATH": PATH, "HOME": folder, "LANG": "C.UTF-8"},
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"{self.name} did not start")

    def command(self):
        raise NotImplementedError

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def dav(self, method, path, body=None, content_type="application/xml", depth=None):
        request = urllib.request.Request(self.base + path, method=method, data=body.encode() if body else None)
        if depth is not None:
            request.add_header("Depth", depth)
        # Any password will do: neither server checks it.
        request.add_header("Authorization", "Basic " + base64.b64encode(f"{self.user}:x".encode()).decode())
        if body:
            request.add_header("Content-Type", content_type)
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.read().decode()

    def make_collection(self, name, title, components):
        self.dav("MKCOL", f"{self.home}{name}/", mkcol(title, components))

    def put(self, collection, name, text):
        self.dav("PUT", f"{self.home}{collection}/{name}", text, "text/calendar")

    def listing(self, path=""):
        """The PROPFIND answer (hrefs and display names) one level below the home or a path in it."""
        return self.dav("PROPFIND", self.home + path, PROPFIND_NAMES, depth="1")


class Radicale(Server):
    name = "Radicale"

    @property
    def home(self):
        return f"{self.user}/"

    def command(self):
        config = os.path.join(self.folder, "radicale.conf")
        with open(config, "w") as f:
            f.write(f"[server]\nhosts = 127.0.0.1:{self.port}\n[auth]\ntype = none\n"
                    f"[storage]\nfilesystem_folder = {os.path.join(self.folder, 'collections')}\n"
                    f"[logging]\nlevel = warning\n")
        return ["/usr/bin/radicale", "--config", config]


class Xandikos(Server):
    name = "Xandikos"
    home = "user/calendars/"
    keeps_kinds = False  # every collection takes every kind, whatever MKCOL asked

    def command(self):
        return ["/usr/bin/xandikos", "-d", os.path.join(self.folder, "data"), "-l", "127.0.0.1",
                "-p", str(self.port), "--autocreate"]
