"""The console's pages in a real browser (headless Chromium through Selenium):
the fleet overview with a switch in trouble, a switch page with its port
names, aggregation group, charts, event log filter and the method picker,
and the console staying up through a blackout of the agents' port.
Screenshots go to the test artifacts (the ones in docs/ are copies)."""

import json
import urllib.request

import pytest
from conftest import DEFAULT_MAC, edit_state
from test_console_browser import ARTIFACTS, browser  # noqa: F401 - the fixture

from tools.devcloud.console import Console
from tools.fleet.run import append_log_line

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

MACS = ["02:7A:00:00:10:01", "02:7A:00:00:10:02", "02:7A:00:00:10:03"]


@pytest.fixture
def console(devcloud):
    started = Console(devcloud, 0).start()
    yield started
    started.stop()


def _wait(browser, seconds=40):
    # Panels are redrawn as data arrives: an element found a moment ago may be gone when read.
    return WebDriverWait(browser, seconds, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))


def _text(browser, element_id):
    return browser.find_element(By.ID, element_id).text


def _switch(agent_factory, devcloud, tmp_path, mac, frequency=2, faults=None):
    root = tmp_path / mac.replace(":", "")
    root.mkdir()
    edit_state(root, lambda s: s.update({"cloud": {"frequency": frequency}}), before_start=True)
    if faults:
        (root / "sim" / "faults.json").write_text(json.dumps(faults))
    agent_factory(devcloud.url, mac, root=root)
    devcloud.wait_for_device(mac, timeout=20)
    return root


def _shot(browser, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    # The whole page in one picture: a window as tall as the page, from its top.
    browser.set_window_size(1400, min(2000, browser.execute_script("return document.body.scrollHeight") + 20))
    browser.execute_script("window.scrollTo(0, 0)")
    assert browser.save_screenshot(str(ARTIFACTS / name))


def test_overview_shows_the_fleet_and_its_troubled_switch_first(devcloud, console, agent_factory, tmp_path, browser):
    for mac in MACS[:2]:
        _switch(agent_factory, devcloud, tmp_path, mac)
    # The third switch's status thread fails on every period: the overview lists it first.
    _switch(agent_factory, devcloud, tmp_path, MACS[2], faults={"sal_board_temperature_get": 8})
    devcloud.wait_for_message(lambda e: e.device == MACS[2] and e.error is not None, timeout=20)
    devcloud.disconnect(MACS[0], 1001)  # a reconnection for the wave chart
    devcloud.wait_for_connections(MACS[0], 2, timeout=20)
    wait = _wait(browser)
    browser.get(console.url)
    wait.until(lambda d: _text(d, "n-connected") == "3" and _text(d, "n-problems") == "1")
    first = browser.find_element(By.CSS_SELECTOR, "#problems tr")
    assert first.get_attribute("data-device") == MACS[2] and "notification thread stopped (code 8)" in first.text
    assert _text(browser, "firmware").startswith("unknown")
    browser.find_element(By.ID, "identify-all").click()
    firmware = devcloud.call(MACS[0], "dxGetAbout")["result"]["firmware"]
    wait.until(lambda d: firmware in _text(d, "firmware") and "XG-7716" in _text(d, "models"))
    assert "unknown" not in _text(browser, "firmware")
    wait.until(lambda d: _text(d, "latency") != "-")
    overview = json.loads(urllib.request.urlopen(console.url + "api/overview", timeout=10).read())
    assert sum(n for _, n in overview["reconnects"]) == 1
    for chart in ("chart-states", "chart-reconnects", "chart-answers", "chart-latency"):
        assert browser.find_elements(By.CSS_SELECTOR, f"#{chart} polyline, #{chart} circle"), chart
    _shot(browser, "console-overview.png")
    # A problem row opens the switch (the list is redrawn every 2 s: the row is looked up again if it went).
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, f'#problems tr[data-device="{MACS[2]}"]').click() or True)
    wait.until(lambda d: _text(d, "title") == MACS[2] and "notification thread stopped" in _text(d, "hdr-problems"))


def test_switch_page_panel_charts_log_and_method_picker(devcloud, console, agent_factory, device_root, browser):
    edit_state(device_root, lambda s: s.update({"cloud": {"frequency": 2}}), before_start=True)
    agent_factory(devcloud.url, DEFAULT_MAC)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    assert "result" in devcloud.call(DEFAULT_MAC, "swxSetCurrentPortSettings", {"settings": [
        {"number": 5, "name": "door camera", "linkSpeed": "AUTO", "duplex": "AUTO"}]})
    assert "result" in devcloud.call(DEFAULT_MAC, "swxSetLinkAggregationSettings", {"settings": [
        {"number": 3, "groupId": "1"}, {"number": 4, "groupId": "1"}]})
    wait = _wait(browser)
    browser.get(console.url)
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, f'tr[data-device="{DEFAULT_MAC}"]')).click()
    # The header asks the switch who it is; the panel shows names and the group from the status updates.
    wait.until(lambda d: "XG-7716" in _text(d, "hdr-model") and _text(d, "hdr-uptime") != "-")
    wait.until(lambda d: "door camera" in _text(d, "port-5"))
    # The port panel is redrawn at every status update: read (and click) it through the wait.
    wait.until(lambda d: "LAG 1" in _text(d, "port-3") and "LAG 1" in _text(d, "port-4"))
    assert "LAG" not in wait.until(lambda d: [_text(d, "port-6")])[0]
    # Charts need two status samples; traffic is drawn for the busiest port.
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#chart-power polyline")
               and d.find_elements(By.CSS_SELECTOR, "#chart-traffic polyline"))
    assert browser.find_elements(By.CSS_SELECTOR, "#chart-temperature polyline")

    append_log_line(device_root, "%SYS-3-DISK:disk trouble")
    append_log_line(device_root, "%SYS-6-NOTE:all fine")
    wait.until(lambda d: "all fine" in _text(d, "events"))
    assert browser.find_element(By.CSS_SELECTOR, "#events .sev-Error").text.endswith("disk trouble")
    Select(browser.find_element(By.ID, "event-level")).select_by_value("3")
    wait.until(lambda d: "all fine" not in _text(d, "events") and "disk trouble" in _text(d, "events"))
    Select(browser.find_element(By.ID, "event-level")).select_by_value("7")
    browser.find_element(By.ID, "event-filter").send_keys("fine")
    wait.until(lambda d: "disk trouble" not in _text(d, "events") and "all fine" in _text(d, "events"))

    # The picker fills the form from the OpenRPC document's example.
    Select(browser.find_element(By.ID, "picker")).select_by_value("swxSetVlanSettings")
    assert browser.find_element(By.ID, "method").get_attribute("value") == "swxSetVlanSettings"
    assert json.loads(browser.find_element(By.ID, "params").get_attribute("value"))["settings"][0]["name"] == "cameras"
    assert "Errors: -32602, platform codes" in _text(browser, "method-doc")
    wait.until(lambda d: d.find_element(By.ID, "port-5").click() or True)  # the charts follow the chosen port
    # The chosen port is read every 5 s while the page is open: its charts then come from those reads.
    wait.until(lambda d: _text(d, "traffic-title") == "Traffic of port 5 (bytes/s) (read every 5 s)")
    reads = json.loads(urllib.request.urlopen(console.url + f"api/switch?id={DEFAULT_MAC}", timeout=10).read())
    assert len(reads["port_reads"]["5"]) >= 2
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#chart-traffic polyline"))  # three reads: a line
    browser.find_element(By.ID, "call").click()
    wait.until(lambda d: DEFAULT_MAC in _text(d, "answer"))
    vlans = devcloud.call(DEFAULT_MAC, "swxGetVlanSettings")["result"]["settings"]
    assert any(v["id"] == 30 and v["name"] == "cameras" for v in vlans)
    _shot(browser, "console-switch.png")


def test_console_and_history_stay_up_through_a_blackout(devcloud, console, agent_factory, device_root, browser):
    edit_state(device_root, lambda s: s.update({"cloud": {"frequency": 2}}), before_start=True)
    agent_factory(devcloud.url, DEFAULT_MAC)
    devcloud.wait_for_device(DEFAULT_MAC, timeout=20)
    wait = _wait(browser, 60)
    browser.get(console.url)
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, f'tr[data-device="{DEFAULT_MAC}"]')).click()
    append_log_line(device_root, "%SYS-5-NOTE:before the blackout")
    wait.until(lambda d: "before the blackout" in _text(d, "events"))
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#chart-power polyline"))

    def agent_port(open_):
        body = json.dumps({"open": open_}).encode()
        request = urllib.request.Request(console.url + "api/agent-port", data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(request, timeout=30).read())

    assert agent_port(False) == {"open": False, "port": devcloud.port}
    closed = devcloud.wait_for_disconnect(DEFAULT_MAC, timeout=20)
    assert closed["close_code"] == 1005  # the agent's bare answer to the service's 1001, as at a restart
    wait.until(lambda d: "closed" in _text(d, "agent-port") and "away" in _text(d, "hdr-state"))
    row = browser.find_element(By.CSS_SELECTOR, f'tr[data-device="{DEFAULT_MAC}"]')
    wait.until(lambda d: "disconnected" in row.text)
    with urllib.request.urlopen(console.url + "metrics", timeout=10) as scrape:
        assert b"tarq_devcloud_devices_connected 0.0" in scrape.read()
    # The switch's page keeps its log and its charts while it is away.
    assert "before the blackout" in _text(browser, "events")
    assert browser.find_elements(By.CSS_SELECTOR, "#chart-power polyline")
    _shot(browser, "console-blackout.png")

    assert agent_port(True)["open"] is True
    devcloud.wait_for_connections(DEFAULT_MAC, 2, timeout=40)  # the agent retries every 10 s
    wait.until(lambda d: _text(d, "agent-port") == "" and "connected" in _text(d, "hdr-state"))
    append_log_line(device_root, "%SYS-5-NOTE:after the blackout")
    wait.until(lambda d: "after the blackout" in _text(d, "events"))
    assert "before the blackout" in _text(browser, "events")
    assert devcloud.call(DEFAULT_MAC, "dxGetAbout")["result"]["deviceId"] == DEFAULT_MAC
