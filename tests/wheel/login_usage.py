"""Run by tests/wheel/run.sh with the interpreter of a fresh environment that
holds the repaired wheel: the module must come from that environment, load
with the system's copies of its libraries hidden, log in at the local router
and answer usage()."""

import json
import os
import sys

import velvona

site = os.path.dirname(os.path.dirname(velvona.__file__))
assert site.startswith(sys.prefix), f"velvona comes from {site}, not from {sys.prefix}"
with open(sys.argv[1]) as f:
    account = json.loads(f.readline())
api = velvona.Velvona()
accounts = api.login(account["api_key"], account["secret_key"], fetch_contract=False)
usage = api.usage()
api.logout()
print(f"wheel: velvona {velvona.get_version()} from {site}: {len(accounts)} accounts, "
      f"usage {usage.connections} connections")
