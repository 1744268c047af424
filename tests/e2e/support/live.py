"""A test class whose tests share one X server, one test deployment and its maker's servers."""

import unittest

from .maker import Deployment, MakerServer
from .xvfb import Xvfb


class LiveDeploymentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb().start()
        cls.deploy = Deployment()
        try:
            cls.server = MakerServer(cls.deploy.root).start()
        except BaseException:
            cls.xvfb.stop()
            cls.deploy.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.deploy.cleanup()
        cls.xvfb.stop()
