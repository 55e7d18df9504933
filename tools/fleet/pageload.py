"""How the console of a running fleet's service does with a person watching:
the page's load time in headless Chromium (until the overview shows the
fleet, and until a switch's page shows its header and charts), the JSON
answers' times, and the service's CPU while nobody and while the page watches.

    /usr/bin/python3 -m tools.fleet.pageload --console http://127.0.0.1:PORT/ --pid SERVICE_PID [--seconds 20]
                                             [--screenshot PNG]

Needs Debian's chromium, chromium-driver and python3-selenium (docs/fleet.md).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import tempfile
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_share(pid: int, seconds: float) -> float:
    """Percent of one core the process used over the next `seconds`."""
    before, started = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return round(100 * (cpu_seconds(pid) - before) / (time.monotonic() - started), 1)


def fetch_time(url: str, repeat: int = 5) -> dict:
    times, size = [], 0
    for _ in range(repeat):
        started = time.monotonic()
        with urllib.request.urlopen(url, timeout=30) as r:
            size = len(r.read())
        times.append(time.monotonic() - started)
    return {"median_ms": round(sorted(times)[len(times) // 2] * 1000, 1), "bytes": size}


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="tarq-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--no-first-run", "--disable-dev-shm-usage",
                "--window-size=1400,1000", "--user-data-dir=" + profile):
        opts.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts), profile


def measure(console: str, pid: int, seconds: float, screenshot: str | None = None) -> dict:
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    def wait(driver):
        # The page redraws as data comes: an element found a moment ago may be gone when read.
        return WebDriverWait(driver, 60, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))

    out = {"service_cpu_idle_percent": cpu_share(pid, seconds)}
    overview = json.loads(urllib.request.urlopen(console + "api/overview", timeout=30).read())
    connected = overview["states"][-1][1] if overview["states"] else 0
    devices = json.loads(urllib.request.urlopen(console + "api/devices?limit=1", timeout=30).read())
    device = devices["devices"][0]["device"]
    out["switches_connected"] = connected
    out["api"] = {"overview": fetch_time(console + "api/overview"), "devices": fetch_time(console + "api/devices"),
                  "switch": fetch_time(console + "api/switch?id=" + device), "metrics": fetch_time(console + "metrics")}
    driver, profile = browser()
    try:
        started = time.monotonic()
        driver.get(console)
        wait(driver).until(lambda d: d.find_element(By.ID, "n-connected").text == str(connected)
                                        and d.find_elements(By.CSS_SELECTOR, "#chart-states polyline"))
        out["overview_shown_s"] = round(time.monotonic() - started, 2)
        timing = driver.execute_script("const t = performance.timing; return [t.domContentLoadedEventEnd - "
                                       "t.navigationStart, t.loadEventEnd - t.navigationStart]")
        out["page_dom_ready_ms"], out["page_loaded_ms"] = timing
        out["service_cpu_overview_open_percent"] = cpu_share(pid, seconds)
        if screenshot:
            driver.save_screenshot(screenshot)
        started = time.monotonic()
        driver.find_element(By.CSS_SELECTOR, f'tr[data-device="{device}"]').click()
        wait(driver).until(lambda d: d.find_element(By.ID, "hdr-model").text not in ("", "-")
                                        and d.find_elements(By.CSS_SELECTOR, "#panel .port"))
        out["switch_page_shown_s"] = round(time.monotonic() - started, 2)
        out["service_cpu_switch_open_percent"] = cpu_share(pid, seconds)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m tools.fleet.pageload", description=__doc__.split("\n\n")[0])
    parser.add_argument("--console", required=True, help="the console's URL, http://127.0.0.1:PORT/")
    parser.add_argument("--pid", type=int, required=True, help="the service's process id (its CPU is measured)")
    parser.add_argument("--seconds", type=float, default=20.0, help="each CPU window (20)")
    parser.add_argument("--screenshot", metavar="PNG", help="save the overview as it was shown")
    args = parser.parse_args(argv)
    print(json.dumps(measure(args.console.rstrip("/") + "/", args.pid, args.seconds, args.screenshot), indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
