#!/usr/bin/env python3
"""Drives a page in headless Chromium as a person would, for the update
server's console test: loads it, waits for what it should show, types into
fields, clicks (real mouse events at the element's place), reads values and
takes screenshots. Chromium is spoken to over its DevTools protocol on a
pipe (--remote-debugging-pipe), so nothing listens on a port.

The plan is JSON, in the file named by the only argument or on standard
input, so that a secret typed into the page never stands on a command line:

    {"url": "http://127.0.0.1:PORT/", "width": 1280, "height": 900,
     "loopback_names": ["rebound.example"],
     "steps": [{"wait": "JS expression", "timeout": 10},
               {"eval": "JS expression"},
               {"type": "#selector", "text": "..."},
               {"click": "#selector"},
               {"screenshot": "/path/file.png"}]}

The browser resolves each of "loopback_names" to 127.0.0.1, as a name a web
site rebinds to loopback resolves (or a proxy's name for the console).

Each step prints one JSON line: {"step": N, "ok": true, "value": ...}. A
wait that times out, an element that is missing or a page error ends the
run with exit code 1 and a last line saying which step failed.
"""

import base64
import select
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


class Browser:
    def __init__(self, profile, loopback_names):
        to_child_read, self.to_child = os.pipe()
        self.from_child, from_child_write = os.pipe()
        arguments = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + profile,
                     "--remote-debugging-pipe", "about:blank"]
        if loopback_names:
            rules = ", ".join("MAP %s 127.0.0.1" % name for name in loopback_names)
            arguments.insert(1, "--host-resolver-rules=" + rules)
        if os.geteuid() == 0:
            arguments.insert(1, "--no-sandbox")  # Chromium's sandbox refuses root

        def pipes_as_3_and_4():
            os.dup2(to_child_read, 3)
            os.dup2(from_child_write, 4)

        self.process = subprocess.Popen(arguments, preexec_fn=pipes_as_3_and_4, pass_fds=(3, 4),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(profile, "chromium.log"), "wb"))
        os.close(to_child_read)
        os.close(from_child_write)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, session=True, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self.read(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(method + ": " + answer["error"].get("message", "error"))
                return answer.get("result", {})

    def read(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise RuntimeError("Chromium did not answer in time")

            ready, _, _ = select.select([self.from_child], [], [], 0.2)
            if ready:
                chunk = os.read(self.from_child, 1 << 20)
                if not chunk:
                    raise RuntimeError("Chromium ended")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def open(self, url, width, height):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.call("Page.enable")
        self.size(width, height)
        self.call("Page.navigate", {"url": url})

    def size(self, width, height):
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("page error: " + json.dumps(result["exceptionDetails"])[:300])
        return result.get("result", {}).get("value")

    def centre(self, selector):
        box = self.evaluate(
            "(() => { const e = document.querySelector(%s); if (!e) return null;"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()" % json.dumps(selector))
        if box is None:
            raise RuntimeError("no element " + selector)
        return box

    def click(self, selector):
        box = self.centre(selector)
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box["x"], "y": box["y"],
                                                    "button": "left", "clickCount": 1})

    def type(self, selector, text):
        self.click(selector)
        self.evaluate("document.querySelector(%s).select()" % json.dumps(selector))
        self.call("Input.insertText", {"text": text})

    def screenshot(self, path, width):
        height = self.evaluate("Math.ceil(document.documentElement.scrollHeight)")
        self.size(width, int(height))
        self.evaluate("window.scrollTo(0, 0)")
        time.sleep(0.2)  # one frame at the new size
        image = self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as out:
            out.write(base64.b64decode(image["data"]))

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def run(plan, browser):
    width = plan.get("width", 1280)
    browser.open(plan["url"], width, plan.get("height", 900))
    for number, step in enumerate(plan["steps"]):
        value = None
        if "wait" in step:
            deadline = time.monotonic() + step.get("timeout", 10)
            while True:
                try:
                    value = browser.evaluate(step["wait"])
                except RuntimeError:
                    value = None  # the page is still loading
                if value:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("step %d: waited in vain for %s" % (number, step["wait"]))
                time.sleep(0.1)
        elif "eval" in step:
            value = browser.evaluate(step["eval"])
        elif "type" in step:
            browser.type(step["type"], step["text"])
        elif "click" in step:
            browser.click(step["click"])
        elif "screenshot" in step:
            browser.screenshot(step["screenshot"], width)
        print(json.dumps({"step": number, "ok": True, "value": value}), flush=True)


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1]) as source:
            plan = json.load(source)
    else:
        plan = json.load(sys.stdin)
    with tempfile.TemporaryDirectory(prefix="console-browser-") as profile:
        browser = Browser(profile, plan.get("loopback_names", []))
        try:
            run(plan, browser)
        except Exception as error:  # every failure ends the run with one line
            print(json.dumps({"ok": False, "error": str(error)}), flush=True)
            return 1
        finally:
            browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
