"""Self-test of the phone simulator: the simulator as a process against small clients that
speak Norvex's side of the control link, over plain TCP and TLS (a throw-away CA made with
openssl). Only ephemeral ports on 127.0.0.0/8 are used.

The cases live beside this file by behaviour (sim_*_cases.py, fixtures in sim_fixture.py);
this module gathers them so that `python3 -m unittest test_phone_sim` runs them all."""

import unittest

import sim_link_cases
import sim_media_cases
import sim_script_cases

CASE_MODULES = (sim_link_cases, sim_script_cases, sim_media_cases)


def load_tests(loader, tests, pattern):
    for module in CASE_MODULES:
        tests.addTests(loader.loadTestsFromModule(module))
    return tests


if __name__ == "__main__":
    unittest.main()
