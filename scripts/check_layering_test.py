"""Tests of scripts/check-layering on small fixture trees: each case changes a tree that keeps the
rules and names what the check must say about it (or nothing, for changes that keep the rules)."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layering")
_loader = importlib.machinery.SourceFileLoader("check_layering", CHECK)
layering = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_layering", _loader))
_loader.exec_module(layering)

# A tree that keeps every rule: a runtime, addresses beside it, two protocol packages (one folder
# with two libraries), a transport, a feature, the daemon (its core and itself) with three
# features of its own (one tied to another), a program and a tool.
GOOD = {
    "internal/base/CMakeLists.txt": "tarn_package(base DEPS fmt::fmt)\n",
    "internal/base/error.h": "#pragma once\n",
    "internal/net/CMakeLists.txt": "tarn_package(net DEPS tarn_base)\n",
    "internal/net/ip_addr.h": '#include "internal/base/error.h"\n',
    "internal/keys/CMakeLists.txt": "# keys\ntarn_package(keys DEPS tarn_base PkgConfig::SODIUM\n"
                                    "             TEST_DEPS tarn_controlserver)\n",
    "internal/keys/keys.h": '#include "internal/base/error.h"\n',
    "internal/keys/keys_test.cpp": '#include "internal/keys/keys.h"\n#include "tools/control/server.h"\n',
    # Two libraries made in a loop, their sources in variables, as a folder may do it.
    "internal/control/CMakeLists.txt": """# records, and the client of the server
set(client_srcs ${CMAKE_CURRENT_SOURCE_DIR}/client.cpp)
file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
list(REMOVE_ITEM srcs ${client_srcs})
foreach(lib control control_client)
  add_library(tarn_${lib})
endforeach()
target_sources(tarn_control PRIVATE ${srcs})
target_link_libraries(tarn_control PUBLIC tarn_base)
target_sources(tarn_control_client PRIVATE ${client_srcs})
target_link_libraries(tarn_control_client PUBLIC tarn_control tarn_keys "-Wl,--as-needed")
tarn_test(control_client SOURCES client_test.cpp DEPS tarn_control_client)
""",
    "internal/control/tarn_id.cpp": '#include "internal/control/tarn_id.h"\n',
    "internal/control/client_test.cpp": '#include "internal/control/client.h"\n',
    "internal/control/messages.h": '#include "internal/base/error.h"\n',
    "internal/control/client.h": '#include "internal/control/messages.h"\n',
    "internal/control/client.cpp": '#include "internal/control/client.h"\n#include "internal/keys/keys.h"\n',
    "internal/magic/CMakeLists.txt": "tarn_package(magic DEPS tarn_base tarn_net TEST_DEPS tarn_keys)\n"
                                     "add_subdirectory(fuzz)\n",
    "internal/magic/receive.cpp": '#include "internal/base/error.h"\n#include "internal/net/ip_addr.h"\n',
    "internal/magic/peer_fixture.h": '#include "internal/keys/keys.h"\n',
    "internal/magic/fuzz/CMakeLists.txt": "add_executable(tarn_magic_replay replay.cpp)\n"
                                          "target_link_libraries(tarn_magic_replay PRIVATE tarn_magic)\n",
    "internal/magic/fuzz/replay.cpp": '#include "internal/magic/receive.h"\n',
    "internal/backup/CMakeLists.txt": "tarn_package(backup DEPS tarn_base)\n",
    "internal/backup/store.h": '#include "internal/base/error.h"\n',
    "internal/client/CMakeLists.txt": """# the core, and the daemon that builds the features
set(core_srcs ${CMAKE_CURRENT_SOURCE_DIR}/state.cpp)
file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
list(REMOVE_ITEM srcs ${core_srcs})
foreach(lib client client_core)
  add_library(tarn_${lib})
endforeach()
target_sources(tarn_client_core PRIVATE ${core_srcs})
target_link_libraries(tarn_client_core PUBLIC tarn_base)
target_sources(tarn_client PRIVATE ${srcs})
target_link_libraries(tarn_client PUBLIC tarn_client_core tarn_client_localapi tarn_client_backup
                      tarn_base tarn_magic tarn_backup tarn_control_client)
tarn_test(client SOURCES daemon_test.cpp DEPS tarn_client tarn_controlserver)
""",
    "internal/client/daemon.cpp": '#include "internal/magic/receive.h"\n#include "internal/backup/store.h"\n'
                                  '#include "internal/control/client.h"\n#include "internal/base/error.h"\n'
                                  '#include "internal/client/backup/feature.h"\n'
                                  '#include "internal/client/localapi/routes.h"\n',
    "internal/client/feature.h": '#include "internal/client/state.h"\n',
    "internal/client/state.h": '#include "internal/base/error.h"\n',
    "internal/client/state.cpp": '#include "internal/client/state.h"\n',
    "internal/client/control_fixture.h": '#include "tools/control/server.h"\n',
    "internal/client/daemon_test.cpp": '#include "internal/client/control_fixture.h"\n',
    "internal/client/localapi/CMakeLists.txt": "tarn_package(client_localapi DEPS tarn_client_core)\n",
    "internal/client/localapi/routes.h": '#include "internal/client/feature.h"\n',
    "internal/client/antivirus/CMakeLists.txt": "tarn_package(client_antivirus DEPS tarn_client_core "
                                                "tarn_client_localapi)\n",
    "internal/client/antivirus/restore_check.h": '#include "internal/client/feature.h"\n'
                                                 '#include "internal/client/localapi/routes.h"\n',
    # The backup feature's test names the control server only through the daemon's test helper.
    "internal/client/backup/CMakeLists.txt": "tarn_package(client_backup DEPS tarn_client_core tarn_client_localapi\n"
                                             "  tarn_client_antivirus tarn_backup TEST_DEPS tarn_controlserver)\n",
    "internal/client/backup/feature.h": '#include "internal/client/feature.h"\n'
                                        '#include "internal/client/antivirus/restore_check.h"\n',
    "internal/client/backup/feature.cpp": '#include "internal/client/backup/feature.h"\n'
                                          '#include "internal/client/localapi/routes.h"\n'
                                          '#include "internal/backup/store.h"\n',
    "internal/client/backup/feature_test.cpp": '#include "internal/client/backup/feature.h"\n'
                                               '#include "internal/client/control_fixture.h"\n',
    "cmd/tarnex/CMakeLists.txt": "tarn_program(tarnex SOURCES main.cpp DEPS tarn_client fmt::fmt)\n",
    "cmd/tarnex/main.cpp": '#include "internal/client/daemon.h"\n',
    "tools/control/CMakeLists.txt": "add_library(tarn_controlserver server.cpp)\n"
                                    "target_link_libraries(tarn_controlserver PUBLIC tarn_control tarn_base)\n"
                                    "tarn_program(tarnex-control SOURCES main.cpp DEPS tarn_controlserver)\n",
    "tools/control/server.h": '#include "internal/control/messages.h"\n#include "internal/base/error.h"\n',
    "bench/magic/CMakeLists.txt": "tarn_program(tarn_magic_bench SOURCES bench.cpp DEPS tarn_magic)\n",
    "bench/magic/bench.cpp": '#include "internal/magic/receive.h"\n',
}



def edit(path, old, new):
    """The fixture file at path with one text replaced."""
    return GOOD[path].replace(old, new)


CASES = [
    # (what the change shows, {path: new text, or None to remove}, what the check prints, or None)
    ("a tree that keeps the rules passes", {}, None),
    ("a wrong include names the file, the include and the entry to add",
     {"internal/magic/send.cpp": '// send\n#include "internal/keys/keys.h"\n'},
     'internal/magic/send.cpp:2: #include "internal/keys/keys.h" needs tarn_keys in the DEPS of '
     "internal/magic/CMakeLists.txt"),
    ("a test file may use TEST_DEPS, but needs one of the lists",
     {"internal/net/ip_addr_test.cpp": '#include "internal/keys/keys.h"\n'},
     'internal/net/ip_addr_test.cpp:1: #include "internal/keys/keys.h" needs tarn_keys in the DEPS or '
     "TEST_DEPS of internal/net/CMakeLists.txt"),
    ("a test's include does not count for the library's DEPS",
     {"internal/net/CMakeLists.txt": "tarn_package(net DEPS tarn_base tarn_keys)\n",
      "internal/net/ip_addr_test.cpp": '#include "internal/keys/keys.h"\n'},
     "internal/net/CMakeLists.txt: DEPS names tarn_keys, but no file of internal/net outside its tests "
     "includes internal/keys/: move it to TEST_DEPS"),
    ("a DEPS entry nothing includes is an error",
     {"internal/backup/CMakeLists.txt": "tarn_package(backup DEPS tarn_base tarn_net)\n"},
     "internal/backup/CMakeLists.txt: DEPS names tarn_net, but no file of internal/backup outside its "
     "tests includes internal/net/: drop it"),
    ("a TEST_DEPS entry no test includes is an error",
     {"internal/backup/CMakeLists.txt": "tarn_package(backup DEPS tarn_base TEST_DEPS tarn_keys)\n"},
     "internal/backup/CMakeLists.txt: TEST_DEPS names tarn_keys, but no test of internal/backup includes "
     "internal/keys/: drop it"),
    ("an entry that no CMakeLists.txt defines",
     {"internal/net/CMakeLists.txt": "tarn_package(net DEPS tarn_bsae)\n"},
     "internal/net/CMakeLists.txt: DEPS names tarn_bsae, which no CMakeLists.txt of the tree defines"),
    ("the runtime uses nothing above it",
     {"internal/base/CMakeLists.txt": "tarn_package(base DEPS tarn_net)\n",
      "internal/base/error.h": '#include "internal/net/ip_addr.h"\n'},
     "internal/base/CMakeLists.txt: internal/base depends on internal/net, but base (runtime) uses "
     "only: nothing (addresses: net)"),
    ("a feature package never depends on the daemon",
     {"internal/backup/CMakeLists.txt": "tarn_package(backup DEPS tarn_base tarn_client)\n",
      "internal/backup/run.cpp": '#include "internal/client/daemon.h"\n'},
     "internal/backup depends on internal/client, but backup (features) uses only: runtime, addresses, "
     "serving, protocol (daemon: client)"),
    ("feature packages do not depend on each other",
     {"internal/remote/CMakeLists.txt": "tarn_package(remote DEPS tarn_backup)\n",
      "internal/remote/files.cpp": '#include "internal/backup/store.h"\n'},
     "internal/remote depends on internal/backup, but remote (features) uses only"),
    ("a transport package uses no feature",
     {"internal/magic/CMakeLists.txt": edit("internal/magic/CMakeLists.txt", "tarn_net", "tarn_net tarn_backup"),
      "internal/magic/send.cpp": '#include "internal/backup/store.h"\n'},
     "internal/magic depends on internal/backup, but magic (transport) uses only: runtime, addresses, "
     "serving, protocol, transport (features: remote backup antivirus vaultjs)"),
    ("packages of one layer depend on each other, never in a cycle of libraries",
     {"internal/keys/CMakeLists.txt": edit("internal/keys/CMakeLists.txt", "tarn_base", "tarn_base tarn_control"),
      "internal/keys/keys.cpp": '#include "internal/control/messages.h"\n',
      "internal/control/CMakeLists.txt": edit("internal/control/CMakeLists.txt", "tarn_control PUBLIC tarn_base",
                                              "tarn_control PUBLIC tarn_base tarn_keys"),
      "internal/control/tarn_id.cpp": '#include "internal/control/tarn_id.h"\n#include "internal/keys/keys.h"\n'},
     "the libraries depend on each other in a cycle: tarn_control -> tarn_keys -> tarn_control"),
    ("a feature of the daemon reaches the daemon only through its core",
     {"internal/client/backup/job.cpp": '// job\n#include "internal/client/daemon.h"\n'},
     'internal/client/backup/job.cpp:2: #include "internal/client/daemon.h": a feature reaches the daemon only '
     "through internal/client/feature.h and the core it names (tarn_client_core), never through the daemon's "
     "own files (tarn_client)"),
    ("a feature's library names the daemon's core, not the daemon",
     {"internal/client/localapi/CMakeLists.txt": "tarn_package(client_localapi DEPS tarn_client)\n"},
     "internal/client/localapi/CMakeLists.txt: internal/client/localapi depends on internal/client through "
     "tarn_client, but a feature uses only the daemon's core (tarn_client_core)"),
    ("a feature includes only the features tied to it",
     {"internal/client/antivirus/CMakeLists.txt": edit("internal/client/antivirus/CMakeLists.txt",
                                                       "tarn_client_localapi", "tarn_client_localapi tarn_client_backup"),
      "internal/client/antivirus/scan.cpp": '#include "internal/client/backup/feature.h"\n'},
     'internal/client/antivirus/scan.cpp:1: #include "internal/client/backup/feature.h": antivirus may include, '
     "of the other features, only the local API and those FEATURE_TIES names for it (none)"),
    ("a feature's test may use any feature",
     {"internal/client/backup/CMakeLists.txt": edit("internal/client/backup/CMakeLists.txt", "TEST_DEPS",
                                                    "TEST_DEPS tarn_client"),
      "internal/client/localapi/routes_test.cpp": '#include "internal/client/backup/feature.h"\n'
                                                  '#include "internal/client/daemon.h"\n',
      "internal/client/localapi/CMakeLists.txt": "tarn_package(client_localapi DEPS tarn_client_core\n"
                                                 "  TEST_DEPS tarn_client_backup tarn_client)\n"},
     None),
    ("a test helper's own includes count for the tests that include it",
     {"internal/client/backup/feature_test.cpp": '#include "internal/client/backup/feature.h"\n'},
     "internal/client/backup/CMakeLists.txt: TEST_DEPS names tarn_controlserver, but no test of "
     "internal/client/backup includes tools/control/: drop it"),
    ("a new feature folder of the daemon gets a place",
     {"internal/client/gadget/CMakeLists.txt": "tarn_package(client_gadget DEPS tarn_client_core)\n",
      "internal/client/gadget/box.cpp": '#include "internal/client/feature.h"\n'},
     "internal/client/gadget has no place in the layer order: add it to DAEMON_FEATURES in scripts/check-layering"),
    ("only tests depend on tools",
     {"internal/keys/CMakeLists.txt": "tarn_package(keys DEPS tarn_base tarn_controlserver)\n",
      "internal/keys/keys.cpp": '#include "tools/control/server.h"\n'},
     "internal/keys/CMakeLists.txt: internal/keys depends on tools/control, but only tests depend on tools"),
    ("tools use what lies below the daemon",
     {"tools/control/CMakeLists.txt": edit("tools/control/CMakeLists.txt", "tarn_base)", "tarn_base tarn_client)"),
      "tools/control/server.cpp": '#include "internal/client/daemon.h"\n'},
     "tools/control depends on internal/client, but tools use only what lies below the daemon"),
    ("target_link_libraries counts as the DEPS of a tool",
     {"tools/control/server.cpp": '#include "internal/net/ip_addr.h"\n'},
     'tools/control/server.cpp:1: #include "internal/net/ip_addr.h" needs tarn_net in the DEPS of '
     "tools/control/CMakeLists.txt"),
    ("a second library of a folder is named after it",
     {"internal/control/CMakeLists.txt": "tarn_package(control DEPS tarn_base)\n"
                                         "tarn_package(ctlclient SOURCES client.cpp DEPS tarn_control tarn_keys)\n",
      "internal/client/CMakeLists.txt": edit("internal/client/CMakeLists.txt", "tarn_control_client", "tarn_ctlclient")},
     "the library tarn_ctlclient of internal/control is named tarn_control or tarn_control_<part>"),
    ("an include of the second library suggests it by its sources",
     {"internal/backup/CMakeLists.txt": "tarn_package(backup DEPS tarn_base tarn_control)\n",
      "internal/backup/upload.cpp": '#include "internal/control/client.h"\n'},
     'internal/backup/upload.cpp:1: #include "internal/control/client.h" needs tarn_control_client in the '
     "DEPS of internal/backup/CMakeLists.txt"),
    ("the first library of a folder with two serves the headers of its own sources",
     {"internal/backup/CMakeLists.txt": "tarn_package(backup DEPS tarn_base tarn_control)\n",
      "internal/backup/upload.cpp": '#include "internal/control/tarn_id.h"\n'},
     None),
    ("a new package gets a place in the layer order",
     {"internal/gadget/CMakeLists.txt": "tarn_package(gadget DEPS tarn_base)\n",
      "internal/gadget/box.cpp": '#include "internal/base/error.h"\n'},
     "internal/gadget has no place in the layer order: add it to LAYERS in scripts/check-layering"),
    ("an include of a folder that is no package",
     {"internal/magic/send.cpp": '#include "internal/vaultjs/vault.h"\n'},
     'internal/magic/send.cpp:1: #include "internal/vaultjs/vault.h" names internal/vaultjs, which is no package'),
    ("many includes of one package make one line",
     {"tools/control/server.cpp": "".join(f'#include "internal/net/h{i}.h"\n' for i in range(4))},
     'tools/control/server.cpp:1: #include "internal/net/h0.h" (and 3 more of internal/net) needs tarn_net'),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        if text is None:
            os.remove(path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckLayeringTest(unittest.TestCase):
    def test_cases(self):
        for what, changes, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                write_tree(root, GOOD)
                write_tree(root, changes)
                problems = layering.Tree(root).check()
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(expected in p for p in problems), "\n".join(problems))

    def test_command_exits_non_zero_on_a_problem(self):
        for changes, status in (({}, 0), ({"internal/magic/send.cpp": '#include "internal/keys/keys.h"\n'}, 1)):
            with tempfile.TemporaryDirectory() as root:
                write_tree(root, GOOD)
                write_tree(root, changes)
                result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertEqual(bool(result.stdout), bool(status))
                self.assertTrue(all(line.startswith("layering: ") for line in result.stdout.splitlines()))


if __name__ == "__main__":
    unittest.main()
