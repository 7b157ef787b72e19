#!/usr/bin/env python3
"""Finds co_await expressions that GCC 12 miscompiles.

GCC 12 destroys twice an aggregate temporary (`Account{...}`, `{a, b}`) or a lambda that captures by copy
when it is created inside the full-expression of a co_await. Such a task is made first and then awaited:
    auto op = f(Account{...});
    co_await std::move(op);
A temporary bound to a reference parameter dies with that first statement: name it first.
GCC 12 also miscompiled a member access on a co_await's result inside a condition
(`if ((co_await (a || b)).index() == 0)` ended in an illegal instruction): name the result first.
Prints every suspect statement and exits 1 when there is one.
"""
import pathlib
import re
import sys

CAPTURE = re.compile(r"\[([^\[\]]*)\]\s*(<[^<>]*>\s*)?(\([^()]*\))?\s*(mutable\s*)?(->\s*[^{]+)?\{")


def blanked(text):
    """The text with comments and strings blanked, lines kept."""
    text = re.sub(r"//[^\n]*", lambda m: " " * len(m.group()), text)
    return re.sub(r'"(\\.|[^"\\\n])*"', lambda m: '"' + " " * (len(m.group()) - 2) + '"', text)


def member_accesses(text):
    """Yields (line, expression) for every `(co_await ...).member` or `(co_await ...)->member`."""
    text = blanked(text)
    for m in re.finditer(r"\(\s*co_await\b", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        if re.match(r"\s*(\.|->)", text[i:]):
            yield text.count("\n", 0, m.start()) + 1, text[m.start() : i]


def statements(text):
    """Yields (line, statement) for every statement holding `co_await`, comments and strings blanked."""
    text = blanked(text)
    for m in re.finditer(r"\bco_await\b", text):
        start = max(text.rfind(";", 0, m.start()), text.rfind("{", 0, m.start()), text.rfind("}", 0, m.start()))
        depth, i = 0, m.end()
        while i < len(text):
            c = text[i]
            if c in "({[":
                depth += 1
            elif c in ")}]":
                if depth == 0:
                    break
                depth -= 1
            elif c == ";" and depth == 0:
                break
            i += 1
        yield text.count("\n", 0, m.start()) + 1, text[start + 1 : i]


def without_lambdas(body):
    """Returns body with every lambda's body removed, or None when a lambda captures by copy."""
    while (lam := CAPTURE.search(body)) is not None:
        caps = [c.strip() for c in lam.group(1).split(",") if c.strip()]
        if any(not (c == "&" or c.startswith("&") or c == "this") for c in caps):
            return None
        depth, i = 1, lam.end()
        while i < len(body) and depth:
            depth += {"{": 1, "}": -1}.get(body[i], 0)
            i += 1
        body = body[: lam.start()] + "0" + body[i:]
    return body


def suspect(stmt):
    plain = without_lambdas(stmt[stmt.index("co_await") :])
    return plain is None or re.search(r"[A-Za-z0-9_>]\s*\{|[(,]\s*\{", plain) is not None


def main(roots):
    found = 0
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".h") or not path.is_file():
                continue
            text = path.read_text(errors="replace")
            hits = [(line, stmt) for line, stmt in statements(text) if suspect(stmt)]
            hits += list(member_accesses(text))
            for line, stmt in sorted(hits):
                found += 1
                print(f"{path}:{line}: {' '.join(stmt.split())[:160]}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["Source", "Tests", "bench", "fuzz"]))
