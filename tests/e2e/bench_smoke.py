"""A short run of the benchmark tools: the load generator counts what it sends
and what comes back, and the broker, memory and live scenarios print their tables.
Only that they work is checked here; their figures belong to `make bench`."""

import os
import subprocess
import sys
import tempfile
import unittest

BENCH_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
sys.path.insert(0, BENCH_DIR)

import broker_support as bs  # noqa: E402

BUILD = os.path.abspath(os.environ.get("BENCH_BUILD", ""))
RUN_TIMEOUT = 120


class LoadgenCounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = bs.start_core(BUILD)

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()

    def run_load(self, *args):
        return bs.run_loadgen(BUILD, self.broker.port, [*args, "--duration", "60"], timeout=RUN_TIMEOUT)

    def test_every_qos_acknowledged_and_delivered_once(self):
        for qos, window in ((1, 1), (1, 8), (2, 4)):
            with self.subTest(qos=qos, window=window):
                f = self.run_load("--qos", str(qos), "--window", str(window), "--publishers", "4",
                                  "--messages", "50", "--subscriber")
                self.assertTrue(f["complete"], f)
                self.assertEqual(f["sent"], 200)
                self.assertEqual(f["acked"], 200)
                self.assertEqual(f["delivered"], 200)
                self.assertGreater(f["msgs_per_s"], 0)
                self.assertLessEqual(f["p50_ms"], f["p99_ms"])

    def test_qos0_sent_counted(self):
        f = self.run_load("--qos", "0", "--publishers", "3", "--messages", "40")
        self.assertTrue(f["complete"], f)
        self.assertEqual(f["sent"], 120)
        self.assertEqual(f["acked"], 0)

    def test_idle_connections_held(self):
        proc = subprocess.Popen([bs.loadgen_path(BUILD), "--port", str(self.broker.port), "--idle", "50",
                                 "--hold", "1", "--duration", "60"], stdout=subprocess.PIPE, text=True)
        out, _ = proc.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(proc.returncode, 0, out)
        self.assertIn('"connected":50', out)

    def test_refused_connection_is_incomplete(self):
        port = bs.free_port()  # nothing listens there
        f = bs.run_loadgen(BUILD, port, ["--publishers", "2", "--messages", "1", "--duration", "10"],
                           timeout=RUN_TIMEOUT)
        self.assertFalse(f["complete"])
        self.assertEqual(f["connect_failures"], 2)


class ScenariosRun(unittest.TestCase):
    def scenario(self, name, *args):
        r = subprocess.run([sys.executable, os.path.join(BENCH_DIR, name), "--build", BUILD, *args],
                           capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_broker_scenario_prints_its_table(self):
        out = self.scenario("broker_scenario.py", "--rounds", "1", "--scale", "0.02", "--duration", "30")
        for row in ("qos0 10 pub + sub #", "qos1 10 pub window 1", "qos1 100 pub window 1", "qos1 10 pub window 32"):
            self.assertIn(row, out)

    def test_live_scenario_prints_its_figures(self):
        out = self.scenario("live_scenario.py", "--rounds", "1", "--viewers", "5", "--messages", "300",
                            "--duration", "60")
        for line in ("stored/s ratio with/without:", "resident memory per viewer:", "PUBACK to event at a viewer:"):
            self.assertIn(line, out)
        self.assertIn("closed by the server 0", out)

    def test_ingest_scenario_stores_every_acknowledged_message_once(self):
        out = self.scenario("ingest_scenario.py", "--rounds", "1", "--messages", "200", "--no-ceiling",
                            "--duration", "60")
        self.assertIn("each exactly once", out)

    def test_notify_scenario_delivers_everything_and_lets_it_wait(self):
        out = self.scenario("notify_scenario.py", "--runs", "2", "--messages", "200", "--waiting", "2000",
                            "--no-targets")
        self.assertIn("waiting at the end: 0", out)
        self.assertRegex(out, r"memory with the receiver down: .* with 20\d\d waiting")

    def test_prune_scenario_deletes_everything_old_and_stores_every_acknowledged_message(self):
        out = self.scenario("prune_scenario.py", "--messages", "3000", "--segment", "200", "--max-seconds", "60")
        self.assertIn("every acknowledged message stored once: holds", out)

    def test_memory_scenario_prints_its_table(self):
        out = self.scenario("memory_scenario.py", "--rounds", "1", "--connections", "100", "--no-tls")
        self.assertIn("KiB/conn", out)

    def test_scale_scenario_stores_every_acknowledged_message(self):
        out = self.scenario("scale_scenario.py", "--trackers", "20", "--interval", "1", "--run", "3",
                            "--storm", "10", "--page-every", "0.5", "--connect-timeout", "60",
                            "--no-timing-targets", "--resume")
        self.assertIn("every acknowledged one stored once: holds", out)
        self.assertIn("10 of 10 connected again", out)
        self.assertIn("10 resumed their TLS session", out)
        self.assertIn("page views (GET /) while run", out)

    def test_export_scenario_prints_its_figures(self):
        with tempfile.TemporaryDirectory(prefix="bench_export_smoke.") as d:
            out = self.scenario("export_scenario.py", "--records", "2000", "--devices", "4", "--rounds", "1",
                                "--db", os.path.join(d, "export.db"))
        self.assertIn("ratio faster sqlite3 time / ours", out)
        for name in ("csv", "gpx", "geojson", "geojson -points"):
            self.assertRegex(out, rf"\n  {name} +[0-9.]+ MiB")
        self.assertIn("one device, whole range: first byte", out)

    def test_reports_scenario_prints_its_figures(self):
        with tempfile.TemporaryDirectory(prefix="bench_reports_smoke.") as d:
            out = self.scenario("reports_scenario.py", "--days", "3", "--dir", d)
        self.assertRegex(out, r"/berichte for 3 days: median [0-9]+ ms")
        self.assertIn("9 trips", out)
        self.assertIn("3 days\n", out)

    def test_zones_scenario_stores_every_acknowledged_message_once(self):
        out = self.scenario("zones_scenario.py", "--runs", "1", "--messages", "200", "--storage", "tmpfs",
                            "--duration", "60")
        self.assertIn("ohne Zonen, tmpfs: acknowledged", out)
        self.assertIn("mit Zonen, tmpfs: acknowledged", out)
        self.assertNotIn("MISMATCH", out)

    def test_catchup_scenario_stores_every_acknowledged_message_once(self):
        out = self.scenario("catchup_scenario.py", "--rounds", "1", "--fleets", "20", "--messages", "5",
                            "--live-messages", "50", "--storage", "tmpfs", "--duration", "60")
        self.assertIn("medians over 1 rounds", out)
        self.assertIn("msgs per batch", out)
        self.assertNotIn("PROBLEM", out)


if __name__ == "__main__":
    unittest.main()
