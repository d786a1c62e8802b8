"""The page through what goes wrong around it: a service that freezes
(SIGSTOP), a service that dies and comes back, pexor-web stopped and started
again on its port. The page says what it waits for, and goes live again by
itself."""

import re
import signal

from conftest import (FOUR_OBJECTS, FOUR_OBJECTS_CLASSES, open_live, scene, wait_for, wait_for_boxes,
                      wait_for_connection)

REPLAY = ("--replay", FOUR_OBJECTS, "--loop", "--fps", "20", "--classes", FOUR_OBJECTS_CLASSES)

# The page counts a frame older than a second as a stall; what it is given
# to show it after the service froze (a bound, not a measure of speed).
STALL_SHOWN_WITHIN = 5


def stalled(driver):
    return driver.execute_script(
        "const s = document.getElementById('stalled');"
        "return {body: document.body.getAttribute('data-stalled') === 'true',"
        "        shown: !!s && s.getClientRects().length > 0 && getComputedStyle(s).visibility !== 'hidden'};")


def age_seconds(driver):
    text = driver.execute_script("const a = document.getElementById('age'); return a ? a.textContent : '';")
    number = re.search(r"\d+(\.\d+)?", text)
    return float(number.group(0)) if number else None


def wait_for_new_frames(driver):
    """Frames go on: the scene shows one frame, then another."""
    first = wait_for_boxes(driver)["timestamp"]
    wait_for(driver, lambda d: (lambda s: s and s["timestamp"] and s["timestamp"] != first)(scene(d)),
             "a frame after %s" % first)


def test_the_page_shows_a_stall_when_the_service_freezes_and_clears_it_when_it_goes_on(sim, web, browser):
    service = sim(*REPLAY)
    open_live(browser, web().url)
    wait_for_new_frames(browser)
    assert stalled(browser) == {"body": False, "shown": False}

    service.process.send_signal(signal.SIGSTOP)
    try:
        wait_for(browser, lambda d: stalled(d) == {"body": True, "shown": True},
                 "the stall shown after the service froze", STALL_SHOWN_WITHIN)
        assert age_seconds(browser) >= 1.0
        # The age counts on in the page while no frame comes.
        before = age_seconds(browser)
        wait_for(browser, lambda d: age_seconds(d) > before, "#age counting on")
    finally:
        service.process.send_signal(signal.SIGCONT)
    wait_for(browser, lambda d: stalled(d) == {"body": False, "shown": False}, "the stall cleared")
    wait_for_new_frames(browser)


def test_the_page_waits_for_the_service_through_its_restart(sim, web, browser):
    service = sim(*REPLAY)
    open_live(browser, web().url)
    wait_for_new_frames(browser)

    service.process.kill()
    service.process.wait(10)
    wait_for_connection(browser, "waiting", "waiting for the service")
    sim(*REPLAY)
    wait_for_connection(browser, "live", "live", timeout=40)
    wait_for_new_frames(browser)


def test_the_page_reconnects_through_a_restart_of_pexor_web(sim, web, browser):
    sim(*REPLAY)
    first = web()
    open_live(browser, first.url)
    wait_for_new_frames(browser)

    assert first.stop(signal.SIGTERM) == 0
    wait_for_connection(browser, "reconnecting", "reconnecting")
    web(port=first.port)
    wait_for_connection(browser, "live", "live", timeout=40)
    wait_for_new_frames(browser)
