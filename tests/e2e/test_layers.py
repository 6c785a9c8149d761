"""The source folders form a stack: a file may include from its own folder
and from the folders beneath it, never from a folder above or beside it.

- every #include "folder/file.h" of every source file keeps to the stack;
- every folder that holds sources has its place in the stack, and README's
  layout section names the folders in the same order.
"""

import re

from harness import REPO

# Bottom to top. Folders on one level (a tuple) may not include each other.
STACK = [
    "platform",
    "parse",
    "core",
    "ftp",
    "transfer",
    "multi",
    ("web", "dialup"),
    "script",
    "app",
]

LEVEL = {}
for level, entry in enumerate(STACK):
    for folder in (entry if isinstance(entry, tuple) else (entry,)):
        LEVEL[folder] = level

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
NOT_PRODUCT = {"tests", "fuzz", "bench", "tools", "docs", "examples", "build"}


def source_folders():
    return sorted(p.name for p in REPO.iterdir()
                  if p.is_dir() and not p.name.startswith((".", "build"))
                  and p.name not in NOT_PRODUCT
                  and (any(p.glob("*.cpp")) or any(p.glob("*.h"))))


def test_no_include_reaches_up_or_across():
    wrong = []
    for folder, level in LEVEL.items():
        for path in sorted((REPO / folder).glob("*.[ch]*")):
            for match in INCLUDE.finditer(path.read_text(errors="replace")):
                target = match.group(1).split("/")[0]
                if target == folder or target not in LEVEL:
                    continue
                if LEVEL[target] >= level:
                    wrong.append(f"{folder}/{path.name} includes {match.group(1)}")
    assert wrong == []


def test_every_folder_has_its_place_and_the_readme_lists_them_in_order():
    unplaced = [f for f in source_folders() if f not in LEVEL]
    assert unplaced == []

    readme = (REPO / "README.md").read_text()
    layout = readme.split("## Layout", 1)[1].split("\n## ", 1)[0]
    named = [m for m in re.findall(r"^- `([a-z]+)/`", layout, re.MULTILINE)
             if m in LEVEL]
    assert sorted(named) == sorted(LEVEL)
    levels = [LEVEL[f] for f in named]
    assert levels == sorted(levels), named
