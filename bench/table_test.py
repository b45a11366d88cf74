#!/usr/bin/env python3
"""bench/table.py: the ratios' arithmetic and the whole table for a small set of figures."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import table  # noqa: E402


class Arithmetic(unittest.TestCase):
    def test_median_takes_the_upper_middle_of_an_even_count(self):
        for name, values, want in [
            ("one", [5], 5),
            ("odd, unsorted", [3, 1, 2], 2),
            ("even", [4, 1, 3, 2], 3),
        ]:
            with self.subTest(name):
                self.assertEqual(table.median(values), want)

    def test_ratio_is_not_available_without_both_sides(self):
        for name, a, b, want in [
            ("both", "300", "200", "1.50x"),
            ("rounded to two places", "2", "3", "0.67x"),
            ("no service figure", None, "200", "n/a"),
            ("empty reference", "300", "", "n/a"),
            ("zero reference", "300", "0", "n/a"),
            ("zero service figure", "0", "200", "0.00x"),
        ]:
            with self.subTest(name):
                self.assertEqual(table.ratio(a, b), want)

    def test_round_ratio_is_the_median_of_the_rounds_ratios(self):
        # Round by round the service is 1.1, 2.0 and 1.2 times the reference; the ratio of the
        # medians (310 / 200) would say 1.55.
        figures = {
            "2,service,64,/hello,rps": "310",
            "2,nginx,64,/hello,rps": "200",
            "2,service,64,/hello,rps,r1": "110", "2,nginx,64,/hello,rps,r1": "100",
            "2,service,64,/hello,rps,r2": "400", "2,nginx,64,/hello,rps,r2": "200",
            "2,service,64,/hello,rps,r3": "360", "2,nginx,64,/hello,rps,r3": "300",
        }
        self.assertEqual(table.round_ratio(figures, "2", "nginx", "64,/hello,rps", 3), "1.20x")
        # A round the reference missed, or one where it read 0, is left out.
        figures["2,nginx,64,/hello,rps,r3"] = "0"
        self.assertEqual(table.round_ratio(figures, "2", "nginx", "64,/hello,rps", 3), "2.00x")
        del figures["2,nginx,64,/hello,rps,r2"]
        self.assertEqual(table.round_ratio(figures, "2", "nginx", "64,/hello,rps", 3), "1.10x")

    def test_round_ratio_falls_back_to_the_medians_without_a_shared_round(self):
        figures = {"2,service,cpu": "130", "2,nginx,cpu": "52"}
        self.assertEqual(table.round_ratio(figures, "2", "nginx", "cpu", 7), "2.50x")
        self.assertEqual(table.round_ratio(figures, "2", "floor", "cpu", 7), "n/a")


class WholeTable(unittest.TestCase):
    FIGURES = {
        "2,service,64,/hello,rps": "43753", "2,floor,64,/hello,rps": "49564",
        "2,nginx,64,/hello,rps": "56256",
        "2,service,64,/hello,rps,r1": "43753", "2,floor,64,/hello,rps,r1": "49564",
        "2,nginx,64,/hello,rps,r1": "56256",
        "2,service,256,/hello,server_use": "46", "2,floor,256,/hello,server_use": "44",
        "2,nginx,256,/hello,server_use": "45",
        "2,service,cpu": "131.0", "2,nginx,cpu": "52.1",
        "4,service,cpu": "120.0", "4,unobserved,cpu": "100.0", "4,nginx,cpu": "60.0",
    }
    ROWS = [
        "/hello req/s, 64 conns|64,/hello,rps|rounds",
        "server cores used %, 256 conns|256,/hello,server_use|plain",
        "CPU us per scrape, 100 sequential|cpu|",
    ]
    # The 2-core lines are what the shell's table printed for the same figures.
    WANT = (
        "figure                                 cores    service unobserved      floor      nginx"
        "    /unobs    /floor    /nginx\n"
        "/hello req/s, 64 conns                     2      43753        n/a      49564      56256"
        "       n/a     0.88x     0.78x\n"
        "                                           4        n/a        n/a        n/a        n/a"
        "       n/a       n/a       n/a\n"
        "server cores used %, 256 conns             2         46        n/a         44         45"
        "                              \n"
        "                                           4        n/a        n/a        n/a        n/a"
        "                              \n"
        "CPU us per scrape, 100 sequential          2      131.0        n/a        n/a       52.1"
        "       n/a       n/a     2.51x\n"
        "                                           4      120.0      100.0        n/a       60.0"
        "     1.20x       n/a     2.00x\n"
    )

    def test_the_program_prints_the_whole_table(self):
        with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as f:
            for key, value in self.FIGURES.items():
                f.write(f"{key}\t{value}\n")
            path = f.name
        try:
            run = subprocess.run(
                [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "table.py"),
                 path, "--cores", "2,4", "--rounds", "1", *self.ROWS],
                capture_output=True, text=True, timeout=30)
        finally:
            os.unlink(path)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.maxDiff = None
        self.assertEqual(run.stdout, self.WANT)

    def test_the_second_column_is_headed_after_what_it_measured(self):
        lines = table.rows(self.FIGURES, ["4"], 1, ["CPU us per scrape, 100 sequential|cpu|"],
                           second="before")
        self.assertEqual(lines, [
            "figure                                 cores    service     before      floor      nginx"
            "   /before    /floor    /nginx",
            "CPU us per scrape, 100 sequential          4      120.0      100.0        n/a       60.0"
            "     1.20x       n/a     2.00x",
        ])


if __name__ == "__main__":
    unittest.main()
