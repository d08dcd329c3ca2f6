#!/usr/bin/env python3
"""Checks every package's #includes against the dependencies its CMake file
declares.

Every package includes headers by their path from the repository root, and
every target has that root on its include path, so any header of any package
compiles anywhere. A header whose functions are all inline (or a template)
then links too: the linker never sees the reach. This script reads the
tessel_package()/tessel_tests() calls of sdk/**/CMakeLists.txt and fails when
a source file includes a header of a package its target does not declare, or
of a system library that none of its dependencies brings.

  library code (*.cc, *.h)    the package's DEPS
  *_fuzz.cc                   the package's DEPS
  *_test.cc, *_test.h         the package's DEPS, its tessel_tests DEPS, testutil

A package that uses another names it, even when a dependency of its own
already links it: the list then says what the package reaches. `base` is the
exception, as every package stands on it through `transport`. System
libraries may come through a dependency (the TLS package brings OpenSSL).

The programs under vpn/ are checked too: halvik-vpnctl and its platform
layer share no code with the library, so they include nothing from sdk/.

Library code takes its locks, condition waits, threads and sleeps from
sdk/base only (a std::mutex held by a fiber that parks stops its loop; a
std::thread escapes the runtime's accounting). Outside sdk/base, the
library, the tunnel extension that links it and the proxy program's main
fail on std::mutex, std::condition_variable, std::thread and
std::this_thread (and their kin) in code; comments may name them. The
shared test support (testutil, conntest) is held to it too; tests,
fixtures, fuzz targets and bench are free to use them, as is
halvik-vpnctl, which links nothing of the library.

Runs in well under a second; needs only Python 3. Exit status 1 lists every
finding, one per line: file, the header, and what is missing.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# System libraries by the include prefix their headers use, and the CMake
# targets that provide them.
SYSTEM = [
    ("boost/context/", {"Boost::context"}),
    ("boost/", {"Boost::headers", "Boost::boost", "Boost::context"}),
    ("openssl/", {"OpenSSL::SSL", "OpenSSL::Crypto"}),
    ("nghttp2/", {"PkgConfig::NGHTTP2"}),
    ("ngtcp2/", {"PkgConfig::NGTCP2"}),
    ("nghttp3/", {"PkgConfig::NGTCP2"}),
    ("gnutls/", {"PkgConfig::NGTCP2"}),
    ("zlib.h", {"ZLIB::ZLIB"}),
    ("gtest/", {"GTest::gtest", "testutil"}),
    ("gmock/", {"GTest::gmock"}),
    ("nlohmann/", {"nlohmann_json::nlohmann_json"}),
]

# Targets defined outside sdk/**/CMakeLists.txt that packages may name.
EXTERNAL_DEPS = {
    "testutil": {"GTest::gtest", "Threads::Threads", "tessel_base"},
    "GTest::gmock": {"GTest::gtest"},
}
TESTUTIL_DIR = "sdk/internal/testutil"

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
CALL = re.compile(r"\b(tessel_package|tessel_tests)\s*\(([^)]*)\)", re.S)


def parse_call(body):
    """Returns (name, deps) of one tessel_package/tessel_tests call."""
    words = re.sub(r"#[^\n]*", "", body).split()
    name, deps, section = words[0], [], None
    for w in words[1:]:
        if w in ("DEPS", "SOURCES"):
            section = w
        elif section == "DEPS":
            deps.append(w)
    return name, deps


def load_packages():
    """Maps each package directory (relative) to its name and deps."""
    packages = {}
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, "sdk")):
        dirnames.sort()
        if "CMakeLists.txt" not in filenames:
            continue
        rel = os.path.relpath(dirpath, ROOT)
        with open(os.path.join(dirpath, "CMakeLists.txt")) as f:
            text = f.read()
        pkg = None
        for kind, body in CALL.findall(text):
            name, deps = parse_call(body)
            if kind == "tessel_package":
                pkg = {"name": name, "deps": set(deps), "test_deps": set()}
            elif pkg is not None:
                pkg["test_deps"] = set(deps)
        if pkg:
            packages[rel] = pkg
    return packages


def closure(targets, graph):
    """Every target reachable from targets, through PUBLIC links."""
    seen, todo = set(), list(targets)
    while todo:
        t = todo.pop()
        if t in seen:
            continue
        seen.add(t)
        todo.extend(graph.get(t, ()))
    return seen


def owner(path, dirs):
    """The package directory that holds path (the deepest one)."""
    best = None
    for d in dirs:
        if path.startswith(d + "/") and (best is None or len(d) > len(best)):
            best = d
    return best


def includes(path):
    with open(os.path.join(ROOT, path), errors="replace") as f:
        return INCLUDE.findall(f.read())


def check_file(path, allowed, linked, problems, what):
    """Checks one file's includes: packages against the targets it declares
    (allowed), system libraries against everything it links (linked)."""
    for quote, inc in includes(path):
        if quote == '"' and inc.startswith("sdk/"):
            if inc.startswith(TESTUTIL_DIR + "/"):
                target = "testutil"
            else:
                d = owner(inc, PACKAGE_DIRS)
                if d is None:
                    problems.append(f"{path}: {inc}: no package holds this header")
                    continue
                target = "tessel_" + PACKAGES[d]["name"]
            if target not in allowed:
                problems.append(f"{path}: {inc}: {what} does not depend on {target}")
        elif quote == "<":
            for prefix, targets in SYSTEM:
                if inc.startswith(prefix):
                    if not targets & linked:
                        problems.append(f"{path}: <{inc}>: {what} does not depend on "
                                        + " or ".join(sorted(targets)))
                    break


def sources(d, nested):
    """Source files of package directory d, leaving out nested packages."""
    out = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, d)):
        rel = os.path.relpath(dirpath, ROOT)
        dirnames[:] = sorted(x for x in dirnames
                             if os.path.join(rel, x) not in nested and x != "testdata")
        for fn in sorted(filenames):
            if fn.endswith((".cc", ".h")):
                out.append(os.path.join(rel, fn))
    return out


PACKAGES = load_packages()
PACKAGE_DIRS = sorted(PACKAGES)


# The standard library's own threads, locks and condition waits.
STD_SYNC = re.compile(r"\bstd::(mutex|recursive_mutex|timed_mutex|recursive_timed_mutex|shared_mutex|"
                      r"shared_timed_mutex|condition_variable|condition_variable_any|thread|jthread|"
                      r"this_thread)\b")
# Sources held to it: the library and the code of the programs that link it.
SYNC_SCOPES = ["sdk", "vpn/macos/network-extension/vpnctl/Sources/HalvikTunnelExtension",
               "vpn/macos/tessel-proxy/main.cc"]
# sdk/base implements the primitives.
SYNC_EXEMPT_DIRS = ["sdk/base"]


def sync_exempt(path):
    if any(path == d or path.startswith(d + "/") for d in SYNC_EXEMPT_DIRS):
        return True
    return path.endswith(("_test.cc", "_test.h", "_fuzz.cc", "_fixture.h"))


def without_comments(text):
    """The text with // and /* */ comments blanked (string literals kept)."""
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"',
                  lambda m: m.group(0) if m.group(0).startswith('"') else
                  re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)


def check_sync(problems):
    for scope in SYNC_SCOPES:
        if os.path.isfile(os.path.join(ROOT, scope)):
            paths = [scope]
        else:
            paths = sources(scope, set())
        for path in paths:
            if sync_exempt(path):
                continue
            with open(os.path.join(ROOT, path), errors="replace") as f:
                code = without_comments(f.read())
            for m in STD_SYNC.finditer(code):
                line = code.count("\n", 0, m.start()) + 1
                problems.append(f"{path}:{line}: {m.group(0)}: library code takes threads, locks and "
                                "waits from sdk/base (task.h, runtime.h)")


def main():
    graph = dict(EXTERNAL_DEPS)
    for d, p in PACKAGES.items():
        graph["tessel_" + p["name"]] = p["deps"]
    problems = []
    nested = set(PACKAGE_DIRS)
    for d in PACKAGE_DIRS:
        p = PACKAGES[d]
        target = "tessel_" + p["name"]
        own = {target, "tessel_base"} | p["deps"]
        test_own = own | p["test_deps"] | {"testutil", "GTest::gtest", "GTest::gmock"}
        for path in sources(d, nested - {d}):
            if path.endswith(("_test.cc", "_test.h")):
                check_file(path, test_own, closure(test_own, graph), problems, p["name"] + "_tests")
            else:
                check_file(path, own, closure(own, graph), problems, target)

    # halvik-vpnctl and its platform layer share no code with the library.
    vpnctl = "vpn/macos/network-extension/vpnctl"
    for sub in ("Sources/HalvikVpnCtl", "Sources/Platform", "Tests"):
        for path in sources(os.path.join(vpnctl, sub), set()):
            for quote, inc in includes(path):
                if quote == '"' and inc.startswith("sdk/"):
                    problems.append(f"{path}: {inc}: halvik-vpnctl shares no code with the library")

    sync = []
    check_sync(sync)

    for line in problems + sync:
        print(line)
    if problems:
        print(f"check-includes: {len(problems)} include(s) without a declared dependency",
              file=sys.stderr)
    if sync:
        print(f"check-includes: {len(sync)} use(s) of std threads, locks or waits outside sdk/base",
              file=sys.stderr)
    return 1 if problems or sync else 0


if __name__ == "__main__":
    sys.exit(main())
