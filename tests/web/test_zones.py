"""With --zones the page draws the zones and lines where they are, shows
their occupancy and crossings, and keeps the last events, newest first, at
most 50. The example capture has a bicycle in the lower right the whole
time (the driveway, x from 0 to 1, y from -1 to 0) and a motorcycle that
crosses the door (x = 0) from left to right near its end; replayed in a
loop, it crosses back at every start."""

from conftest import FOUR_OBJECTS, FOUR_OBJECTS_CLASSES, ZONES, open_live, wait_for

REPLAY = ("--replay", FOUR_OBJECTS, "--loop", "--fps", "40", "--classes", FOUR_OBJECTS_CLASSES)

# Where a shape of svg#scene is, as fractions of the picture (as conftest's
# scene script reads the boxes).
SHAPE_SCRIPT = r"""
const svg = document.querySelector('svg#scene'), vb = svg.viewBox.baseVal, m = svg.getScreenCTM();
const at = (x, y) => { const p = svg.createSVGPoint(); p.x = x; p.y = y; return p.matrixTransform(m); };
const a = at(vb.x, vb.y), b = at(vb.x + vb.width, vb.y + vb.height);
const g = Array.from(svg.querySelectorAll(arguments[0])).find(e => e.getAttribute(arguments[1]) === arguments[2]);
if (!g) return null;
const r = g.querySelector(arguments[3]).getBoundingClientRect();
return {left: (r.left - a.x) / (b.x - a.x), right: (r.right - a.x) / (b.x - a.x),
        top: (r.top - a.y) / (b.y - a.y), bottom: (r.bottom - a.y) / (b.y - a.y)};
"""


def shape(driver, kind, attribute, name, part):
    return driver.execute_script(SHAPE_SCRIPT, kind, attribute, name, part)


def row_text(driver, table, attribute, name):
    return driver.execute_script(
        "const r = Array.from(document.querySelectorAll('table#' + arguments[0] + ' tbody tr'))"
        "  .find(r => r.getAttribute(arguments[1]) === arguments[2]);"
        "return r ? r.textContent : null;", table, attribute, name)


def near(found, expected, tolerance=0.02):
    return found is not None and all(abs(found[k] - v) <= tolerance for k, v in expected.items())


def test_the_page_draws_the_zones_and_the_line_where_they_are(sim, web, browser):
    sim(*REPLAY)
    open_live(browser, web("--zones", ZONES).url)
    # The driveway: x 0..1, y -1..0; the porch: x 0.2..1, y 0..1; the door:
    # x = 0 from the bottom to the top.
    wait_for(browser, lambda d: near(shape(d, "g.zone", "data-zone", "driveway", "polygon"),
                                     {"left": 0.5, "right": 1.0, "top": 0.5, "bottom": 1.0}), "the driveway drawn")
    assert near(shape(browser, "g.zone", "data-zone", "porch", "polygon"),
                {"left": 0.6, "right": 1.0, "top": 0.0, "bottom": 0.5})
    assert near(shape(browser, "g.line", "data-line", "door", "line"),
                {"left": 0.5, "right": 0.5, "top": 0.0, "bottom": 1.0})
    # Each zone's name inside the zone, the driveway's too, though its file
    # names a corner on the picture's lower edge first.
    for name, (left, right, top, bottom) in {"driveway": (0.5, 1.0, 0.5, 1.0), "porch": (0.6, 1.0, 0.0, 0.5)}.items():
        label = shape(browser, "g.zone", "data-zone", name, "text")
        assert label is not None, name
        assert left <= label["left"] and label["right"] <= right, (name, label)
        assert top <= label["top"] and label["bottom"] <= bottom, (name, label)


def test_the_page_shows_occupancy_crossings_and_the_last_fifty_events(sim, web, browser):
    sim(*REPLAY)
    open_live(browser, web("--zones", ZONES).url)
    wait_for(browser, lambda d: "bicycle 1" in (row_text(d, "zones", "data-zone", "driveway") or ""),
             "the bicycle in the driveway in table#zones")
    assert row_text(browser, "zones", "data-zone", "porch") is not None
    wait_for(browser, lambda d: "motorcycle" in (row_text(d, "lines", "data-line", "door") or ""),
             "the motorcycle's crossings of the door in table#lines")

    def events(d):
        return d.execute_script("return Array.from(document.querySelectorAll('ol#events > li'))"
                                ".map(li => li.textContent);")

    first = wait_for(browser, lambda d: (lambda e: e if len(e) == 50 else False)(events(d)),
                     "50 events in ol#events")
    assert any("door" in e and "motorcycle" in e for e in first), first
    # More come in at the top; the list stays at 50.
    later = wait_for(browser, lambda d: (lambda e: e if e[0] != first[0] else False)(events(d)),
                     "a newer event at the top of ol#events")
    assert len(later) == 50
    # Newest first: the earlier list goes on below the new ones.
    assert any(later[k:] == first[:50 - k] for k in range(1, 50)), (first, later)


# For each zone whose event a batch of new li of ol#events brings, the
# zone's row of table#zones as it is when the batch is shown: the newest
# event's counts and the row's, side by side.
ZONE_CHECK_SCRIPT = r"""
window.zoneChecks = [];
const zones = () => Array.from(document.querySelectorAll('table#zones tbody tr'));
new MutationObserver((records) => {
  const newest = new Map();
  for (const r of records)
    for (const li of r.addedNodes) {
      const m = /^\d\d:\d\d:\d\d (.+?): (.*)$/.exec(li.textContent);
      // A class that has just left is named with 0; the table lists those in it.
      const inside = m ? m[2].split(', ').filter((c) => !/ 0$/.test(c)).join(', ') || 'empty' : '';
      if (m && zones().some((tr) => tr.getAttribute('data-zone') === m[1])) newest.set(m[1], inside);
    }
  for (const [zone, counts] of newest) {
    const tr = zones().find((tr) => tr.getAttribute('data-zone') === zone);
    const shown = tr.cells[2].textContent;
    window.zoneChecks.push([zone, counts, shown === '' ? 'empty' : shown]);
  }
}).observe(document.getElementById('events'), {childList: true});
"""


def test_the_zones_table_shows_each_zone_event_as_it_comes(sim, web, browser):
    sim(*REPLAY)
    open_live(browser, web("--zones", ZONES).url)
    browser.execute_script(ZONE_CHECK_SCRIPT)
    checks = wait_for(browser, lambda d: (lambda c: c if len(c) >= 6 else False)(
        d.execute_script("return window.zoneChecks;")), "six zone events in ol#events")
    assert all(counts == shown for _, counts, shown in checks), checks
