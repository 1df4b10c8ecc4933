#!/usr/bin/env python3
"""The documentation holds what it shows.

  docs_test.py links ROOT                     every relative link of the pages resolves
  docs_test.py commands ROOT PAGE HEADLESS    every runnable example of PAGE runs
  docs_test.py self-test                      each check catches the faults it is for

The pages are README.md, CONTRIBUTING.md and docs/*.md. A link resolves when its file exists
and, for a #anchor, when that page has a heading of that anchor (as GitHub makes them). A
runnable example is a fenced block tagged `sh`; one tagged `sh skip: REASON` is shown but not
run, and the test says why. Each example runs with bash -e in a scratch folder of the page's
own, where the page's examples run in order, `scripts/` is the tree's, HEADLESS stands as
build-headless/blobule-headless and as BLOBULE_HEADLESS, and `blobule-headless` is on PATH.
An example fails when it ends with a status other than 0, prints a usage text, or outlives
its time.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

EXAMPLE_SECONDS = 300
# blobule's own usage text, and the scripts' and options' "usage: ..." lines.
USAGE = re.compile(r"Example : blobule|\busage:", re.IGNORECASE)
FENCE = re.compile(r"^(```+)(.*)$")
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")


def pages(root):
    found = [root / "README.md", root / "CONTRIBUTING.md"]
    found += sorted((root / "docs").glob("*.md"))
    return [p for p in found if p.exists()]


def blocks(text):
    """The fenced blocks of a page: (line of the fence, info string, body)."""
    found, lines = [], text.split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m:
            fence, info, start = m.group(1), m.group(2).strip(), i
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith(fence):
                body.append(lines[i])
                i += 1
            found.append((start + 1, info, "\n".join(body) + "\n"))
        i += 1
    return found


def prose(text, spans=False):
    """The page's lines with its fenced blocks blanked out and, unless spans, its code spans
    emptied, so that a link shown as code is not taken for one."""
    out, fence = [], None
    for line in text.split("\n"):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
            out.append("")
        elif fence is not None:
            if line.startswith(fence):
                fence = None
            out.append("")
        else:
            out.append(line if spans else CODE_SPAN.sub("code", line))
    return out


def slug(heading):
    text = CODE_SPAN.sub(lambda m: m.group(0).strip("`"), heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    seen, found = {}, set()
    for line in prose(text, spans=True):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def link_faults(root, page):
    """Each link of page that leads nowhere, as 'page:line: target: why'."""
    faults, text = [], page.read_text(encoding="utf-8")
    for number, line in enumerate(prose(text), 1):
        for m in LINK.finditer(line):
            target = m.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.IGNORECASE):
                continue  # http:, https:, mailto:
            path, _, anchor = target.partition("#")
            where = page if not path else (page.parent / path)
            name = f"{page.relative_to(root)}:{number}: {target}"
            if not where.exists():
                faults.append(f"{name}: no file {where.relative_to(root)}")
            elif anchor and where.suffix == ".md" and anchor not in anchors(
                where.read_text(encoding="utf-8")
            ):
                faults.append(f"{name}: no heading #{anchor} in {where.name}")
            elif anchor and where.suffix != ".md":
                faults.append(f"{name}: an anchor into a file that is not a page")
    return faults


def check_links(root):
    faults = [f for page in pages(root) for f in link_faults(root, page)]
    for fault in faults:
        print(f"FAIL: {fault}")
    print(f"{len(pages(root))} pages, {len(faults)} broken links")
    return 1 if faults else 0


def examples(text):
    """The page's shell examples: (line, body, reason to skip or None); an `sh` block with
    anything after the tag but a skip reason is a fault of the page."""
    found = []
    for line, info, body in blocks(text):
        words = info.split(None, 1)
        if not words or words[0] != "sh":
            continue
        rest = words[1].strip() if len(words) > 1 else ""
        if rest and not re.match(r"^skip:\s*\S", rest):
            raise ValueError(f"line {line}: after `sh` only 'skip: REASON' may stand: {rest!r}")
        found.append((line, body, rest.split(":", 1)[1].strip() if rest else None))
    return found


def scratch(folder, root, headless):
    (folder / "scripts").symlink_to(root / "scripts")
    (folder / "build-headless").mkdir()
    (folder / "build-headless" / "blobule-headless").symlink_to(headless)
    (folder / "bin").mkdir()
    (folder / "bin" / "blobule-headless").symlink_to(headless)
    env = dict(os.environ)
    env["PATH"] = f"{folder / 'bin'}:{env.get('PATH', '/usr/bin:/bin')}"
    env["BLOBULE_HEADLESS"] = str(headless)
    return env


def run_example(body, folder, env, seconds):
    """(status or None when it ran out of time, its output)."""
    proc = subprocess.Popen(
        ["bash", "-e", "-o", "pipefail", "-c", body],
        cwd=folder,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        out, _ = proc.communicate(timeout=seconds)
        return proc.returncode, out.decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        return None, out.decode(errors="replace")


def example_fault(status, output, seconds):
    if status is None:
        return f"still running after {seconds} s"
    if status != 0:
        return f"ended with status {status}"
    if USAGE.search(output):
        return "printed a usage text"
    return None


def check_commands(root, page, headless, seconds=EXAMPLE_SECONDS):
    name = page.relative_to(root) if page.is_relative_to(root) else page
    try:
        found = examples(page.read_text(encoding="utf-8"))
    except ValueError as e:
        print(f"FAIL: {name}: {e}")
        return 1
    failed = 0
    with tempfile.TemporaryDirectory(prefix="blobule-docs-") as tmp:
        folder = Path(tmp)
        env = scratch(folder, root, headless)
        for line, body, skip in found:
            if skip is not None:
                print(f"SKIPPED: {name}:{line}: {skip}")
                continue
            status, output = run_example(body, folder, env, seconds)
            fault = example_fault(status, output, seconds)
            if fault:
                failed += 1
                tail = "\n".join(output.rstrip("\n").split("\n")[-30:])
                print(f"FAIL: {name}:{line}: {fault}:\n{body}--- its output:\n{tail}")
            else:
                print(f"ok: {name}:{line}")
    print(f"{name}: {len(found)} examples, {failed} failed")
    return 1 if failed else 0


def self_test():
    """Each check on small pages that hold its fault, and on one that holds none."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="blobule-docs-self-") as tmp:
        root = Path(tmp)
        (root / "docs").mkdir()
        (root / "scripts").mkdir()
        (root / "docs" / "a.md").write_text(
            "# A page\n\n## Its `second` heading: here\n\ntext\n", encoding="utf-8"
        )
        cases = {
            "[a](docs/a.md) [b](docs/a.md#its-second-heading-here) [c](https://x/y)": [],
            "[t](#top)\n\n# Top\n\n`[n](no.md)`\n\n```text\n[n](no.md)\n```\n": [],
            "[a](docs/none.md)": ["no file"],
            "[a](docs/a.md#missing)": ["no heading #missing"],
            "[a](#nowhere)": ["no heading #nowhere"],
            "![p](docs/none.png)": ["no file"],
        }
        for text, wanted in cases.items():
            (root / "README.md").write_text(text + "\n", encoding="utf-8")
            got = link_faults(root, root / "README.md")
            if len(got) != len(wanted) or any(w not in g for w, g in zip(wanted, got)):
                problems.append(f"links of {text!r}: {got}, expected {wanted}")

        env = dict(os.environ)
        runs = {
            "true\n": None,
            "false\n": "ended with status 1",
            "false\ntrue\n": "ended with status 1",  # bash -e stops at the first failure
            "false | true\n": "ended with status 1",
            "echo 'usage: scripts/plot.sh STATS.csv OUT.png' >&2\n": "printed a usage text",
            "printf '\\nExample : blobule 800 450\\n'\n": "printed a usage text",
            "sleep 30\n": "still running after 1 s",
        }
        for body, wanted in runs.items():
            status, output = run_example(body, root, env, 1)
            got = example_fault(status, output, 1)
            if got != wanted:
                problems.append(f"example {body!r}: {got!r}, expected {wanted!r}")

        kinds = "```sh\na\n```\n```sh skip: a window\nb\n```\n```text\nc\n```\n```\nd\n```\n"
        got = examples(kinds)
        if got != [(1, "a\n", None), (4, "b\n", "a window")]:
            problems.append(f"examples of {kinds!r}: {got}")
        try:
            examples("```sh nope\nx\n```\n")
            problems.append("an `sh nope` block was taken")
        except ValueError:
            pass
    for problem in problems:
        print(f"FAIL: {problem}")
    print(f"self-test: {len(problems)} problems")
    return 1 if problems else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "self-test":
        return self_test()
    if len(argv) == 3 and argv[1] == "links":
        return check_links(Path(argv[2]).resolve())
    if len(argv) == 5 and argv[1] == "commands":
        root = Path(argv[2]).resolve()
        return check_commands(root, (root / argv[3]).resolve(), Path(argv[4]).resolve())
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
