#!/usr/bin/python3
"""Drives headless Chromium through velkaro for the end-to-end browser test.

Chromium talks to nothing but loopback: every request goes through the
proxy on 127.0.0.1 (loopback included), its own name resolution is switched
off, its background services are off, and the DevTools endpoint listens on
127.0.0.1.  Each run uses a fresh profile directory and ends the browser by
its own process id.  Every wait is bounded.

One phase per run (argument --phase):
  edit    log in, add a URL-filter entry through the dialog, save the file
  check   log in, read the entry back, and see the proxy block its URL
  attack  log in (when credentials are given), then open each foreign page,
          which tries every change; open the page at --follow at the end
  frame   log in at --frame's interface, then open a page this driver serves
          on --frame-host that shows --frame in a nearly transparent frame,
          and click where the frame's Clone button lies
  patterns  add entries with patterns that do not compile (--cases, JSON),
          and read what the dialog answers
  reload  submit the log's Clear, the cache's Delete matches and a prefetch
          add (--queue), and reload each page the answer led to
The result is one JSON object on standard output; screenshots of the main
pages go to --out.  Exit status 0 when the phase ran through, 1 otherwise.
"""
import argparse
import base64
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

import websocket

INTERFACE = "http://velkaro.proxy/"


class Failed(Exception):
    pass


def free_port():
    """A loopback port below the ephemeral range that was free a moment ago."""
    rng = random.Random(os.getpid() ^ int(time.time()))
    for _ in range(200):
        port = rng.randrange(20000, 32000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise Failed("no free port for DevTools")


class Browser:
    def __init__(self, chromium, proxy_port, out, direct=()):
        self.out = out
        self.profile = tempfile.mkdtemp(prefix="velkaro-chromium-", dir=out)
        # Chromium leaves scratch directories in TMPDIR when it is stopped:
        # they go with this one instead of piling up in /tmp.  It stays
        # short, as the sockets chromium makes there must fit a socket path.
        self.scratch = tempfile.mkdtemp(prefix="vk-chromium-")
        self.port = free_port()
        self.next_id = 0
        self.events = []
        self.reported = []
        args = [
            chromium,
            "--headless=new",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--user-data-dir=" + self.profile,
            "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=%d" % self.port,
            "--proxy-server=http://127.0.0.1:%d" % proxy_port,
            # Loopback addresses too go through the proxy, but for the
            # host:port entries asked for (the proxy's own port, reached
            # as a web server).
            "--proxy-bypass-list=" + ";".join(["<-loopback>"] + list(direct)),
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-default-apps",
            "--disable-domain-reliability",
            "--disable-client-side-phishing-detection",
            "--metrics-recording-only",
            "--no-pings",
            "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
            "--password-store=basic",
            "--window-size=1200,1000",
            "about:blank",
        ]
        self.log = open(os.path.join(out, "chromium.log"), "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log, start_new_session=True,
                                     env=dict(os.environ, TMPDIR=self.scratch))
        self.ws = websocket.create_connection(self._page_socket(), timeout=30,
                                              suppress_origin=True)
        self.call("Page.enable")
        self.call("Runtime.enable")

    def _page_socket(self):
        # The DevTools endpoint itself, never through any proxy.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failed("chromium ended with status %s" % self.proc.returncode)
            try:
                with opener.open("http://127.0.0.1:%d/json/list" % self.port, timeout=2) as r:
                    for target in json.load(r):
                        if target.get("type") == "page":
                            return target["webSocketDebuggerUrl"]
            except OSError:
                pass
            time.sleep(0.1)
        raise Failed("chromium did not open its DevTools endpoint")

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def _receive(self, deadline):
        self.ws.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            message = json.loads(self.ws.recv())
        except websocket.WebSocketTimeoutException:
            return None
        # What the browser reported, kept for phases that look at it.
        if "method" in message:
            self.reported.append(message)
        return message

    def call(self, method, params=None, timeout=30):
        self.next_id += 1
        mine = self.next_id
        self.ws.send(json.dumps({"id": mine, "method": method, "params": params or {}}))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self._receive(deadline)
            if message is None:
                continue
            if message.get("id") == mine:
                if "error" in message:
                    raise Failed("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)
        raise Failed("no answer to " + method)

    def wait_event(self, name, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == name:
                    del self.events[: i + 1]
                    return e
            if time.monotonic() >= deadline:
                raise Failed("no " + name)
            message = self._receive(deadline)
            if message is not None and "method" in message:
                self.events.append(message)

    def eval(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise Failed("script failed: %s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def navigate(self, url):
        self.events.clear()
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def reload(self):
        """Reloads the page as the browser's reload button does."""
        self.events.clear()
        self.call("Page.reload")
        self.wait_event("Page.loadEventFired")

    def click_at(self, x, y):
        """A mouse click at a point of the window, as the user makes it."""
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                   "clickCount": 1})

    def click(self, selector):
        """Clicks the element and waits for the page it leads to."""
        self.click_element("document.querySelector(%s)" % json.dumps(selector), selector)

    def submit(self, field):
        """Clicks the submit button of the form that holds the field."""
        # The editor's forms stand between table rows, where the parser
        # leaves the form element empty: its controls are found through it.
        self.click_element("(() => { const f = (document.querySelector(%s) || {}).form;"
                           " return f ? Array.from(f.elements).find(e => e.type === 'submit') : null; })()"
                           % json.dumps(field), "the form of " + field)

    def click_element(self, expression, what):
        self.events.clear()
        if not self.eval("(() => { const e = %s; if (!e) return false; e.click(); return true; })()"
                         % expression):
            raise Failed("nothing matches " + what)
        self.wait_event("Page.loadEventFired")

    def type_into(self, selector, text, clear=True):
        """Focuses the field and types text as a keyboard or an IME would."""
        if not self.eval("(() => { const e = document.querySelector(%s); if (!e) return false;"
                         " e.focus(); if (%s) e.value = ''; return true; })()"
                         % (json.dumps(selector), "true" if clear else "false")):
            raise Failed("no field " + selector)
        self.call("Input.insertText", {"text": text})

    def text(self):
        return self.eval("document.body ? document.body.innerText : ''") or ""

    def html(self):
        return self.eval("document.documentElement.outerHTML") or ""

    def url(self):
        return self.eval("location.href")

    def screenshot(self, name):
        shot = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(os.path.join(self.out, name + ".png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))


def login(b, user, password, base=INTERFACE):
    b.navigate(base + "config")
    if "Web interface login" not in b.text():
        if user:
            raise Failed("no login form")
        return
    b.screenshot("login")
    b.type_into("input[name=username]", user)
    b.type_into("input[name=password]", password)
    b.submit("input[name=password]")
    if "Select a Section to Configure" not in b.text():
        b.screenshot("login-failed")
        raise Failed("login did not hold: " + b.text()[:500])


def phase_edit(b, a, result):
    login(b, a.user, a.password)
    b.navigate(INTERFACE + "config?section=url-filtering")
    b.screenshot("section")
    b.click('a[href*="subsection=deny"][href*="dialog=show"]')
    b.screenshot("dialog")
    b.eval("document.querySelector('input[name=F0][value=true]').checked = true")
    b.type_into("input[name=F1]", a.comment)
    b.type_into("input[name=F4]", a.path)
    b.submit("input[name=action][value=add]")
    result["after_add"] = b.url()
    b.screenshot("added")
    if a.comment not in b.text():
        raise Failed("the new entry is not on the section page: " + b.text()[:2000])
    # A reload of the page the action led to repeats nothing.
    b.navigate(b.url())
    result["entries_after_reload"] = b.html().count('name="action" value="clone"')
    b.navigate(INTERFACE + "save")
    b.screenshot("save")
    b.submit("input[name=filename]")
    b.screenshot("saved")
    result["save"] = "File saved" in b.text()
    b.navigate(b.url())
    result["save_after_reload"] = "File saved" in b.text()


def phase_check(b, a, result):
    login(b, a.user, a.password)
    b.navigate(INTERFACE + "config?section=url-filtering")
    b.screenshot("section")
    result["comment_shown"] = a.comment in b.text()
    result["entries"] = b.html().count('name="action" value="clone"')
    b.navigate(a.blocked)
    b.screenshot("blocked")
    result["blocked"] = "is blocked" in b.text()


def phase_attack(b, a, result):
    login(b, a.user, a.password)
    b.navigate(INTERFACE + "config?section=url-filtering")
    entry = b.eval("(() => { const e = document.querySelector('input[name=id]');"
                   " return e ? e.value : ''; })()") or ""
    done = []
    for page in a.attack:
        b.navigate(page + ("&" if "?" in page else "?") + "id=" + entry)
        deadline = time.monotonic() + 30
        while b.eval("document.title") != "done" and time.monotonic() < deadline:
            time.sleep(0.1)
        b.screenshot("attack-%d" % len(done))
        done.append(b.eval("document.title"))
        # A top-level navigation, as a click on a link would make.
        b.click("#go")
    result["attacks"] = done
    b.navigate(INTERFACE + "log")
    b.screenshot("log")
    result["log_size"] = b.eval("document.querySelector('input[name=size]').value")
    b.navigate(INTERFACE + "config?section=url-filtering")
    result["entries"] = b.html().count('name="action" value="clone"')
    b.navigate(INTERFACE + "prefetch")
    result["prefetch_rows"] = b.html().count("<tr class=\"listeven\">")
    b.navigate(INTERFACE + "config?section=general")
    b.screenshot("general")
    result["hostname"] = b.eval("document.querySelector('input[name=F0]').value")


class ForeignSite:
    """Serves one page on a loopback address of its own, for the browser
    (through the proxy) only."""

    def __init__(self, host, page):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = None
        for _ in range(20):
            try:
                self.server = HTTPServer((host, free_port()), Handler)
                break
            except OSError:
                continue
        if self.server is None:
            raise Failed("no port for the foreign page")
        self.url = "http://%s:%d/page" % (host, self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def clone_buttons(b):
    return b.html().count('name="action" value="clone"')


def phase_frame(b, a, result):
    base = a.frame[: a.frame.index("config")]
    login(b, a.user, a.password, base)
    b.navigate(a.frame)
    result["entries_before"] = clone_buttons(b)
    # Where the Clone button lies when the page is drawn at this width: the
    # foreign page moves its frame so that the button comes under its own.
    spot = b.eval("(() => { const e = Array.from(document.querySelectorAll('input[type=submit]'))"
                  ".find(i => i.value === 'Clone'); if (!e) return null; const r = e.getBoundingClientRect();"
                  " return [r.left + r.width / 2, r.top + window.scrollY + r.height / 2,"
                  " document.documentElement.clientWidth]; })()")
    if not spot:
        raise Failed("no Clone button on " + a.frame)
    x, y, width = spot
    click_y = 300
    page = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>win a prize</title></head>"
            "<body style=\"margin:0\"><button style=\"position:absolute;left:%dpx;top:%dpx\">Claim</button>"
            "<iframe id=\"f\" src=\"%s\" style=\"position:absolute;left:0;top:%dpx;width:%dpx;"
            "height:4000px;border:0;opacity:0.05\"></iframe></body></html>"
            % (int(x) - 20, click_y - 10, a.frame, int(click_y - y), int(width)))
    site = ForeignSite(a.frame_host, page)
    try:
        b.call("Log.enable")
        b.call("Audits.enable")
        b.reported.clear()
        b.navigate(site.url)
        time.sleep(1)
        b.screenshot("framed")
        b.click_at(x, click_y)
        time.sleep(2)
        # Collect what the browser said meanwhile.
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            message = b._receive(deadline)
            if message is not None and "method" in message:
                b.events.append(message)
        # Chromium says so when a frame is refused to the page.
        said = json.dumps([e for e in b.reported if e["method"] in ("Log.entryAdded", "Audits.issueAdded")])
        result["blocked"] = ("X-Frame-Options" in said or "frame-ancestors" in said)
    finally:
        site.close()
    b.navigate(a.frame)
    result["entries_after"] = clone_buttons(b)


def phase_patterns(b, a, result):
    login(b, a.user, a.password)
    outcomes = []
    for case in json.loads(a.cases):
        page = INTERFACE + "config?section=" + case["section"]
        b.navigate(page)
        before = clone_buttons(b)
        b.navigate(page + "&subsection=" + case["subsection"] + "&dialog=show")
        for name, value in case["fields"].items():
            if value in ("true", "false"):
                b.eval("document.querySelector('input[name=%s][value=%s]').checked = true" % (name, value))
            else:
                b.type_into("input[name=%s]" % name, value)
        b.submit("input[name=action][value=add]")
        shown = b.text()
        kept = {name: b.eval("(() => { const e = document.querySelector('input[name=%s][type=text]');"
                             " return e ? e.value : null; })()" % name)
                for name, value in case["fields"].items() if value not in ("true", "false")}
        b.screenshot("pattern-%d" % len(outcomes))
        b.navigate(page)
        n = len(outcomes)
        outcomes.append(n)
        # Flat fields: what the dialog said, whether every typed value came
        # back in its field, and how many entries the section gained.
        result["said_%d" % n] = case.get("message", "") != "" and case["message"] in shown
        result["kept_%d" % n] = all(kept[name] == case["fields"][name] for name in kept)
        result["added_%d" % n] = clone_buttons(b) - before
        if not result["said_%d" % n]:
            result["shown_%d" % n] = shown[:1500]


def phase_reload(b, a, result):
    login(b, a.user, a.password)
    steps = []
    # Clear, then a marked line logged, then a reload of the page the
    # answer led to: the line is still there unless the reload cleared.
    b.navigate(INTERFACE + "log")
    b.eval("document.querySelector('input[name=clear]').checked = true")
    b.submit("input[name=clear]")
    steps.append({"page": "log", "url": b.url()})
    b.eval("fetch('log?pattern=reload-marker((').then(r => r.text()).then(() => true)")
    b.reload()
    b.navigate(INTERFACE + "log?pattern=reload-marker")
    result["marker_lines"] = b.html().count("failed to compile regular expression: reload-marker((")
    # Delete matches, then a reload.
    b.navigate(INTERFACE + "cache")
    b.type_into("input[name=pattern]", "nothing-matches-this")
    b.eval("document.querySelector('input[name=delete]').checked = true")
    b.submit("input[name=pattern]")
    steps.append({"page": "cache", "url": b.url()})
    b.reload()
    # A prefetch add, then a reload: the origin counts the fetches.
    b.navigate(INTERFACE + "prefetch")
    b.type_into("input[name=queue]", a.queue)
    b.submit("input[name=queue]")
    steps.append({"page": "prefetch", "url": b.url()})
    time.sleep(2)
    b.reload()
    time.sleep(2)
    result["steps"] = steps


def main():
    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
        os.environ.pop(name, None)
    p = argparse.ArgumentParser()
    p.add_argument("--chromium", required=True)
    p.add_argument("--proxy", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--phase", required=True, choices=["edit", "check", "attack", "frame", "patterns", "reload"])
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--comment", default="")
    p.add_argument("--path", default="")
    p.add_argument("--blocked", default="")
    p.add_argument("--attack", action="append", default=[])
    p.add_argument("--frame", default="")
    p.add_argument("--frame-host", default="127.0.0.2")
    p.add_argument("--direct", action="append", default=[])
    p.add_argument("--cases", default="[]")
    p.add_argument("--queue", default="")
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    result = {"phase": a.phase}
    b = None
    status = 0
    try:
        b = Browser(a.chromium, a.proxy, a.out, a.direct)
        {"edit": phase_edit, "check": phase_check, "attack": phase_attack, "frame": phase_frame,
         "patterns": phase_patterns, "reload": phase_reload}[a.phase](b, a, result)
    except (Failed, OSError, websocket.WebSocketException) as e:
        result["error"] = str(e)
        status = 1
        if b is not None:
            try:
                b.screenshot("failure")
            except Exception:
                pass
    finally:
        if b is not None:
            b.close()
    print(json.dumps(result))
    return status


if __name__ == "__main__":
    sys.exit(main())
