"""How a fleet is split and varied: pure functions of the command line and
the template, so shards on different machines agree without talking."""

import json

import pytest

from tools.fleet.plan import (DEFAULT_TEMPLATE, PlanError, faulty_numbers, load_template, mac_of, parse_shard,
                              shard_numbers, switch_plan)


@pytest.mark.parametrize("count,total,start", [(20, 4, 0), (2000, 4, 0), (7, 3, 100), (3, 5, 0), (1, 1, 0)])
def test_shards_cover_the_fleet_once(count, total, start):
    slices = [shard_numbers(count, i, total, start) for i in range(total)]
    numbers = [n for s in slices for n in s]
    assert numbers == list(range(start, start + count))  # every switch once, in order
    assert max(len(s) for s in slices) - min(len(s) for s in slices) <= 1
    assert len({mac_of(n) for n in numbers}) == count


@pytest.mark.parametrize("text", ["4/4", "-1/4", "1", "a/b", "0/0", "1/2/3"])
def test_bad_shard_is_refused_with_its_form(text):
    with pytest.raises(PlanError, match="--shard"):
        parse_shard(text)


def test_mac_addresses_are_local_unicast_and_reach_the_top_number():
    assert mac_of(0) == "02:7A:00:00:00:00"
    assert mac_of(2**32 - 1) == "02:7A:FF:FF:FF:FF"
    with pytest.raises(PlanError):
        shard_numbers(2, 0, 1, 2**32 - 1)


def test_the_same_seed_makes_the_same_switch_and_another_seed_varies_it():
    one = [switch_plan(DEFAULT_TEMPLATE, 7, n) for n in range(50)]
    assert [s.state for s in one] == [switch_plan(DEFAULT_TEMPLATE, 7, n).state for n in range(50)]
    assert [s.state for s in one] != [switch_plan(DEFAULT_TEMPLATE, 8, n).state for n in range(50)]
    # The template's choices all show up across a fleet of fifty.
    assert {s.platform for s in one} == set(DEFAULT_TEMPLATE["platforms"])
    assert {s.firmware for s in one} == set(DEFAULT_TEMPLATE["firmware"])
    links = [sum(p["peer"]["connected"] for p in s.state["ports"][:16]) for s in one]
    assert min(links) >= 2 and max(links) <= 14 and len(set(links)) > 3
    assert all(s.state["identity"]["mac"] == mac_of(s.number) for s in one)


def test_fault_share_is_about_right_and_the_same_on_every_shard():
    chosen = faulty_numbers(range(1000), 0.1, 3)
    assert 60 < len(chosen) < 140
    assert faulty_numbers(range(500, 1000), 0.1, 3) == {n for n in chosen if n >= 500}


@pytest.mark.parametrize("given,complaint", [
    ({"colour": "red"}, "unknown members"),
    ({"platforms": []}, "platforms must be"),
    ({"speeds": ["2G"]}, "speeds must be"),
    ({"linkedPorts": [5, 20]}, "linkedPorts must be"),
    ({"logEverySeconds": [9, 3]}, "logEverySeconds must be"),
    ({"fault": {"sal_board_temperature_get": "8"}}, "fault must be"),
    ([1, 2], "must be a JSON object"),
])
def test_bad_template_names_the_member(tmp_path, given, complaint):
    path = tmp_path / "t.json"
    path.write_text(json.dumps(given))
    with pytest.raises(PlanError, match=complaint):
        load_template(str(path))


def test_template_overrides_only_what_it_names(tmp_path):
    path = tmp_path / "t.json"
    path.write_text(json.dumps({"platforms": ["Lab"], "linkedPorts": [16, 16]}))
    template = load_template(str(path))
    switch = switch_plan(template, 1, 5)
    assert switch.platform == "Lab"
    assert all(p["peer"]["connected"] for p in switch.state["ports"][:16])
    assert template["firmware"] == DEFAULT_TEMPLATE["firmware"]
