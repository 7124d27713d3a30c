#!/usr/bin/env python3
"""Mutation testing of C++ files against the CTest suite.

Makes small mutants of the files given, one change each, and runs the
tests on each: a mutant that no test notices (a survivor) shows code whose
behaviour the tests do not pin down. Run through scripts/mutate.sh; see
doc/testing.md.

Each mutant is applied to its file in place, the build directory (built
once, then incrementally) is rebuilt and the tests run; the file is put
back as it was after each mutant, whatever happens, and a copy of the
original in the build directory puts it back on the next run should this
one be killed outright.
"""

import argparse
import bisect
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

# The project whose tests judge the mutants: the one that holds this
# script, unless --source-dir names another.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------
# Reading C++: comments blanked, literals made opaque
# ---------------------------------------------------------------------------

LITERAL = "\x01"  # what a string or character literal's characters become
IDENT_START = re.compile(r"[A-Za-z_]")
IDENT = re.compile(r"[A-Za-z_0-9]*")
PP_NUMBER = re.compile(r"(?:[0-9]|\.[0-9])(?:[eEpP][+-]|[A-Za-z0-9_.]|'(?=[A-Za-z0-9_]))*")
RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}
STRING_PREFIXES = {"u8", "u", "U", "L"}


def mask(text):
    """The text with each comment's characters turned to blanks and each
    string or character literal's to LITERAL, line feeds kept, so that
    offsets and line numbers stay those of the text."""
    out = list(text)
    i, n = 0, len(text)

    def blank(start, end, fill):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = fill

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end, " ")
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end, " ")
            i = end
        elif IDENT_START.match(c):
            m = IDENT.match(text, i + 1)
            word = text[i : m.end()]
            j = m.end()
            if word in RAW_PREFIXES and j < n and text[j] == '"':
                paren = text.find("(", j)
                delim = text[j + 1 : paren]
                end = text.find(")" + delim + '"', paren)
                end = n if end < 0 else end + len(delim) + 2
                blank(i, end, LITERAL)
                i = end
            elif word in STRING_PREFIXES and j < n and text[j] in "\"'":
                i = j  # the literal itself is read next, its prefix kept
            else:
                i = j
        elif c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            i = PP_NUMBER.match(text, i).end()
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            blank(i, end, LITERAL)
            i = end
        else:
            i += 1
    return "".join(out)


PUNCTUATORS = sorted(
    "<=> <<= >>= ->* ... -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= :: .* ##".split(),
    key=len,
    reverse=True,
)
TOKEN = re.compile(
    "|".join(
        [
            r"(?P<lit>\x01+)",
            r"(?P<id>[A-Za-z_][A-Za-z_0-9]*)",
            r"(?P<num>" + PP_NUMBER.pattern + ")",
            r"(?P<punct>" + "|".join(re.escape(p) for p in PUNCTUATORS) + r"|[^\sA-Za-z_0-9\x01])",
        ]
    )
)


class Token:
    __slots__ = ("kind", "text", "start", "end", "line")

    def __init__(self, kind, text, start, end, line):
        self.kind, self.text, self.start, self.end, self.line = kind, text, start, end, line


def tokens_of(masked):
    """The tokens of the masked text, each with its line (from 1); those of
    preprocessor lines (and their continuations) left out."""
    line_starts = [0] + [m.end() for m in re.finditer("\n", masked)]
    directive = set()
    lines = masked.split("\n")
    k = 0
    while k < len(lines):
        if lines[k].lstrip().startswith("#"):
            while True:
                directive.add(k + 1)
                if not lines[k].rstrip().endswith("\\") or k + 1 >= len(lines):
                    break
                k += 1
        k += 1
    out = []
    for m in TOKEN.finditer(masked):
        line = bisect.bisect_right(line_starts, m.start())
        if line in directive:
            continue
        out.append(Token(m.lastgroup, m.group(), m.start(), m.end(), line))
    return out


# ---------------------------------------------------------------------------
# Making mutants
# ---------------------------------------------------------------------------

KINDS = ("comparison", "logical", "boolean", "negation", "constant", "statement")
COMPARISONS = {"<": ">=", ">=": "<", ">": "<=", "<=": ">", "==": "!=", "!=": "=="}
# Words after which an operator is no binary one (operator<, template <,
# static_cast<T>, ...).
NOT_OPERANDS = {
    "operator", "template", "typename", "class", "struct", "return", "case", "const",
    "constexpr", "auto", "static_cast", "dynamic_cast", "reinterpret_cast", "const_cast",
    "new", "delete", "sizeof", "alignof", "decltype", "noexcept", "throw", "co_return",
}  # fmt: skip
# The first words of lines that are no expression statement to drop.
NOT_STATEMENTS = {
    "return", "break", "continue", "goto", "case", "default", "using", "typedef", "namespace",
    "template", "static_assert", "if", "else", "for", "while", "do", "switch", "try", "catch",
    "throw", "delete", "class", "struct", "enum", "union", "public", "private", "protected",
    "friend", "static", "extern", "const", "constexpr", "auto", "inline", "virtual", "typename",
    "co_return", "co_yield", "co_await", "asm",
}  # fmt: skip
ASSIGNMENTS = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}
OPENERS, CLOSERS = "([{", ")]}"
DECIMAL = re.compile(r"^(0|[1-9][0-9']*)([uUlLzZ]*)$")


class Mutant:
    __slots__ = ("path", "line", "start", "end", "replacement", "kind", "before", "after")

    def __init__(self, path, text, start, end, replacement, kind, line):
        self.path, self.start, self.end = path, start, end
        self.replacement, self.kind, self.line = replacement, kind, line
        line_start = text.rfind("\n", 0, start) + 1
        line_end = text.find("\n", end)
        line_end = len(text) if line_end < 0 else line_end
        self.before = text[line_start:line_end].strip()
        self.after = (text[line_start:start] + replacement + text[end:line_end]).strip()

    def apply(self, text):
        return text[: self.start] + self.replacement + text[self.end :]

    def describe(self):
        return f"{self.path}:{self.line}: {self.before} -> {self.after}"


def operand_end(tok):
    """Whether an operand can end at tok (so that what follows is a binary
    operator)."""
    if tok is None:
        return False
    if tok.kind == "id":
        return tok.text not in NOT_OPERANDS
    return tok.kind in ("num", "lit") or tok.text in (")", "]")


OPERAND_STARTS = {"(", "!", "-", "+", "~", "*", "&", "::", "++", "--", "["}


def operand_start(tok):
    if tok is None:
        return False
    if tok.kind == "id":
        return tok.text not in NOT_OPERANDS or tok.text in ("sizeof", "alignof", "new")
    return tok.kind in ("num", "lit") or tok.text in OPERAND_STARTS


def same_level(toks, i, step):
    """The tokens after (step 1) or before (step -1) toks[i] at its own
    bracket depth, up to the end of its bracketed group or statement."""
    depth = 0
    j = i + step
    into, out_of = (OPENERS, CLOSERS) if step > 0 else (CLOSERS, OPENERS)
    while 0 <= j < len(toks):
        t = toks[j].text
        if t in into:
            if t in "{}" and depth == 0:
                return
            depth += 1
        elif t in out_of:
            if depth == 0:
                return
            depth -= 1
        elif t == ";" and depth == 0:
            return
        elif depth == 0:
            yield toks[j]
        j += step


def comparison_mutant(toks, i):
    """The comparison that toks[i] turns into, or None where it is not
    surely a comparison: a < or > that could open or close a template's
    arguments is left alone."""
    tok = toks[i]
    prev = toks[i - 1] if i > 0 else None
    nxt = toks[i + 1] if i + 1 < len(toks) else None
    if tok.text not in COMPARISONS or not operand_end(prev) or not operand_start(nxt):
        return None
    if tok.text == "<" and any(t.text in (">", ">>") for t in same_level(toks, i, 1)):
        return None
    if tok.text == ">" and any(t.text == "<" for t in same_level(toks, i, -1)):
        return None
    return COMPARISONS[tok.text]


def statement_start(toks, i):
    """Whether toks[i] begins a statement: after ; { } or a case label."""
    if i == 0:
        return False
    prev = toks[i - 1]
    if prev.text in (";", "{", "}"):
        return True
    if prev.text == ":":
        first = next(t for t in toks[: i] if t.line == prev.line)
        return first.text in ("case", "default")
    return False


def declaration(stmt):
    """Whether the tokens of a statement (its ; left out) declare
    something: two names in a row before its first =, ( or {, as in
    "std::string text" or "T* p" or "std::vector<int> v"."""
    head = []
    for t in stmt:
        if t.text in ASSIGNMENTS or t.text in ("(", "{"):
            break
        head.append(t)
    for k in range(1, len(head)):
        a, b = head[k - 1], head[k]
        if b.kind != "id":
            continue
        if a.kind == "id" or a.text in (">", ">>"):
            return True
        typed = k >= 2 and (head[k - 2].kind == "id" or head[k - 2].text == ">")
        if a.text in ("*", "&", "&&") and typed:
            return True
    return False


CODE_BLOCK_AFTER = {")", "const", "noexcept", "override", "final", "mutable", "try", "else", "do"}


def in_code(toks):
    """For each token, whether the innermost braces around it are a
    function's body or a block within one (not a namespace, a class or an
    initializer at namespace scope)."""
    stack, out = [], []
    for k, tok in enumerate(toks):
        out.append(bool(stack) and stack[-1])
        if tok.text == "{":
            inside = bool(stack) and stack[-1]
            stack.append(inside or (k > 0 and toks[k - 1].text in CODE_BLOCK_AFTER))
        elif tok.text == "}" and stack:
            stack.pop()
    return out


def statement_mutant(toks, i):
    """For a line that begins at toks[i] with a whole expression statement
    (an assignment, an increment or decrement, or a call) that ends the
    line: the index of its ; . None otherwise."""
    first = toks[i]
    if first.text in NOT_STATEMENTS or first.text in "{};" or not statement_start(toks, i):
        return None
    depth = 0
    j = i
    while j < len(toks) and toks[j].line == first.line:
        t = toks[j].text
        if t in OPENERS:
            depth += 1
        elif t in CLOSERS:
            depth -= 1
            if depth < 0:
                return None
        elif t == ";":
            break
        j += 1
    if j >= len(toks) or toks[j].text != ";" or depth != 0 or toks[j].line != first.line:
        return None
    if j + 1 < len(toks) and toks[j + 1].line == first.line:
        return None  # more on the line than the statement
    stmt = toks[i:j]
    if not stmt or declaration(stmt):
        return None
    depth, effect = 0, False
    for t in stmt:
        if t.text in OPENERS:
            depth += 1
        elif t.text in CLOSERS:
            depth -= 1
        elif depth == 0 and (t.text in ASSIGNMENTS or t.text in ("++", "--")):
            effect = True
    if not effect and stmt[-1].text != ")":
        return None
    return j


def mutants_of(path, text):
    """Every mutant of the text, in the order of the text."""
    masked = mask(text)
    toks = tokens_of(masked)
    code = in_code(toks)
    out = []

    def add(tok, replacement, kind, start=None, end=None):
        start = tok.start if start is None else start
        end = tok.end if end is None else end
        out.append(Mutant(path, text, start, end, replacement, kind, tok.line))

    for i, tok in enumerate(toks):
        prev = toks[i - 1] if i > 0 else None
        nxt = toks[i + 1] if i + 1 < len(toks) else None
        if code[i] and (prev is None or tok.line != prev.line):
            j = statement_mutant(toks, i)
            if j is not None:
                add(tok, ";", "statement", tok.start, toks[j].end)
        if tok.kind == "punct":
            after_operator = prev is not None and prev.text == "operator"
            if tok.text in COMPARISONS:
                replacement = comparison_mutant(toks, i)
                if replacement:
                    add(tok, replacement, "comparison")
            elif tok.text in ("&&", "||") and not after_operator:
                # "T&& x" is a reference: a logical && stands between blanks,
                # as clang-format writes it.
                before, after = text[tok.start - 1 : tok.start], text[tok.end : tok.end + 1]
                spaced = before.isspace() and after.isspace()
                if operand_end(prev) and operand_start(nxt) and (tok.text == "||" or spaced):
                    add(tok, "||" if tok.text == "&&" else "&&", "logical")
            elif tok.text == "!" and not after_operator and operand_start(nxt):
                add(tok, "", "negation")
        elif tok.kind == "id" and tok.text in ("true", "false"):
            add(tok, "false" if tok.text == "true" else "true", "boolean")
        elif tok.kind == "num":
            m = DECIMAL.match(tok.text)
            if m and not (prev is not None and prev.text == "operator"):
                value = int(m.group(1).replace("'", ""))
                add(tok, str(value + 1) + m.group(2), "constant")
    out.sort(key=lambda m: (m.start, KINDS.index(m.kind)))
    return out


# ---------------------------------------------------------------------------
# Running the tests on mutants
# ---------------------------------------------------------------------------


class Stopped(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
child = None  # the process group this script waits for, if any


def on_signal(signum, _frame):
    # Once: from here on the run only ends what it started and puts back
    # what it changed, and a second Ctrl-C must not cut that short.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    raise Stopped(signum)


class Critical:
    """Signals held back while a file is being written."""

    def __enter__(self):
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)


def end_group(proc):
    """Ends the process group of proc, which this script started, and
    waits for it."""
    if proc.poll() is None:
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                proc.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
    else:
        # The leader has ended; what it left in its group goes too.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def run(cmd, log_path, env, timeout):
    """Runs cmd in a process group of its own with its output in log_path.
    Returns (status, seconds, timed_out, output)."""
    global child
    started = time.monotonic()
    timed_out = False
    with open(log_path, "w") as log:
        log.write("$ " + " ".join(cmd) + "\n")
        log.flush()
        child = subprocess.Popen(
            cmd,
            stdout=log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            env=env,
            start_new_session=True,
        )
        try:
            status = child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            end_group(child)
            status = child.returncode if child.returncode is not None else -1
        finally:
            proc, child = child, None
            end_group(proc)
    with open(log_path, errors="replace") as log:
        output = log.read()
    return status, time.monotonic() - started, timed_out, output


def failed_tests(output):
    """The tests that ctest's summary lists as failed, with how."""
    found = []
    in_list = False
    for line in output.splitlines():
        if line.startswith("The following tests FAILED:"):
            in_list = True
        elif in_list:
            m = re.match(r"\s*\d+ - (\S+) \((.*)\)", line)
            if m:
                found.append(f"{m.group(1)} ({m.group(2)})")
            elif line.strip():
                break
    return found


class Runner:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build_dir or os.path.join(ROOT, "build-mutate"))
        self.logs = os.path.join(self.build, "mutate-logs")
        self.tmp = os.path.join(self.build, "mutate-tmp")
        self.saved = os.path.join(self.build, "mutate-originals")
        self.env = dict(os.environ, TMPDIR=self.tmp)
        self.lock_path = os.environ.get("CORVANE_PORT_LOCK") or os.path.join(
            ROOT, "build-logs", "port5559.lock"
        )
        help_text = subprocess.run(["ctest", "--help"], capture_output=True, text=True).stdout
        self.ctest = ["ctest", "--test-dir", self.build, "-j", str(args.jobs)]
        self.ctest += ["--timeout", str(args.timeout), "--no-tests=error"]
        if "--stop-on-failure" in help_text:
            self.ctest.append("--stop-on-failure")
        if args.tests:
            self.ctest += ["-R", args.tests]
        self.originals = {}  # path -> bytes, for the files that are mutated

    def restore_left_over(self):
        """Puts back the files that a run killed outright left mutated."""
        for dirpath, _dirs, files in os.walk(self.saved):
            for name in files:
                copy = os.path.join(dirpath, name)
                target = os.path.join(ROOT, os.path.relpath(copy, self.saved))
                with open(copy, "rb") as f:
                    data = f.read()
                try:
                    with open(target, "rb") as f:
                        differs = f.read() != data
                except FileNotFoundError:
                    differs = True
                if differs:
                    with Critical(), open(target, "wb") as f:
                        f.write(data)
                    name = os.path.relpath(target, ROOT)
                    print(f"mutate: put back {name}, left mutated by a run that was killed")
                os.remove(copy)
        shutil.rmtree(self.saved, ignore_errors=True)

    def keep_original(self, path, data):
        self.originals[path] = data
        copy = os.path.join(self.saved, os.path.relpath(path, ROOT))
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        with open(copy, "wb") as f:
            f.write(data)

    def put_back(self, path):
        data = self.originals[path]
        with Critical():
            with open(path, "rb") as f:
                if f.read() == data:
                    return
            with open(path, "wb") as f:
                f.write(data)

    def put_back_all(self):
        for path in self.originals:
            self.put_back(path)
        shutil.rmtree(self.saved, ignore_errors=True)

    def build_once(self):
        if not os.path.exists(os.path.join(self.build, "CMakeCache.txt")):
            configure = ["cmake", "-S", ROOT, "-B", self.build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
            log = os.path.join(self.logs, "configure.log")
            status, _, _, out = run(configure, log, self.env, 600)
            if status != 0:
                sys.exit("mutate: configuring failed:\n" + out[-3000:])
        return self.rebuild(os.path.join(self.logs, "build.log"))

    def rebuild(self, log_path):
        build = ["cmake", "--build", self.build, "-j", str(self.args.jobs)]
        return run(build, log_path, self.env, 1800)

    def run_tests(self, log_path, timeout):
        os.makedirs(os.path.dirname(self.lock_path), exist_ok=True)
        with open(self.lock_path, "a") as lock:
            # The tests of the fixed port take it in turn with scripts/test.sh.
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                return run(self.ctest, log_path, self.env, timeout)
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)


def sample(mutants, args):
    if args.max is not None and args.max < len(mutants):
        picked = sorted(random.Random(args.seed).sample(range(len(mutants)), args.max))
        return [mutants[k] for k in picked], True
    return mutants, False


def kinds_summary(mutants):
    counts = {k: 0 for k in KINDS}
    for m in mutants:
        counts[m.kind] += 1
    return ", ".join(f"{k} {counts[k]}" for k in KINDS)


def git_diff():
    """What git diff says of each file that it lists, or None without git."""
    if shutil.which("git") is None or not os.path.exists(os.path.join(ROOT, ".git")):
        return None
    git = ["git", "-C", ROOT, "diff"]
    names = subprocess.run(git + ["--name-only", "-z"], capture_output=True).stdout
    return {
        name: subprocess.run(git + ["--binary", "--", name], capture_output=True).stdout
        for name in names.decode(errors="surrogateescape").split("\0")
        if name
    }


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/mutate.sh",
        description="Makes mutants of C++ files, runs the tests on each and prints those "
        "that survive.",
    )
    add = parser.add_argument
    add("files", nargs="+", metavar="FILE")
    add("--tests", metavar="REGEX", help="only the tests that match (ctest -R); all by default")
    add("--max", type=int, metavar="N", help="a sample of N mutants")
    add("--seed", type=int, default=1, metavar="S", help="the sample's seed (1)")
    add("--jobs", type=int, default=os.cpu_count() or 1, metavar="J",
        help="build jobs and tests at once (the processors)")  # fmt: skip
    add("--timeout", type=int, default=120, metavar="SECONDS",
        help="a test's time limit where it sets none (120)")  # fmt: skip
    add("--source-dir", metavar="DIR",
        help="the CMake project to build and test (the one that holds this script)")  # fmt: skip
    add("--build-dir", metavar="DIR", help="the build directory (build-mutate/ in the project)")
    add("--list", action="store_true", help="print the mutants; build and run nothing")
    add("--write-mutants", metavar="DIR",
        help="write each mutant listed to DIR/N.EXT; build and run nothing")  # fmt: skip
    args = parser.parse_args()
    global ROOT
    if args.source_dir:
        ROOT = os.path.abspath(args.source_dir)
    if args.max is not None and args.max < 1:
        parser.error("--max takes a number above 0")

    listing = args.list or args.write_mutants
    if not listing:
        for sig in STOP_SIGNALS:
            signal.signal(sig, on_signal)
        r = Runner(args)
        os.makedirs(r.build, exist_ok=True)
        # Before the files are read: one that a killed run left mutated is
        # put back first.
        r.restore_left_over()
        diff_before = git_diff()

    mutants = []
    texts = {}
    for name in args.files:
        try:
            with open(name, "rb") as f:
                data = f.read()
        except OSError as e:
            sys.exit(f"mutate: {name}: {e.strerror}")
        text = data.decode("utf-8", errors="surrogateescape")
        texts[os.path.abspath(name)] = data
        mutants += [(os.path.abspath(name), m) for m in mutants_of(name, text)]
    picked, sampled = sample(mutants, args)
    note = f"{len(mutants)} mutants"
    if sampled:
        note = f"sampled {len(picked)} of {note} (seed {args.seed})"

    if listing:
        if args.write_mutants:
            os.makedirs(args.write_mutants, exist_ok=True)
        for k, (path, m) in enumerate(picked, 1):
            print(m.describe())
            if args.write_mutants:
                text = texts[path].decode("utf-8", errors="surrogateescape")
                out = os.path.join(args.write_mutants, f"{k}{os.path.splitext(path)[1]}")
                with open(out, "wb") as f:
                    f.write(m.apply(text).encode("utf-8", errors="surrogateescape"))
        sys.stdout.flush()
        print(f"{note}: {kinds_summary([m for _, m in picked])}", file=sys.stderr)
        return 0

    for path in texts:
        if os.path.commonpath([path, ROOT]) != ROOT:
            sys.exit(f"mutate: {path} is not in {ROOT}, whose tests would not see it")
    if not picked:
        print("mutate: no mutants in the files given")
        return 0

    survivors = []
    counts = {"made": len(picked), "killed": 0, "survived": 0, "did not build": 0}
    status = 0
    try:
        # The logs of the last run only; scratch files of the tests under
        # the build tree.
        shutil.rmtree(r.logs, ignore_errors=True)
        os.makedirs(r.logs)
        os.makedirs(r.tmp, exist_ok=True)
        for path, data in texts.items():
            r.keep_original(path, data)
        kinds = kinds_summary([m for _, m in picked])
        print(f"mutate: {note} ({kinds}); building {os.path.relpath(r.build, os.getcwd())}")
        build_status, build_secs, _, out = r.build_once()
        if build_status != 0:
            print(out[-3000:])
            sys.exit("mutate: the unchanged source does not build")
        baseline = os.path.join(r.logs, "baseline.log")
        test_status, base_secs, base_timed_out, out = r.run_tests(baseline, 3600)
        if test_status != 0:
            print(out[-3000:])
            how = " (timed out)" if base_timed_out else ""
            sys.exit(f"mutate: the tests fail on the unchanged source{how}; log: {baseline}")
        print(f"mutate: built in {build_secs:.0f} s; the tests pass on the unchanged source "
              f"in {base_secs:.1f} s")  # fmt: skip
        # A mutant that makes the tests hang ends well before the suite
        # would reach its own limits one after the other.
        watchdog = max(60, 3 * base_secs + 60)
        times = []
        for k, (path, m) in enumerate(picked, 1):
            started = time.monotonic()
            text = r.originals[path].decode("utf-8", errors="surrogateescape")
            log = os.path.join(r.logs, f"mutant-{k}.log")
            try:
                with Critical(), open(path, "wb") as f:
                    f.write(m.apply(text).encode("utf-8", errors="surrogateescape"))
                b_status, _, b_timed_out, _ = r.rebuild(log + ".build")
                if b_status != 0:
                    counts["did not build"] += 1
                    verdict = "did not build" + (" (build timed out)" if b_timed_out else "")
                else:
                    t_status, _, t_timed_out, out = r.run_tests(log, watchdog)
                    if t_status == 0:
                        counts["survived"] += 1
                        survivors.append(m)
                        verdict = "SURVIVED"
                    else:
                        counts["killed"] += 1
                        failed = failed_tests(out)
                        if t_timed_out:
                            verdict = f"killed: the tests ran past {watchdog:.0f} s"
                        else:
                            killer = failed[0] if failed else f"ctest status {t_status}"
                            verdict = "killed by " + killer
            finally:
                r.put_back(path)
            secs = time.monotonic() - started
            times.append(secs)
            print(f"[{k}/{len(picked)}] {secs:5.1f} s  {verdict}: {m.describe()}", flush=True)
        print()
        print("survivors:" if survivors else "survivors: none")
        for m in survivors:
            print("  " + m.describe())
        decided = counts["killed"] + counts["survived"]
        ratio = f"{100 * counts['killed'] / decided:.1f}%" if decided else "n/a"
        print(", ".join(f"{what} {n}" for what, n in counts.items()) +
              f"; kill ratio {ratio} ({counts['killed']}/{decided})")  # fmt: skip
        if times:
            print(f"time a mutant: {sum(times) / len(times):.1f} s on average, "
                  f"{min(times):.1f} to {max(times):.1f} s")  # fmt: skip
    except Stopped as e:
        print(f"\nmutate: stopped ({e}); the files are put back", file=sys.stderr)
        status = 128 + e.signum
    finally:
        # No more signals from here: what is left is putting things back.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        if child is not None:
            end_group(child)
        r.put_back_all()
        shutil.rmtree(r.tmp, ignore_errors=True)
        diff_after = git_diff()
        if diff_after is not None:
            changed = sorted(
                name
                for name in set(diff_before) | set(diff_after)
                if diff_before.get(name) != diff_after.get(name)
            )
            if changed:
                print("mutate: WARNING: the source tree is not as it was: git diff differs "
                      "from before the run in " + ", ".join(changed), file=sys.stderr)  # fmt: skip
                status = status or 1
            elif not diff_after:
                print("mutate: the source tree is as it was (git diff --quiet)")
            else:
                print("mutate: the source tree is as it was (git diff shows only the changes "
                      "from before the run)")  # fmt: skip
    return status


if __name__ == "__main__":
    sys.exit(main())
