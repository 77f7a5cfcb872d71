"""The broker library with Debian's mosquitto_pub and mosquitto_sub as clients,
in all three protocol versions and at every QoS."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_broker_diff import PATIENCE, Ours, runner_path  # noqa: E402

VERSIONS = ["mqttv31", "mqttv311", "mqttv5"]


@unittest.skipUnless(shutil.which("mosquitto_pub") and shutil.which("mosquitto_sub"),
                     "mosquitto clients are not installed")
class MosquittoClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not runner_path().exists():
            raise unittest.SkipTest(f"test broker not built: {runner_path()}")
        cls.broker = Ours()

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    def pub(self, version, topic, message, qos, retain=False):
        args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-V", version,
                "-i", f"cli-pub-{version}", "-t", topic, "-m", message, "-q", str(qos)]
        if retain:
            args.append("-r")
        subprocess.run(args, check=True, timeout=PATIENCE)

    def test_publish_and_subscribe(self):
        for version in VERSIONS:
            for qos in (0, 1, 2):
                with self.subTest(version=version, qos=qos):
                    topic = f"cli/{version}/{qos}"
                    # The retained message tells that the subscription stands.
                    self.pub(version, topic, "retained", qos, retain=True)
                    sub = subprocess.Popen(
                        ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-V", version,
                         "-i", f"cli-sub-{version}-{qos}", "-t", topic, "-q", str(qos), "-C", "3",
                         "-W", str(int(PATIENCE)), "-F", "%t %q %r %p"],
                        stdout=subprocess.PIPE, text=True)
                    try:
                        first = sub.stdout.readline().split()
                        self.assertEqual(first, [topic, str(qos), "1", "retained"])
                        self.pub(version, topic, "one", qos)
                        self.pub(version, topic, "two", qos)
                        rest = sub.stdout.read().split("\n")
                        self.assertEqual(sub.wait(timeout=PATIENCE), 0)
                    finally:
                        if sub.poll() is None:
                            sub.kill()
                            sub.wait()
                        sub.stdout.close()
                    self.assertEqual([line.split() for line in rest if line],
                                     [[topic, str(qos), "0", "one"], [topic, str(qos), "0", "two"]])
                    self.pub(version, topic, "", 0, retain=True)  # clear


if __name__ == "__main__":
    unittest.main()
