"""Headless Chromium through chromedriver (Debian's chromium, chromium-driver
and python3-selenium) for the web page's tests.

A fresh profile for each browser; every message of the page's console is
kept, so that a test can ask for the errors among them. Every wait is
bounded. Chromium runs as root only without its sandbox, and, like every
program of these tests, only on the loopback of a private network namespace
(see in_private_netns)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
IN_NETNS = "--in-private-netns"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# The terminal's rows as the DOM renderer draws them: one div a row, cells
# spaced with no-break spaces.
TERMINAL_TEXT_JS = """
const rows = document.querySelectorAll('.xterm-rows > div');
return Array.from(rows, r => r.textContent.replace(/\\u00a0/g, ' ').replace(/\\s+$/, '')).join('\\n');
"""


def missing():
    """What this machine lacks to run a browser, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            return f"{path} is missing (Debian's {package})"
    return None


def in_private_netns(script, args):
    """Runs `script ARGS` again, marked IN_NETNS, in a network namespace of
    its own with its loopback up; SKIP where none can be made."""
    probe = subprocess.run(["unshare", "-n", "true"], stderr=subprocess.PIPE)
    if probe.returncode != 0:
        print("skipped: no private network namespace (" + probe.stderr.decode().strip() + "); it needs root")
        return SKIP
    shell = "ip link set lo up && exec \"$0\" \"$@\""
    return subprocess.run(["unshare", "-n", "sh", "-c", shell, sys.executable, script, IN_NETNS] + args).returncode


class WaitTimeout(AssertionError):
    pass


class Browser:
    """One headless Chromium with a profile of its own."""

    def __init__(self, width=1024, height=768):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="tqser-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless=new", "--disable-gpu", "--user-data-dir=" + self.profile,
                     "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-dev-shm-usage", f"--window-size={width},{height}"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # Chromium's own files (crash reports, caches) under the profile too.
        env = dict(os.environ, HOME=self.profile)
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
        self.driver.set_page_load_timeout(15)
        self.driver.set_script_timeout(10)
        self.messages = []

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def open(self, url):
        self.driver.get(url)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def console(self):
        """Every console message so far: dicts with level and message. The
        driver hands each out once, so they are gathered here."""
        self.messages += self.driver.get_log("browser")
        return self.messages

    def console_errors(self):
        return [m["message"] for m in self.console() if m.get("level") == "SEVERE"]

    def forget_console(self):
        self.console()
        self.messages = []

    def wait(self, what, probe, seconds=10, step=0.05):
        """probe() until it gives a true value, which is returned; raises
        WaitTimeout naming `what` and the last value after `seconds`."""
        end = time.monotonic() + seconds
        value = None
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() >= end:
                raise WaitTimeout(f"{what}: not within {seconds} s (last: {value!r})")
            time.sleep(step)

    def text(self, css="body"):
        """The text a reader sees in the first element matching `css`."""
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css) or ""

    def wait_text(self, needle, css="body", seconds=10):
        self.wait(f"'{needle}' in {css}", lambda: needle in self.text(css), seconds)

    def terminal_text(self):
        return self.js(TERMINAL_TEXT_JS) or ""

    def wait_terminal(self, needle, seconds=10):
        self.wait(f"'{needle}' in the terminal", lambda: needle in self.terminal_text(), seconds)

    def type_terminal(self, text):
        """Keys into the xterm terminal, as a person types them."""
        from selenium.webdriver.common.by import By

        box = self.driver.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea")
        box.send_keys(text)
