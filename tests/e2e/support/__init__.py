"""Support for the end-to-end tests: a private X server, the maker's servers, a fresh
user for each launcher run, and ways to look at what ends up on the screen.

    from support import Xvfb, Deployment, MakerServer, UserHome, run_launcher, ...
"""

from .maker import Deployment, MakerServer, Request, make_ca, make_update_keys
from .paths import (BUILD, BUNDLE_ID, MAKE_CA, MAKE_DEPLOYMENT, MAKER_SERVER, REPO, TEST_HTTP_PORT, TEST_HTTPS_PORT,
                    TEST_PKI, WEB_DOMAIN, demo_game_exe, launcher_exe, require_programs)
from .screen_text import read_status, wait_for_status
from .session import (GameRun, Program, Result, UserHome, run_launcher, start_launcher,
                      wait_for_game_runs, wait_for_quiet)
from .waiting import wait_until
from .x11 import Geometry, Image, find_windows, screenshot, wait_for_window, window_geometry, window_title
from .xvfb import Xvfb
from .live import LiveDeploymentTest
