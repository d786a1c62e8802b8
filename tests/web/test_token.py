"""With --token-file the page asks for the token, once per session, and
then shows the scene; without the token it shows none."""

import os

from selenium.webdriver.common.by import By

from conftest import (FOUR_OBJECTS, FOUR_OBJECTS_CLASSES, http_get, wait_for, wait_for_boxes,
                      wait_for_connection, write_token)

REPLAY = ("--replay", FOUR_OBJECTS, "--loop", "--fps", "10", "--classes", FOUR_OBJECTS_CLASSES)


def form_shown(driver):
    forms = driver.find_elements(By.CSS_SELECTOR, "form#token-form")
    return bool(forms) and forms[0].is_displayed()


def boxes_shown(driver):
    return driver.execute_script("return document.querySelectorAll('svg#scene g.box').length;")


def live_without_the_form(driver):
    wait_for_connection(driver, "live", "live")
    wait_for_boxes(driver)
    assert not form_shown(driver)


def with_token(sim, web, tmp_path):
    """pexor-sim replaying, pexor-web with --token-file: it and the token."""
    sim(*REPLAY)
    token_file = os.path.join(str(tmp_path), "token")
    token = write_token(token_file)
    return web("--token-file", token_file), token


def test_the_page_asks_for_the_token_once_and_then_shows_the_scene(sim, web, browser, tmp_path):
    w, token = with_token(sim, web, tmp_path)
    assert http_get(w.url + "status")[0] == 401
    assert http_get(w.url + "status", {"Authorization": "Bearer " + token})[0] == 200

    browser.get(w.url)
    wait_for(browser, form_shown, "form#token-form")
    assert boxes_shown(browser) == 0
    submit(browser, token)
    live_without_the_form(browser)

    # The session keeps it: a reload goes live without asking.
    browser.refresh()
    live_without_the_form(browser)


def test_after_a_wrong_token_the_page_asks_again_and_takes_the_right_one(sim, web, browser, tmp_path):
    w, token = with_token(sim, web, tmp_path)
    browser.get(w.url)
    wait_for(browser, form_shown, "form#token-form")
    submit(browser, "not-" + token)
    wait_for(browser, form_shown, "form#token-form after a wrong token")
    assert boxes_shown(browser) == 0
    submit(browser, token)
    live_without_the_form(browser)


def submit(driver, token):
    field = driver.find_element(By.CSS_SELECTOR, "input#token-input")
    field.clear()
    field.send_keys(token)
    driver.find_element(By.CSS_SELECTOR, "button#token-submit").click()
