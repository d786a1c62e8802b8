"""The page in a real headless chromium against the real pexor-web and
pexor-sim on a private bus: it loads whole, shows the class table and the
very boxes pexor-dump receives, keeps a hostile class name as text, fits a
phone's screen, and leaves a screenshot for the README."""

import json
import os

import pytest

from conftest import (FOUR_OBJECTS, FOUR_OBJECTS_CLASSES, FOUR_OBJECTS_NAMES, ZONES, class_colours,
                      console_errors, open_live, rgb, save_screenshot, scene, wait_for)

# A replay slow enough that a frame stays on the page while it is read.
REPLAY = ("--replay", FOUR_OBJECTS, "--loop", "--fps", "10", "--classes", FOUR_OBJECTS_CLASSES)

HOSTILE = "<img src=x onerror=window.__pexorInjected=1>"


def capture_frames():
    with open(FOUR_OBJECTS) as f:
        return [json.loads(line) for line in f]


# Every resource the page names, fetched from the page itself: its status
# and type. The favicon the page links is among them.
RESOURCES_SCRIPT = r"""
const done = arguments[arguments.length - 1];
const urls = new Set();
document.querySelectorAll('link[href]').forEach(e => urls.add(e.href));
document.querySelectorAll('script[src]').forEach(e => urls.add(e.src));
document.querySelectorAll('img[src]').forEach(e => urls.add(e.src));
performance.getEntriesByType('resource').forEach(e => urls.add(e.name));
Promise.all(Array.from(urls).filter(u => !u.includes('/frames')).map(u =>
    fetch(u).then(r => [u, r.status, r.headers.get('content-type')],
                                    e => [u, 0, String(e)])))
  .then(done);
"""


def test_the_page_loads_with_no_console_error_and_nothing_it_asks_for_missing(sim, web, browser):
    sim(*REPLAY)
    w = web()
    open_live(browser, w.url)

    icons = browser.execute_script(
        "return Array.from(document.querySelectorAll('link[rel~=\"icon\"]')).map(e => e.href);")
    assert icons == [w.url + "favicon.svg"]
    resources = browser.execute_async_script(RESOURCES_SCRIPT)
    fetched = {url: (status, kind) for url, status, kind in resources}
    assert fetched[w.url + "favicon.svg"][1].startswith("image/svg+xml")
    assert {url for url, (status, _) in fetched.items() if status != 200} == set(), fetched
    assert console_errors(browser) == []


def test_the_page_shows_the_services_class_table(sim, web, browser):
    sim(*REPLAY)
    browser.get(web().url)
    rows = wait_for(browser, lambda d: (lambda r: r if len(r) == len(FOUR_OBJECTS_NAMES) else False)(
        d.execute_script("return Array.from(document.querySelectorAll('table#class-table tbody tr'))"
                         ".map(r => r.textContent);")), "a row per class in table#class-table")
    for name, row in zip(FOUR_OBJECTS_NAMES, rows):
        assert name in row, rows


def test_the_classes_seen_in_the_last_second_count_its_detections(sim, web, browser):
    sim(*REPLAY)
    open_live(browser, web().url)
    scores = {}
    for frame in capture_frames():
        for d in frame["detections"]:
            scores.setdefault(d["name"], []).append(d["score"])

    def rows(d):
        return d.execute_script(
            "return Array.from(document.querySelectorAll('table#classes tbody tr[data-name]')).map(r =>"
            "  [r.getAttribute('data-name'), r.querySelector('td.count').textContent,"
            "   r.querySelector('td.mean').textContent]);")

    # At 10 frames/s one object of each class in 9 of every 10 frames: 8 to
    # 10 detections in a second, whichever second; the mean among the
    # class's scores.
    def counted(d):
        shown = {name: (int(count), float(mean)) for name, count, mean in rows(d)}
        return set(shown) == set(FOUR_OBJECTS_NAMES) and all(
            8 <= count <= 10 and min(scores[name]) <= mean <= max(scores[name])
            for name, (count, mean) in shown.items())

    wait_for(browser, counted, "a second's detections per class in table#classes")


def test_the_boxes_are_those_pexor_dump_receives_in_the_same_run(sim, web, dump, browser):
    sim(*REPLAY)
    receiver = dump()
    browser.get(web().url)
    colours = class_colours()
    compared = set()
    # Frames the page shows one after another, each against pexor-dump's
    # line of the same timestamp: the same boxes, labels, colours and places.
    while len(compared) < 5:
        shown = wait_for(browser, lambda d: (lambda s: s if s and s["timestamp"] and s["boxes"]
                                             and s["timestamp"] not in compared else False)(scene(d)),
                         "another frame with boxes")
        frame = receiver.frame(shown["timestamp"])
        assert frame is not None, "pexor-dump received no frame %s" % shown["timestamp"]
        boxes = sorted(shown["boxes"], key=lambda b: int(b["id"]))
        detections = sorted(frame["detections"], key=lambda d: d["id"])
        assert [(b["name"], int(b["id"]), b["label"]) for b in boxes] == \
            [(d["name"], d["id"], "%s %s" % (d["name"], d["score"])) for d in detections]
        for b, d in zip(boxes, detections):
            assert b["stroke"] == rgb(colours[d["class"] % len(colours)]), b
            # The service's -1..1 with y upwards, as a fraction of the picture.
            expected = {"left": (d["left"] + 1) / 2, "right": (d["right"] + 1) / 2,
                        "top": (1 - d["top"]) / 2, "bottom": (1 - d["bottom"]) / 2}
            for side, value in expected.items():
                assert b[side] == pytest.approx(value, abs=0.02), (side, b, d)
        compared.add(shown["timestamp"])


def test_a_hostile_class_name_is_shown_as_text(sim, web, browser):
    sim("--replay", FOUR_OBJECTS, "--loop", "--fps", "10", "--classes",
        "0=%s,1=bicycle,2=car,3=motorcycle" % HOSTILE)
    browser.get(web().url)
    shown = wait_for(browser, lambda d: (lambda s: s if s and any(b["name"] == HOSTILE for b in s["boxes"])
                                         else False)(scene(d)), "a box of the hostile class")
    scores = {str(f["timestamp"]): {d["id"]: d["score"] for d in f["detections"]} for f in capture_frames()}
    box = next(b for b in shown["boxes"] if b["name"] == HOSTILE)
    assert box["label"] == "%s %s" % (HOSTILE, scores[shown["timestamp"]][int(box["id"])])
    wait_for(browser, lambda d: d.execute_script(
        "return Array.from(document.querySelectorAll('table#class-table tbody tr'))"
        ".some(r => r.textContent.includes(arguments[0]));", HOSTILE), "the hostile name in table#class-table")
    wait_for(browser, lambda d: d.execute_script(
        "return Array.from(document.querySelectorAll('table#classes tbody tr[data-name]'))"
        ".some(r => r.getAttribute('data-name') === arguments[0]);", HOSTILE), "the hostile name in table#classes")
    assert browser.execute_script("return document.querySelectorAll('img').length;") == 0
    assert browser.execute_script("return window.__pexorInjected === undefined;")
    assert console_errors(browser) == []


def test_a_phone_sized_window_shows_the_scene_without_scrolling_sideways(sim, web, browser):
    sim(*REPLAY)
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
    open_live(browser, web().url)
    layout = browser.execute_script(
        "const r = document.querySelector('svg#scene').getBoundingClientRect();"
        "return {inner: window.innerWidth, scroll: document.documentElement.scrollWidth,"
        "        body: document.body.scrollWidth, left: r.left, right: r.right, width: r.width,"
        "        height: r.height};")
    assert layout["inner"] == 390, layout
    assert layout["scroll"] <= layout["inner"] and layout["body"] <= layout["inner"], layout
    assert layout["left"] >= 0 and layout["right"] <= layout["inner"], layout
    # The scene takes most of the width, and is not squashed flat.
    assert layout["width"] >= 0.8 * layout["inner"] and layout["height"] >= 0.3 * layout["width"], layout
    save_screenshot(browser, "pexor-web-phone.png")


def test_the_suite_saves_a_screenshot_of_the_live_page(sim, web, browser):
    sim(*REPLAY)
    # Tall enough for the tables and the first events.
    browser.set_window_size(1280, 1100)
    open_live(browser, web("--zones", ZONES).url)
    # A full picture: every class seen in the last second in its row, the
    # frame rate of a whole second, the zones and a few events.
    wait_for(browser, lambda d: d.execute_script(
        "return document.querySelectorAll('table#classes tbody tr[data-name]').length === 4 &&"
        "       parseFloat(document.getElementById('fps').textContent) > 5 &&"
        "       document.querySelectorAll('svg#scene g.zone').length === 2 &&"
        "       document.querySelectorAll('ol#events > li').length >= 5;"),
        "four rows in table#classes, #fps, the zones and events")
    path = save_screenshot(browser, "pexor-web.png")
    with open(path, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert os.path.getsize(path) > 10000
