"""Where things are: the repository's tools, the programs under test, the test deployment."""

import os
import shutil
from pathlib import Path

REPO = Path(os.environ.get("QV_SOURCE_DIR") or Path(__file__).resolve().parents[3])
BUILD = Path(os.environ.get("QV_BINARY_DIR") or REPO / "build" / "test")

MAKER_SERVER = REPO / "tools" / "maker" / "maker_server.py"
MAKE_CA = REPO / "tools" / "pki" / "make-ca"
MAKE_DEPLOYMENT = REPO / "tools" / "make-deployment"

# The test build compiles in the parameter service and update hosts with this HTTPS
# port, and trusts the CA in this folder. CTest passes both from the build's cache.
TEST_HTTPS_PORT = int(os.environ.get("QV_TEST_HTTPS_PORT") or 47543)
# Only manifests name the plain HTTP port: by default any free one, so that test runs of
# several builds on one machine do not meet there.
TEST_HTTP_PORT = int(os.environ.get("QV_TEST_HTTP_PORT") or 0)
TEST_PKI = Path(os.environ.get("QV_TEST_PKI") or REPO / "build" / "test-deploy" / "pki")

WEB_DOMAIN = "quorvale.localhost"
BUNDLE_ID = "com.tandrelstudiosinc.quorvale"


def _program(env_name, default):
    path = Path(os.environ.get(env_name) or default)
    if not (path.is_file() and os.access(path, os.X_OK)):
        raise FileNotFoundError(f"{path} is not built (set {env_name} or build the test preset)")
    return path


def launcher_exe():
    """The launcher under test: $QV_LAUNCHER, else the test build's program."""
    return _program("QV_LAUNCHER", BUILD / "src" / "app" / "quorvale")


def demo_game_exe():
    """The demo game: $QV_DEMO_GAME, else the test build's program."""
    return _program("QV_DEMO_GAME", BUILD / "tools" / "demo-game" / "quorvale-demo-game")


def packer_exe():
    """The packer of chunked archives: $QV_PACKER, else the test build's, else None (then
    tools/make-deployment looks for one itself)."""
    path = Path(os.environ.get("QV_PACKER") or BUILD / "tools" / "pack" / "quorvale-pack")
    return path if path.is_file() and os.access(path, os.X_OK) else None


def require_programs(*names):
    """Fails with the Debian package to install when a needed program is missing."""
    packages = {"Xvfb": "xvfb", "xdotool": "xdotool", "xwininfo": "x11-utils", "import": "imagemagick",
                "convert": "imagemagick", "curl": "curl", "tesseract": "tesseract-ocr", "openssl": "openssl", "minisign": "minisign"}
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise RuntimeError("missing programs: " + ", ".join(
            f"{n} (Debian package {packages.get(n, '?')})" for n in missing))
