"""The written contract (src/app/contract.json) against the real core: what the harness does with
an answer that differs from it, and how the checker reads the contract's shapes."""

import copy
import os
import unittest

import contract
from btharness import Harness


class ContractCheck(unittest.TestCase):
    def test_shapes(self):
        shapes = {"item": {"name": "string", "size?": "number"}}
        # [value, shape, faults expected]
        cases = [
            ({"name": "a"}, "@item", []),
            ({"name": "a", "size": 3}, "@item", []),
            ({"name": "a", "sise": 3}, "@item", [".sise: not in the contract"]),
            ({}, "@item", [".name: missing"]),
            ({"name": 3}, "@item", [".name: 3 is not string"]),
            (None, "@item|null", []),
            ("x", "@item|null", ["value: \"x\" is not @item|null"]),
            ([{"name": "a"}, {"name": "b", "size": "big"}], ["@item"], ["[1].size: \"big\" is not number"]),
            ({"a": 1, "b": 2}, {"*": "number"}, []),
            ({"known": "x", "other": [1]}, {"known": "string", "...": "unread"}, []),
            (True, "number", ["value: true is not number"]),
        ]
        for value, shape, want in cases:
            self.assertEqual(contract.faults(value, shape, shapes=shapes), want, (value, shape))

    @unittest.skipIf(os.environ.get("BT_CONTRACT_CHECK") == "0", "the check is turned off")
    def test_a_renamed_field_fails_the_run_that_saw_it(self):
        # The real core's answer against a contract whose field is renamed: the harness's close
        # fails the test, naming both names.
        real = contract.contract()
        renamed = copy.deepcopy(real)
        answer = renamed["commands"]["history_config"]["answer"]
        answer["keepDays"] = answer.pop("keep_days")
        contract._loaded = renamed
        try:
            h = Harness()
            self.assertIn("keep_days", h.ok("history_config"))
            with self.assertRaises(AssertionError) as failed:
                h.close()
            self.assertIn("history_config answer.keepDays: missing", str(failed.exception))
            self.assertIn("history_config answer.keep_days: not in the contract", str(failed.exception))
        finally:
            contract._loaded = real
        h = Harness()
        h.ok("history_config")
        h.close()


if __name__ == "__main__":
    unittest.main()
