#!/usr/bin/env python3
"""scripts/check-includes: the tree as it is passes; an include planted against the floors in a
copy of the tree fails and names the file, the include and the rule."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("PLENVIK_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
CHECK = os.path.join(SOURCE, "scripts", "check-includes")


def run(root):
    return subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)


class CheckIncludes(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="check-includes-")
        for top in ("app", "platform", "host"):
            shutil.copytree(os.path.join(SOURCE, top), os.path.join(self.tree, top),
                            ignore=shutil.ignore_patterns("*.png", "*.jpg", "*.json"))

    def tearDown(self):
        shutil.rmtree(self.tree)

    def plant(self, path, include):
        with open(os.path.join(self.tree, path), "a", encoding="utf-8") as f:
            f.write('#include "%s"\n' % include)

    def test_the_tree_passes(self):
        result = run(SOURCE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(run(self.tree).returncode, 0)

    def test_planted_includes_fail(self):
        cases = [
            # (file, include, words of the complaint)
            ("app/shell/router.cpp", "app/account/account.h",
             "app/shell (floor 3) may not include app/account (floor 4)"),
            ("app/core/clock.cpp", "app/backend/api_client.h",
             "app/core (floor 1) may not include app/backend (floor 2)"),
            ("app/connection/region_list.cpp", "app/screens/screens.h",
             "may not include app/screens"),
            ("app/account/account.cpp", "app/plans/owned_plans.h",
             "only when its target links app_plans"),
            ("app/shell/router.h", "../account/account.h", "may not include app/account"),
            ("app/screens/screens.cpp", "app/app_main.cpp", "nothing includes libApp"),
            ("host/main.cpp", "app/core/clock.h", "only the tests and benchmarks"),
            ("platform/fs/atomic_file.cpp", "host/automation.h", "platform/ depends on nothing"),
        ]
        for path, include, words in cases:
            with self.subTest(path=path, include=include):
                with open(os.path.join(self.tree, path), encoding="utf-8") as f:
                    original = f.read()
                self.plant(path, include)
                result = run(self.tree)
                with open(os.path.join(self.tree, path), "w", encoding="utf-8") as f:
                    f.write(original)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(path + ":", result.stderr)
                self.assertIn(include, result.stderr)
                self.assertIn(words, result.stderr)

    def test_a_linked_feature_folder_and_the_floors_below_pass(self):
        # The account centre's target links app_account; every folder may use the floors below.
        for path, include in [("app/account_centre/user_model.cpp", "app/account/account.h"),
                              ("app/screens/screens.cpp", "app/plans/owned_plans.h"),
                              ("app/connection/country_page.cpp", "app/core/clock.h")]:
            with self.subTest(path=path, include=include):
                self.plant(path, include)
                result = run(self.tree)
                self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
