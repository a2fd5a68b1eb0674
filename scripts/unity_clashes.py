#!/usr/bin/env python3
# Lists names local to a .cpp file (anonymous namespace or static) that more than one
# .cpp file under the given folders declares: each would clash in a unity build.
# usage: python3 scripts/unity_clashes.py src   (needs universal-ctags); exits 1 on any
# clash (CI runs it as the test unity_names)
import collections, json, re, subprocess, sys
roots = sys.argv[1:] or ["src"]
out = subprocess.run(["ctags", "--output-format=json", "--fields=+sKZF", "--extras=+F", "-R",
                      "--languages=C++", "-f", "-"] + roots, capture_output=True, text=True).stdout
texts = {}
def undefined_in(path, name):  # a macro the file #undefs again stays out of later files
    if path not in texts:
        texts[path] = open(path, encoding="utf-8", errors="replace").read()
    return re.search(r"^\s*#\s*undef\s+" + re.escape(name) + r"\b", texts[path], re.M) is not None
seen = collections.defaultdict(set)
for line in out.splitlines():
    t = json.loads(line)
    if not t.get("path", "").endswith(".cpp"):
        continue
    if t.get("kind") == "macro" and undefined_in(t["path"], t["name"]):
        continue
    scope = t.get("scope", "")
    if not ("__anon" in scope or t.get("file")):
        continue
    if t.get("kind") in ("namespace", "local", "parameter", "member", "field"):
        continue
    if t.get("scopeKind") in ("struct", "class", "function", "enum") and t.get("kind") != "enumerator":
        continue
    seen[(re.sub(r"__anon[0-9a-f]+", "ANON", scope), t["name"])].add(t["path"])
n = 0
for (scope, name), paths in sorted(seen.items()):
    if len(paths) > 1 and name != "HWY_TARGET_INCLUDE":
        n += 1
        print(f"{name}  [{scope}]  " + " ".join(sorted(paths)))
print(f"{n} clashes", file=sys.stderr)
sys.exit(1 if n else 0)
