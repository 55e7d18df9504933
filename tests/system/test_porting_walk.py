"""scripts/porting-walk.sh on small guides: every shell block runs in order,
in one shell, in a clean clone; the first command that fails stops the walk
and is named with its block and line; a block the walk cannot tell how to run
fails it, so that no command is left out unmarked."""

from __future__ import annotations

import subprocess

import pytest

from conftest import REPO

FENCE = "```"


@pytest.mark.parametrize("guide, status, says, never", [
    # A variable holds from one block to the next, the blocks run in a clone
    # (not this checkout), and the walk stops at the command that fails.
    (f"{FENCE}sh\nWHERE=$PWD\n{FENCE}\n\nText between.\n\n{FENCE}sh\n[ -d .git ] && [ \"$WHERE\" != {REPO} ]\n"
     f"echo \"in $WHERE\" \\\n  joined\nfalse\necho after\n{FENCE}\n",
     1, "porting walk: FAILED (status 1) at block 2 (guide.md line 7), line 11: false", "+ echo after"),
    (f"{FENCE}sh\ntrue\n{FENCE}\n{FENCE}console\n$ make\n{FENCE}\n",
     1, "block 2 (guide.md line 4) is marked 'console': mark it sh, sh switch or sh not-run: REASON", "+ true"),
    (f"{FENCE}sh not-run: the engineer's image server\nfalse\n{FENCE}\n",
     0, "block 1 (guide.md line 1) not run: the engineer's image server", "FAILED"),
], ids=["failing command", "unmarked block", "marked not run"])
def test_the_walk_runs_each_block_and_names_the_command_that_fails(tmp_path, guide, status, says, never):
    (tmp_path / "guide.md").write_text(guide)
    done = subprocess.run([str(REPO / "scripts" / "porting-walk.sh"), str(tmp_path / "guide.md")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stdout + done.stderr
    assert says in done.stdout + done.stderr
    assert never not in done.stdout + done.stderr
    if status == 1 and "FAILED" in says:
        assert "in /" in done.stdout and "joined" in done.stdout


def test_every_block_of_the_porting_guide_is_marked_for_the_walk():
    """The guide itself, read only (the full test command walks it): a block
    added without a mark the walk knows fails here, in the quick run."""
    done = subprocess.run([str(REPO / "scripts" / "porting-walk.sh"), "--blocks"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "(on the switch): tarq-platform-check --write" in done.stdout
