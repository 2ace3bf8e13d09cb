"""uwsgi entry point of the test Keystone: Keystone's public application behind a request log.

Every request is appended to the file named by KEYSTONE_REQUEST_LOG as one JSON line: method,
path, status, the names of the request headers, the Cookie header, and the first 16 hex digits
of the SHA-256 of X-Auth-Token and X-Subject-Token (tokens themselves are never written), so
tests can count how often Keystone was asked to validate a given token.
"""

import hashlib
import json
import os

from keystone.server.wsgi import initialize_public_application

_app = initialize_public_application()
_log_path = os.environ["KEYSTONE_REQUEST_LOG"]


def _digest(value):
    return hashlib.sha256(value.encode("latin-1")).hexdigest()[:16] if value else ""


def application(environ, start_response):
    entry = {
        "method": environ.get("REQUEST_METHOD", ""),
        "path": environ.get("PATH_INFO", ""),
        "headers": sorted(k[5:].replace("_", "-").lower() for k in environ if k.startswith("HTTP_")),
        "cookie": environ.get("HTTP_COOKIE"),
        "auth_token": _digest(environ.get("HTTP_X_AUTH_TOKEN", "")),
        "subject_token": _digest(environ.get("HTTP_X_SUBJECT_TOKEN", "")),
        "status": 0,
    }

    def recording_start_response(status, headers, exc_info=None):
        entry["status"] = int(status.split(" ", 1)[0])
        return start_response(status, headers, exc_info)

    try:
        return _app(environ, recording_start_response)
    finally:
        # One worker with one thread: appends never interleave.
        with open(_log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
