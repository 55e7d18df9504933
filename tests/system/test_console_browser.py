"""The web console in a real browser: Debian's Chromium, headless, driven by
Selenium. A person's path through it: find the switch, open it, see its
ports, call a method, and watch a log line arrive as an event."""

import json
import os
import shutil
import tempfile
import time
from pathlib import Path

import pytest
from conftest import DEFAULT_MAC, REPO

from tools.devcloud.console import Console
from tools.fleet.run import append_log_line

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM, DRIVER = Path("/usr/bin/chromium"), Path("/usr/bin/chromedriver")
ARTIFACTS = Path(os.environ.get("TARQ_ARTIFACTS", REPO / "build" / "test-artifacts"))


@pytest.fixture
def browser():
    if not (CHROMIUM.exists() and DRIVER.exists()):
        pytest.skip("chromium and chromium-driver are not installed (scripts/deps.sh)")
    profile = tempfile.mkdtemp(prefix="tarq-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = str(CHROMIUM)
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--no-first-run", "--disable-dev-shm-usage",
                "--window-size=1400,1000", "--user-data-dir=" + profile):
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service(str(DRIVER)), options=opts)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def test_console_call_and_live_event_in_chromium(devcloud, agent_factory, device_root, browser):
    console = Console(devcloud, 0).start()
    try:
        (device_root / "sim").mkdir(exist_ok=True)
        (device_root / "sim" / "state.json").write_text(json.dumps({"cloud": {"frequency": 5}}))
        agent_factory(devcloud.url, DEFAULT_MAC)
        devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
        # The panel is redrawn as status updates arrive: an element found a
        # moment ago may be gone when it is read, and is simply looked up again.
        wait = WebDriverWait(browser, 30, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))

        browser.get(console.url)
        row = wait.until(ec.element_to_be_clickable((By.CSS_SELECTOR, f'tr[data-device="{DEFAULT_MAC}"]')))
        assert "connected" in row.text
        row.click()
        # The front panel fills from the first status update: 16 copper ports and 2 uplinks.
        wait.until(lambda d: "VLAN" in d.find_element(By.ID, "port-1").text)
        assert len(browser.find_elements(By.CSS_SELECTOR, "#panel .port")) == 18
        assert "link" in browser.find_element(By.ID, "port-17").get_attribute("class")

        browser.find_element(By.ID, "method").send_keys("dxSetStatusUpdateFrequency")
        browser.find_element(By.ID, "params").send_keys('{"frequency": 7}')
        browser.find_element(By.ID, "call").click()
        wait.until(ec.text_to_be_present_in_element((By.ID, "answer"), DEFAULT_MAC))
        wait.until(ec.text_to_be_present_in_element((By.ID, "history"), "dxSetStatusUpdateFrequency"))
        assert devcloud.call(DEFAULT_MAC, "dxGetStatusUpdateFrequency")["result"]["frequency"] == 7

        append_log_line(device_root, "%SYS-6-TEST:seen in the browser")
        wait.until(ec.text_to_be_present_in_element((By.ID, "events"), "seen in the browser"))
        time.sleep(2.5)  # two more polls: an event is shown once, however the polls overlap
        assert browser.find_element(By.ID, "events").text.count("seen in the browser") == 1

        # A history entry puts its call back in the form.
        browser.find_element(By.ID, "method").clear()
        browser.find_element(By.CSS_SELECTOR, "#history li").click()
        assert browser.find_element(By.ID, "method").get_attribute("value") == "dxSetStatusUpdateFrequency"

        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        assert browser.save_screenshot(str(ARTIFACTS / "console.png"))
    finally:
        console.stop()
