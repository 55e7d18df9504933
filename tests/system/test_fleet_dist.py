"""The fleet's container recipe and Kubernetes Indexed Job, checked offline:
no cluster or image registry is reachable here, so the test reads them as
the tools would and checks that they fit this tree and the fleet's command line."""

import json
import re
import shlex

import yaml
from conftest import REPO

from tools.fleet.__main__ import _parser
from tools.fleet.plan import parse_shard

DIST = REPO / "dist" / "fleet"


def _instructions(text: str) -> list[tuple[str, str]]:
    """(INSTRUCTION, arguments) of a Containerfile, continuation lines joined, comments dropped."""
    joined = re.sub(r"\\\n", " ", text)
    out = []
    for line in joined.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            word, _, rest = line.partition(" ")
            out.append((word.upper(), rest.strip()))
    return out


def test_container_recipe_builds_from_this_tree():
    steps = _instructions((DIST / "Containerfile").read_text())
    stages = [args for word, args in steps if word == "FROM"]
    assert len(stages) == 2 and all(s.startswith("debian:bookworm") for s in stages)
    for word, args in steps:
        if word == "COPY" and not args.startswith("--from"):
            source = args.split()[0]
            assert source == "." or (REPO / source).exists(), source
    entry = next(args for word, args in steps if word == "ENTRYPOINT")
    cmd = next(args for word, args in steps if word == "CMD")
    argv = json.loads(entry) + json.loads(cmd)
    assert argv[:3] == ["/usr/bin/python3", "-m", "tools.fleet"]
    # The agent the fleet is pointed at is the one the build stage made and the last stage copied.
    copies = [args.split() for word, args in steps if word == "COPY" and args.startswith("--from=build")]
    agent = argv[argv.index("--agent") + 1]
    assert any(c[-1] == agent and c[1].endswith("/build/tarq-agent") for c in copies)
    assert "--target tarq-agent" in next(a for w, a in steps if w == "RUN" and a.startswith("cmake"))
    _parser().parse_args(argv[3:])  # the fleet takes its own default command line
    # The runtime installs what the fleet's Python needs.
    runtime_install = [a for w, a in steps if w == "RUN"][-1]
    for package in ("python3-websockets", "python3-aiohttp", "python3-prometheus-client"):
        assert package in runtime_install


def test_indexed_job_makes_each_pod_one_shard():
    job = yaml.safe_load((DIST / "fleet-job.yaml").read_text())
    assert (job["apiVersion"], job["kind"]) == ("batch/v1", "Job")
    spec = job["spec"]
    assert spec["completionMode"] == "Indexed" and spec["completions"] == spec["parallelism"]
    pod = spec["template"]["spec"]
    assert pod["restartPolicy"] == "Never"
    (container,) = pod["containers"]
    env = {e["name"]: e for e in container["env"]}
    assert env["SHARD_INDEX"]["valueFrom"]["fieldRef"]["fieldPath"] == \
        "metadata.annotations['batch.kubernetes.io/job-completion-index']"
    mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
    assert any(v["name"] in mounts and "emptyDir" in v for v in pod["volumes"])
    # Each index gets its own shard of one fleet: expand $(VAR) as the kubelet does, then parse.
    seen = set()
    for index in range(spec["completions"]):
        values = {"SHARD_INDEX": str(index), "FLEET_URL": env["FLEET_URL"]["value"]}
        args = [re.sub(r"\$\((\w+)\)", lambda m: values[m.group(1)], a) for a in container["args"]]
        parsed = _parser().parse_args(["--agent", "/opt/tarq/build/tarq-agent", "--root", mounts["roots"], *args])
        shard, total = parse_shard(parsed.shard)
        assert total == spec["completions"] and shard == index
        assert parsed.json.startswith(mounts["roots"] + "/")
        seen.add(shlex.join(args))
    assert len(seen) == spec["completions"]
