"""The status menu, the system's sleep, lock and blanking, the settings window
and a second launch, against the built application in a private session.

    menus_e2e.py APP           the end-to-end checks (a ctest entry)
    menus_e2e.py APP --timed   the timed run: prints the figures

Meant to run under tests/e2e/with-xvfb.sh (private display and network).
"""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from desktop_session import Failure, Session, check, log, wait_until  # noqa: E402
except ImportError as missing:  # python3-gi, python3-xlib (scripts/install-deps.sh)
    print("skipped: %s" % missing)
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
PANEL = "Vobbin·视频动作版"
SETTINGS = "Vobbin"
STATUS_MENU = ["打开Vobbin主页…", "检查更新…", "-", "关闭自主活动", "让Vobbin现在活动一次", "互动动作…",
               "和Vobbin聊天…", "-", "显示Vobbin视频动作版", "隐藏Vobbin视频动作版", "设置…", "今天不再提醒",
               "恢复提醒", "退出Vobbin视频动作版"]


def tick(hidden, suspended, resumed):
    return {"hidden": hidden, "suspended": suspended, "resumed": resumed}


class App:
    def __init__(self, session, path, work, name, args=(), extra_env=None):
        self.folder = os.path.join(work, name)
        os.makedirs(self.folder, exist_ok=True)
        self.env = dict(session.env, VOBBIN_TEST_DATA_DIR=os.path.join(work, "data-" + name),
                        XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_CACHE_HOME=os.path.join(work, "cache"),
                        VOBBIN_TEST_CAPTURE_DIR=os.path.join(self.folder, "capture"), **(extra_env or {}))
        self.path = path
        self.err = open(os.path.join(self.folder, "stderr"), "w")
        self.process = subprocess.Popen([path] + list(args), env=self.env, stdout=subprocess.PIPE, stderr=self.err,
                                        text=True)

    def another_launch(self):
        return subprocess.Popen([self.path], env=self.env, stdout=subprocess.DEVNULL, stderr=self.err)

    def captured(self, name, index):
        return os.path.exists(os.path.join(self.env["VOBBIN_TEST_CAPTURE_DIR"], name, "%03d.png" % index))

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.running():
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.err.close()

    def tail(self):
        with open(self.err.name, errors="replace") as f:
            return f.read()[-3000:]


def registered(session, count_before, seconds=30):
    check(wait_until(lambda: len(session.watcher.items) > count_before, seconds), "the status item did not register")


def ticks_through_the_menu_and_the_system(session, path, work):
    """Self-test launch: the script records the ticks of each step."""
    before = len(session.watcher.items)
    app = App(session, path, work, "ticks", ["--self-test", os.path.join(HERE, "ticks.js")])
    try:
        registered(session, before)
        labels = [label for _, label in session.menu_entries()]
        check(labels == STATUS_MENU, "the status menu reads %r" % labels)
        icon = os.path.join(session.item_property("IconThemePath"), session.item_property("IconName") + ".svg")
        check(os.path.isfile(icon), "the item's icon %s is not in the bundle" % icon)
        check(session.item_property("Title") == "Vobbin·视频", "the item's title is %r" % session.item_property("Title"))
        check(wait_until(lambda: session.inhibitors(), 10), "no sleep inhibitor taken")
        check(session.inhibitors()[0][:2] == ("sleep", "Vobbin") and session.inhibitors()[0][3] == "delay",
              "the inhibitor is %r" % (session.inhibitors(),))

        def step(index, action, what):
            action()
            check(wait_until(lambda: app.captured("tick", index), 30), "no tick recorded after " + what)

        check(wait_until(lambda: app.captured("tick", 0), 60), "the script did not start")
        step(1, lambda: session.click("隐藏Vobbin视频动作版"), "hiding")
        check(wait_until(lambda: not session.mapped(PANEL), 5), "the panel stayed on screen")
        step(2, lambda: session.click("显示Vobbin视频动作版"), "showing")
        check(wait_until(lambda: session.mapped(PANEL), 5), "the panel did not come back")
        step(3, lambda: session.prepare_for_sleep(True), "sleep")
        check(wait_until(lambda: not session.inhibitors(), 5), "the inhibitor was kept for the sleep")
        step(4, lambda: session.prepare_for_sleep(False), "wake")
        check(wait_until(lambda: session.inhibitors(), 5), "the inhibitor was not taken again at wake")
        step(5, lambda: session.lock(True), "lock")
        step(6, lambda: session.lock(False), "unlock")
        step(7, lambda: session.xset("s", "activate"), "the screen saver")
        step(8, lambda: session.xset("s", "reset"), "the screen saver's end")
        out, _ = app.process.communicate(timeout=60)
        check(app.process.returncode == 0, "the self-test ended with %d" % app.process.returncode)
        result = json.loads(out)
        expected = [tick(False, False, False), tick(True, False, False), tick(False, False, True),
                    tick(False, True, False), tick(False, False, True), tick(False, True, False),
                    tick(False, False, True), tick(False, True, False), tick(False, False, True)]
        check(result.get("ticks") == expected, "the ticks were %r" % (result,))
        log("ok ticks: hide, show, sleep, wake, lock, unlock, screen saver on and off")
    except Exception:
        log(app.tail())
        raise
    finally:
        app.stop()


def close_with_control_w(session, app):
    ids = session.mapped(SETTINGS)
    check(ids, "no settings window to close")
    session.key(ids[0], "ctrl+w")
    check(wait_until(lambda: not session.mapped(SETTINGS), 5), "Control+W left the settings window open")
    time.sleep(0.3)
    check(app.running(), "closing the settings window ended the program")


def settings_window_and_second_launch(session, path, work, timed):
    """A normal launch: the settings window from the menu, Control+W, a second
    launch that hands over, the sleep inhibitor's release, and quit."""
    before = len(session.watcher.items)
    # Developer mode: no welcome window of its own at launch.
    app = App(session, path, work, "normal", extra_env={"VOBBIN_DEV_MODE": "1"})
    figures = {}
    try:
        registered(session, before)
        check(wait_until(lambda: session.mapped(PANEL), 20), "no panel")
        first = session.time_to_map(SETTINGS, lambda: session.click("设置…"), 10)
        check(first is not None, "设置… mapped no window titled Vobbin")
        figures["settings first"] = [first]
        close_with_control_w(session, app)
        again = []
        for _ in range(10 if timed else 1):
            seconds = session.time_to_map(SETTINGS, lambda: session.click("设置…"), 10)
            check(seconds is not None, "设置… did not map the window again")
            again.append(seconds)
            close_with_control_w(session, app)
        figures["settings again"] = again

        if timed:
            releases = []
            check(wait_until(lambda: session.inhibitors(), 10), "no sleep inhibitor taken")
            for _ in range(20):
                start = time.monotonic()
                session.prepare_for_sleep(True)
                check(wait_until(lambda: not session.inhibitors(), 5, step=0.0005), "the inhibitor was kept")
                releases.append(time.monotonic() - start)
                session.prepare_for_sleep(False)
                check(wait_until(lambda: session.inhibitors(), 5), "the inhibitor was not taken again")
            figures["sleep to release"] = releases

        # A second launch of the same bundle and data directory hands over and ends.
        start = time.monotonic()
        second = app.another_launch()
        try:
            code = second.wait(10)
        except subprocess.TimeoutExpired:
            second.kill()
            raise Failure("the second launch kept running")
        ended = time.monotonic() - start
        figures["second launch ends"] = [ended]
        check(code == 0, "the second launch ended with %d" % code)
        check(ended < 2, "the second launch took %.2f s to end" % ended)
        check(wait_until(lambda: session.mapped(SETTINGS), 5), "the running one opened no settings window")
        check(len(session.mapped(PANEL)) == 1, "a second panel showed")

        session.click("退出Vobbin视频动作版")
        check(app.process.wait(10) == 0, "quitting from the menu failed")
        log("ok settings window, Control+W, second launch, quit")
        return figures
    except Exception:
        log(app.tail())
        raise
    finally:
        app.stop()


def main():
    path = sys.argv[1]
    timed = "--timed" in sys.argv[2:]
    work = tempfile.mkdtemp(prefix="vobbin-menus-")
    session = Session()
    try:
        if not timed:
            ticks_through_the_menu_and_the_system(session, path, work)
        figures = settings_window_and_second_launch(session, path, work, timed)
        for name, values in figures.items():
            ordered = sorted(values)
            log("%-20s first %.1f ms  worst %.1f ms  median %.1f ms  (%d runs)" %
                (name, values[0] * 1000, ordered[-1] * 1000, ordered[len(ordered) // 2] * 1000, len(values)))
        return 0
    except Failure as failure:
        log("FAILED: %s" % failure)
        return 1
    finally:
        session.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
