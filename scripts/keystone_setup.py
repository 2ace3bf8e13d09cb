#!/usr/bin/python3
"""One-time set-up of a test Keystone in DIR: keys, database, bootstrap and the test identities.

Usage: keystone_setup.py DIR PORT

Runs every keystone-manage step in this one process (each separate keystone-manage start costs
seconds), then creates the test identities directly through Keystone's provider APIs, which lets
the projects carry the ids "p1" and "p2" that the test metrics use as project_id.

Identities (all in domain "default"):
  admin   role admin on project admin (bootstrap; admin implies member implies reader)
  p1user  role member on project p1
  p2user  role member on project p2
  viewer  role viewer on project admin
Passwords are random per set-up and written to DIR/users.json (mode 600).
"""

import grp
import json
import os
import pwd
import secrets
import sys
import uuid

from keystone.cmd import cli
from keystone.common import driver_hints
from keystone.common import provider_api


def manage(conf, *args):
    cli.main(argv=["keystone-manage", "--config-file", conf, *args])


def role_named(providers, name):
    hints = driver_hints.Hints()
    hints.add_filter("name", name)
    return providers.role_api.list_roles(hints)[0]


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    d, port = os.path.abspath(argv[1]), argv[2]
    conf = os.path.join(d, "keystone.conf")
    passwords = {name: secrets.token_urlsafe(16) for name in ("admin", "p1user", "p2user", "viewer")}

    owner = ["--keystone-user", pwd.getpwuid(os.getuid()).pw_name,
             "--keystone-group", grp.getgrgid(os.getgid()).gr_name]
    manage(conf, "fernet_setup", *owner)
    cli.CONF.clear()
    manage(conf, "credential_setup", *owner)
    cli.CONF.clear()
    manage(conf, "db_sync")
    cli.CONF.clear()
    # Bootstrap loads the provider APIs; they stay usable with its configuration afterwards.
    manage(conf, "bootstrap",
           "--bootstrap-username", "admin", "--bootstrap-password", passwords["admin"],
           "--bootstrap-project-name", "admin", "--bootstrap-role-name", "admin",
           "--bootstrap-region-id", "RegionOne",
           "--bootstrap-public-url", "https://127.0.0.1:%s/v3" % port)

    providers = provider_api.ProviderAPIs
    viewer_id = uuid.uuid4().hex
    providers.role_api.create_role(viewer_id, {"id": viewer_id, "name": "viewer"})
    member_id = role_named(providers, "member")["id"]
    projects = {"admin": providers.resource_api.get_project_by_name("admin", "default")["id"]}
    for pid in ("p1", "p2"):
        providers.resource_api.create_project(pid, {
            "id": pid, "name": pid, "domain_id": "default", "enabled": True,
            "description": "test project %s" % pid})
        projects[pid] = pid
    for user, project, role in (("p1user", "p1", member_id), ("p2user", "p2", member_id),
                                ("viewer", "admin", viewer_id)):
        ref = providers.identity_api.create_user({
            "name": user, "enabled": True, "domain_id": "default", "password": passwords[user]})
        providers.assignment_api.add_role_to_user_and_project(ref["id"], projects[project], role)

    path = os.path.join(d, "users.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"passwords": passwords, "projects": projects}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
