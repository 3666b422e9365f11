#!/usr/bin/python3
"""The Debian package as a user gets it: built by CPack, checked by lintian,
unpacked into a temporary root with dpkg-deb -x, and every installed piece
used from there: the programs on a temporary store and the libraries they
load, the man pages, the desktop entry, the completions in real bash, zsh and
fish, and the morning brief example."""

import glob
import json
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ["TOVRIN_BUILD_DIR"]
SOURCE = os.environ["TOVRIN_SOURCE_DIR"]
# The module of tovrin-ek's code that calls libical and ICU, in the package's
# folder of the architecture's libraries.
READING = "lib/" + subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True,
                                  check=True).stdout.strip() + "/tovrin/tovrin-ek-reading.so"
BACKERY = "Bäckerei am Eck"  # a space and an accent
QUOTED = "Tom's \"best\" list"
ENDS_IN_QUOTE = 'Say "cheese"'


def run(args, env, check=True, **kwargs):
    result = subprocess.run(args, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}): {result.stderr}")
    return result


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tovrin-install-")
        packages = os.path.join(cls.dir, "packages")
        run(["cpack", "-G", "DEB", "-B", packages, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
            dict(os.environ))
        [cls.deb] = glob.glob(os.path.join(packages, "tovrin_*.deb"))
        [cls.ddeb] = glob.glob(os.path.join(packages, "tovrin-dbgsym_*.ddeb"))
        cls.root = os.path.join(cls.dir, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root], dict(os.environ))
        cls.usr = os.path.join(cls.root, "usr")
        cls.home = os.path.join(cls.dir, "home")
        os.makedirs(cls.home)

        # One store for every completion: lists and calendars whose titles
        # need quoting, and a read-only calendar.
        cls.store = os.path.join(cls.dir, "store")
        for title in ["Groceries", BACKERY, QUOTED, ENDS_IN_QUOTE]:
            cls.ek(["ensure-list", "--list", title])
        for name, title, readonly in [("work", "Café Büro", False), ("holidays", "Holidays", True)]:
            collection = os.path.join(cls.store, "local", name)
            os.makedirs(collection)
            for file, text in [("displayname", title), ("components", "VEVENT\n")] + [("readonly", "")] * readonly:
                with open(os.path.join(collection, file), "w") as f:
                    f.write(text)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    @classmethod
    def env(cls, store=None, **extra):
        env = {"PATH": f"{cls.usr}/bin:/usr/bin:/bin", "HOME": cls.home, "TZ": "UTC", "LANG": "C.UTF-8",
               "LC_ALL": "C.UTF-8", "TOVRIN_EK_STORE": store or cls.store, "TERM": "xterm"}
        env.update(extra)
        return env

    @classmethod
    def ek(cls, args, **env):
        return json.loads(run([f"{cls.usr}/bin/tovrin-ek"] + args, cls.env(**env)).stdout)

    def table(self):
        """The command table as the completions carry it: word -> options."""
        with open(f"{self.usr}/share/bash-completion/completions/tovrin-ek") as f:
            text = re.search(r"^_tovrin_ek_table='([^']*)'$", f.read(), re.M).group(1)
        return {line.split()[0]: line.split()[1:] for line in text.split("\n")}

    def today(self):
        return run(["date", "+%F"], self.env()).stdout.strip()

    def test_package_fields(self):
        fields = run(["dpkg-deb", "-f", self.deb], self.env()).stdout
        self.assertRegex(fields, r"(?m)^Package: tovrin$")
        self.assertRegex(fields, r"(?m)^Architecture: amd64$")
        # Taken from the libraries the programs load, not written out.
        depends = re.search(r"(?m)^Depends: (.*)$", fields).group(1)
        self.assertEqual(sorted(re.sub(r" \(.*\)", "", package) for package in depends.split(", ")),
                         ["libc6", "libgcc-s1", "libical3", "libicu72", "libstdc++6"])
        self.assertRegex(fields, r"(?m)^Recommends: vdirsyncer, xdg-utils$")
        self.assertRegex(fields, r"(?m)^Suggests: khal, todoman, jq$")
        self.assertRegex(fields, r"(?m)^Description: JSON access to calendars and reminders for shell scripts\n"
                                 r" tovrin-ek gives ")

    def test_files_installed(self):
        files = sorted(os.path.relpath(os.path.join(d, f), self.root)
                       for d, _, names in os.walk(self.root) for f in names)
        self.assertEqual(files, [
            "usr/bin/tovrin-app",
            "usr/bin/tovrin-ek",
            "usr/bin/tovrin-mcp",
            f"usr/{READING}",
            "usr/share/applications/tovrin-app.desktop",
            "usr/share/bash-completion/completions/tovrin-ek",
            "usr/share/doc/tovrin/README.md",
            "usr/share/doc/tovrin/changelog.gz",
            "usr/share/doc/tovrin/copyright",
            "usr/share/doc/tovrin/examples/link-collections",
            "usr/share/doc/tovrin/examples/morning-brief",
            "usr/share/doc/tovrin/examples/refresh",
            "usr/share/fish/vendor_completions.d/tovrin-ek.fish",
            "usr/share/icons/hicolor/scalable/apps/tovrin-app.svg",
            "usr/share/man/man1/tovrin-app.1.gz",
            "usr/share/man/man1/tovrin-ek.1.gz",
            "usr/share/man/man1/tovrin-mcp.1.gz",
            "usr/share/man/man5/tovrin-store.5.gz",
            "usr/share/man/man7/tovrin-build.7.gz",
            "usr/share/tovrin/schema/add-event.schema.json",
            "usr/share/tovrin/schema/add-reminder.schema.json",
            "usr/share/tovrin/schema/calendars.schema.json",
            "usr/share/tovrin/schema/complete-reminder.schema.json",
            "usr/share/tovrin/schema/completed.schema.json",
            "usr/share/tovrin/schema/ensure-list.schema.json",
            "usr/share/tovrin/schema/error.schema.json",
            "usr/share/tovrin/schema/events.schema.json",
            "usr/share/tovrin/schema/reminder-lists.schema.json",
            "usr/share/tovrin/schema/reminders.schema.json",
            "usr/share/zsh/vendor-completions/_tovrin-ek",
        ])
        listing = run(["dpkg-deb", "-c", self.deb], self.env()).stdout
        self.assertNotRegex(listing, r"(?m)^\S+ (?!root/root)", "every file belongs to root")
        self.assertRegex(listing, r"(?m)^-rwxr-xr-x root/root .* \./usr/bin/tovrin-ek$")

    def test_lintian_finds_no_error_or_warning(self):
        result = run(["lintian", "--pedantic", "--display-info", "--tag-display-limit", "0", self.deb],
                     dict(os.environ), check=False)
        tags = [line for line in result.stdout.splitlines() if re.match(r"[A-Z]: ", line)]
        self.assertEqual([tag for tag in tags if tag[0] in "EW"], [], result.stdout + result.stderr)
        # Every note left is named, with its reason, beside the package's rules.
        with open(os.path.join(SOURCE, "dist/lintian-info")) as f:
            named = re.findall(r"(?m)^([a-z0-9-]+):", f.read())
        for tag in tags:
            self.assertIn(tag.split()[2], named, tag)

    def test_programs_load_debians_libraries_hardened_and_stripped(self):
        # tovrin-ek loads libical and ICU only with its module, when a run first needs them.
        programs = sorted(os.listdir(f"{self.usr}/bin"))
        objects = [f"bin/{program}" for program in programs] + [READING]
        for name in objects:
            libraries = {"libc.so.6"}
            if name in ("bin/tovrin-ek", READING):
                libraries |= {"libstdc++.so.6"}
            if name == READING:
                libraries |= {"libical.so.3", "libicuuc.so.72"}
            path = f"{self.usr}/{name}"
            dynamic = run(["readelf", "--dynamic", "--program-headers", path], self.env()).stdout
            needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic))
            self.assertLessEqual(libraries, needed, name)
            if name.startswith("bin/"):
                self.assertNotIn("libical.so.3", needed, name)
                self.assertIn("INTERP", dynamic, name)  # loaded by ld.so: not static
                self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE", name)
            else:
                self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW", name)
            self.assertIn("GNU_RELRO", dynamic, name)
            loaded = run(["ldd", path], self.env()).stdout
            self.assertNotIn("not found", loaded, name)
            for library in libraries:
                self.assertRegex(loaded, rf"(?m)^\s+{re.escape(library)} => /", name)
            self.assertIn(", stripped", run(["file", path], self.env()).stdout, name)
        # The symbols stripped off are in the debug package, by build id.
        debug = run(["dpkg-deb", "-c", self.ddeb], self.env()).stdout
        self.assertEqual(len(re.findall(r"\./usr/lib/debug/\.build-id/../.*\.debug$", debug, re.M)), len(objects),
                         debug)

    def test_installed_program_runs_on_a_store(self):
        store = os.path.join(self.dir, "fresh")
        added = self.ek(["add-reminder", "--list", "Reminders", "--title", "Oat milk"], store=store)
        self.assertEqual(added["title"], "Oat milk")
        self.assertEqual([r["title"] for r in self.ek(["reminders", "--list", "Reminders"], store=store)],
                         ["Oat milk"])

    def test_installed_mcp_server_runs_the_installed_tool(self):
        """tovrin-mcp runs the tovrin-ek beside it, and its output schemas are the installed files."""
        lines = [{"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
                 {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "reminder-lists"}}]
        out = subprocess.run([f"{self.usr}/bin/tovrin-mcp"], env=self.env(), capture_output=True, text=True,
                             input="".join(json.dumps(line) + "\n" for line in lines), check=True).stdout
        tools, call = (json.loads(line)["result"] for line in out.splitlines())
        with open(f"{self.usr}/share/tovrin/schema/ensure-list.schema.json") as f:
            self.assertIn(json.load(f), [tool["outputSchema"] for tool in tools["tools"]])
        self.assertEqual(call["structuredContent"], {"reminder_lists": self.ek(["reminder-lists"])})

    def test_date_forms_in_the_documentation(self):
        env = self.env(TZ="Europe/Berlin")
        for command, accepted in [("date -Iseconds", True), ("date -u +%FT%TZ", True), ("date +%F", True),
                                  ("date -d '+2 hours' -Iseconds", True), ("date --rfc-3339=seconds", False),
                                  ("date -Ins", False), ("date +%FT%T", False), ("date +%FT%T%z", False)]:
            date = run(["sh", "-c", command], env).stdout.strip()
            result = run([f"{self.usr}/bin/tovrin-ek", "completed", "--list", "Groceries", "--start", date,
                          "--end", date], env, check=False)
            self.assertEqual(result.returncode, 0 if accepted else 1, command)
            if not accepted:
                self.assertEqual(result.stderr, f"tovrin-ek: cannot parse date '{date}'\n")

    def test_desktop_entry_is_valid(self):
        result = run(["desktop-file-validate", f"{self.usr}/share/applications/tovrin-app.desktop"], self.env(),
                     check=False)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_man_pages_render_without_warnings(self):
        for page in ["man1/tovrin-ek.1", "man1/tovrin-app.1", "man1/tovrin-mcp.1", "man5/tovrin-store.5",
                     "man7/tovrin-build.7"]:
            path = f"{self.usr}/share/man/{page}.gz"
            groff = run(["sh", "-c", 'zcat "$0" | groff -man -ww -z', path], self.env(), check=False)
            self.assertEqual((groff.returncode, groff.stderr), (0, ""), page)
            # scdoc opens every section with a paragraph macro that mandoc
            # notes as redundant; anything else mandoc warns about counts.
            lint = run(["mandoc", "-T", "lint", "-W", "warning", path], self.env(), check=False)
            self.assertEqual([line for line in lint.stdout.splitlines() if "skipping paragraph macro" not in line],
                             [], page)

    def test_man_page_covers_every_command_option_and_message(self):
        with open(os.path.join(SOURCE, "dist/man/tovrin-ek.1.scd")) as f:
            page = f.read().replace("*", "")
        for word, options in self.table().items():
            self.assertIn(f"\n## {word}\n", page)
            for option in options:
                self.assertRegex(page, rf"\n{word} .*{option} ", word)
        for source in glob.glob(os.path.join(SOURCE, "ek/**/*.cpp"), recursive=True):
            with open(source) as f:
                for message in re.findall(r'\bfail\("([^"]+)"', f.read()):
                    self.assertIn(message, page, source)

    def test_completions_carry_the_options_the_commands_read(self):
        read = set()
        for source in glob.glob(os.path.join(SOURCE, "ek/**/*.cpp"), recursive=True):
            with open(source) as f:
                read |= set(re.findall(r'\boption\("([a-z-]+)"', f.read()))
        offered = {option[2:] for options in self.table().values() for option in options}
        self.assertEqual(offered, read)

    # bash, driven as readline would: COMP_WORDS and COMP_CWORD, then the
    # function that the completion registered for tovrin-ek.
    def bash_complete(self, words, **env):
        line = " ".join(words)
        script = ('. /usr/share/bash-completion/bash_completion\n'
                  f'. {self.usr}/share/bash-completion/completions/tovrin-ek\n'
                  'read -r function < <(complete -p tovrin-ek | grep -o -- "-F [^ ]*" | cut -c4-)\n'
                  'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}\n'
                  '"$function" tovrin-ek "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"\n'
                  '((${#COMPREPLY[@]} == 0)) || printf "%s\\n" "${COMPREPLY[@]}"\n')
        result = run(["bash", "--norc", "--noprofile", "-c", script, "bash"] + words, self.env(**env))
        self.assertEqual(result.stderr, "", line)
        return result.stdout.splitlines()

    def test_bash(self):
        for words, expected in [
            (["tovrin-ek", "comp"], ["complete-reminder", "completed"]),
            (["tovrin-ek", "events", "--s"], ["--start", "--settle"]),
            (["tovrin-ek", "add-reminder", "--list", "Groceries", ""], ["--title", "--notes", "--due"]),
            (["tovrin-ek", "reminders", "--list", "Bä"], ["Bäckerei\\ am\\ Eck"]),
            (["tovrin-ek", "reminders", "--list", "Bäckerei\\ a"], ["Bäckerei\\ am\\ Eck"]),
            (["tovrin-ek", "reminders", "--list", "'Bä"], [BACKERY]),
            (["tovrin-ek", "reminders", "--list", "Tom"], ["Tom\\'s\\ \\\"best\\\"\\ list"]),
            (["tovrin-ek", "reminders", "--list", '"Tom'], ["Tom's \\\"best\\\" list"]),
            # An escaped quote at the end would keep readline from closing the quote.
            (["tovrin-ek", "reminders", "--list", '"Say'], ['Say \\"cheese\\""']),
            (["tovrin-ek", "add-event", "--calendar", ""], ["Calendar", "Café\\ Büro"]),
            (["tovrin-ek", "calendars", "--list", ""], []),
            (["tovrin-ek", "add-reminder", "--due", ""], [self.today()]),
            (["tovrin-ek", "add-reminder", "--title", ""], []),
        ]:
            self.assertEqual(self.bash_complete(words), expected, words)

    def test_missing_store_completes_nothing_and_stays_missing(self):
        missing = os.path.join(self.dir, "missing", "store")
        words = ["tovrin-ek", "reminders", "--list", ""]
        self.assertEqual(self.bash_complete(words, store=missing), [])
        self.assertEqual(self.fish_complete(" ".join(words), store=missing), [])
        self.assertEqual(self.zsh_run("tovrin-ek reminders --list \t", store=missing), ["reminders", "--list"])
        self.assertFalse(os.path.exists(os.path.dirname(missing)))

    # fish, through its own `complete -C`.
    def fish_complete(self, line, **env):
        command = (f"set fish_complete_path {self.usr}/share/fish/vendor_completions.d; "
                   f"complete -C {shlex_quote(line)}")
        result = run(["fish", "--no-config", "-c", command], self.env(**env))
        self.assertEqual(result.stderr, "", line)
        return [candidate.split("\t")[0] for candidate in result.stdout.splitlines()]

    def test_fish(self):
        for line, expected in [
            ("tovrin-ek comp", ["complete-reminder", "completed"]),
            ("tovrin-ek events --s", ["--settle", "--start"]),
            ("tovrin-ek reminders --list Bä", [BACKERY]),
            ("tovrin-ek reminders --list Tom", [QUOTED]),
            ("tovrin-ek reminders --list -", []),  # a value is due, not another option
            ("tovrin-ek add-event --calendar ", ["Café Büro", "Calendar"]),
            ("tovrin-ek add-reminder --due ", [self.today()]),
        ]:
            self.assertEqual(sorted(self.fish_complete(line)), expected, line)

    # zsh, interactive on a terminal with compinit, as a user types: each
    # line ends in a tab and a return, and the completed command line runs a
    # stand-in for tovrin-ek that prints its arguments one a line.
    def zsh_run(self, typed, **env):
        zdotdir = tempfile.mkdtemp(dir=self.dir)
        pid, terminal = pty.fork()
        if pid == 0:
            os.execve("/usr/bin/zsh", ["zsh", "-f", "-i"], self.env(ZDOTDIR=zdotdir, **env))
        setup = (f"fpath=({self.usr}/share/zsh/vendor-completions $fpath); autoload -Uz compinit; "
                 f"compinit -u -d {zdotdir}/.zcompdump; PS1=; tovrin-ek() {{ printf '<%s>\\n' \"$@\" }}\n")
        os.write(terminal, (setup + typed + "\n" + "print DO''NE; exit\n").encode())
        output = b""
        deadline = time.monotonic() + 60
        while b"DONE" not in output and time.monotonic() < deadline:
            if select.select([terminal], [], [], 1)[0]:
                try:
                    output += os.read(terminal, 65536)
                except OSError:
                    break
        os.close(terminal)
        os.waitpid(pid, 0)
        return re.findall(r"^<(.*)>\r?$", output.decode(errors="replace"), re.M)

    def test_zsh(self):
        for typed, expected in [
            ("tovrin-ek ensure\t", ["ensure-list"]),
            ("tovrin-ek events --se\t", ["events", "--settle"]),
            ("tovrin-ek reminders --list Bä\t", ["reminders", "--list", BACKERY]),
            ("tovrin-ek reminders --list Tom\t", ["reminders", "--list", QUOTED]),
            ("tovrin-ek add-event --calendar Caf\t", ["add-event", "--calendar", "Café Büro"]),
            ("tovrin-ek add-event --calendar Hol\t", ["add-event", "--calendar", "Hol"]),
            ("tovrin-ek add-reminder --due \t", ["add-reminder", "--due", self.today()]),
        ]:
            self.assertEqual(self.zsh_run(typed), expected, typed)

    def test_morning_brief(self):
        env = self.env(store=os.path.join(self.dir, "brief"), TZ="America/New_York")
        today = run(["date", "+%F"], env).stdout.strip()
        yesterday = run(["date", "-d", "yesterday", "+%F"], env).stdout.strip()
        tomorrow = run(["date", "-d", "tomorrow", "+%F"], env).stdout.strip()
        ek = f"{self.usr}/bin/tovrin-ek"
        for args in [
            ["add-event", "--calendar", "Calendar", "--title", "Dentist", "--start", f"{today}T09:30:00-05:00",
             "--end", f"{today}T10:15:00-05:00", "--location", "Main St 1"],
            ["add-event", "--calendar", "Calendar", "--title", "Holiday", "--all-day", "1", "--start", today,
             "--end", tomorrow],
            ["add-event", "--calendar", "Calendar", "--title", "Tomorrow", "--start", tomorrow, "--end", tomorrow],
            ["ensure-list", "--list", "Groceries"],
            ["add-reminder", "--list", "Groceries", "--title", "Bread"],
            ["add-reminder", "--list", "Groceries", "--title", "Oat milk", "--due", today],
            ["add-reminder", "--list", "Reminders", "--title", "Call Anna", "--due", yesterday],
        ]:
            run([ek] + args, env)
        ids = {r["title"]: r["id"] for name in ["Groceries", "Reminders"]
               for r in self.ek(["reminders", "--list", name], store=env["TOVRIN_EK_STORE"])}
        brief = run([f"{self.usr}/share/doc/tovrin/examples/morning-brief"], env)
        # The timed event's zone offset follows the season, so compare its local time.
        dentist = run(["date", "-d", f"{today}T09:30:00-05:00", "+%H:%M"], env).stdout.strip()
        dentist_end = run(["date", "-d", f"{today}T10:15:00-05:00", "+%H:%M"], env).stdout.strip()
        self.assertEqual(brief.stdout.splitlines(), [
            f"Today, {today}",
            "  all day      Holiday",
            f"  {dentist}-{dentist_end}  Dentist (Main St 1)",
            "Reminders",
            f"  Groceries: Oat milk (due today)  [{ids['Oat milk']}]",
            f"  Groceries: Bread  [{ids['Bread']}]",
            f"  Reminders: Call Anna (overdue since {yesterday})  [{ids['Call Anna']}]",
        ])
        self.assertEqual(brief.stderr, "")


def shlex_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


if __name__ == "__main__":
    unittest.main()
