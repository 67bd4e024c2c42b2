#!/usr/bin/python3
"""Lays out the sandbox agent where the setup program looks for it:

  D/Velmora/Agent/Agent.exe             the native stub (0755)
  D/Velmora/Agent/stand_in_agent.py     the agent the stub runs
  D/Velmora/Agent/agent-sandbox.json    the scenario
  D/Velmora/Agent/Agent.<build>/        a copy of both, so the installed build is found

The stub comes from --stub, else $VASTMOOR_AGENT_STUB, else build/sandbox/agent/Agent.exe of
the checkout. Prints the agent folder.
"""

import argparse
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def install(data_root, build, scenario, stub):
    agent_dir = os.path.join(data_root, "Velmora", "Agent")
    versioned = os.path.join(agent_dir, "Agent.%d" % build)
    os.makedirs(versioned, mode=0o755, exist_ok=True)
    for folder in (agent_dir, versioned):
        copy(stub, os.path.join(folder, "Agent.exe"), 0o755)
        copy(os.path.join(HERE, "stand_in_agent.py"),
             os.path.join(folder, "stand_in_agent.py"), 0o644)
    target = os.path.join(agent_dir, "agent-sandbox.json")
    if scenario:
        copy(scenario, target, 0o644)
    elif not os.path.exists(target):
        with open(target, "w", encoding="utf-8") as f:
            json.dump({}, f)
    return agent_dir


def copy(source, target, mode):
    # A running stub keeps its file busy; a new file renamed over it does not mind.
    temp = target + ".new"
    shutil.copyfile(source, temp)
    os.chmod(temp, mode)
    os.replace(temp, target)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-root", required=True)
    parser.add_argument("--build", type=int, default=1300)
    parser.add_argument("--scenario")
    parser.add_argument("--stub", default=os.environ.get("VASTMOOR_AGENT_STUB") or os.path.join(
        HERE, "..", "..", "..", "build", "sandbox", "agent", "Agent.exe"))
    options = parser.parse_args(argv)
    if not os.path.isfile(options.stub):
        parser.error("no agent stub at %s (build the sandbox_agent target first)" % options.stub)
    print(install(os.path.abspath(options.data_root), options.build, options.scenario,
                  options.stub))


if __name__ == "__main__":
    main(sys.argv[1:])
