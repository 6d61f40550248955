#!/usr/bin/env python3
"""The layering of the HTTP library, read from its object files: the engine
(httpd/) may call the servlet layer (servlet/), the servlet layer nothing of
the engine.  Each object file's undefined symbols are matched to the object
that defines them, which gives the library's call graph (data references
included) file by file; the check fails when a strongly connected part of it
holds files of both layers, that is when the two call each other round.

  check_layers.py LIBRARY ENGINE_DIR SERVLET_DIR

prints each cycle with the references that close it; exit 1 if any."""
import os
import subprocess
import sys


def symbols(lib):
    """{member: (defined, undefined)} from nm over the archive."""
    out = subprocess.run(["nm", "-A", "--format=posix", lib], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        # "lib.a[member.o]: name type [value size]" or "lib.a:member.o: name type ..."
        head, _, rest = line.partition(": ")
        fields = rest.split()
        if len(fields) < 2:
            continue
        member = head.rsplit("[", 1)[-1].rstrip("]") if head.endswith("]") else head.rsplit(":", 1)[-1]
        name, kind = fields[0], fields[1]
        defined, undefined = table.setdefault(member, (set(), set()))
        if kind == "U":
            undefined.add(name)
        elif kind.isupper() or kind in "uvw":  # global, unique or weak definitions
            defined.add(name)
    return table


def layer_of(member, engine, servlet):
    source = member[:-2] if member.endswith(".o") else member
    if source in engine:
        return "engine"
    if source in servlet:
        return "servlet"
    return None


def strongly_connected(nodes, edges):
    """Tarjan's algorithm, iteratively: the components with more than one node."""
    index, low, on_stack, stack, parts, counter = {}, {}, set(), [], [], [0]
    for root in nodes:
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    part.append(top)
                    if top == node:
                        break
                if len(part) > 1:
                    parts.append(sorted(part))
    return parts


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    lib, engine_dir, servlet_dir = sys.argv[1:]
    engine = set(f for f in os.listdir(engine_dir) if f.endswith(".cpp"))
    servlet = set(f for f in os.listdir(servlet_dir) if f.endswith(".cpp"))
    table = symbols(lib)
    owner = {}
    for member, (defined, _) in table.items():
        for name in defined:
            owner.setdefault(name, member)
    edges, why = {}, {}
    for member, (_, undefined) in table.items():
        for name in undefined:
            target = owner.get(name)
            if target and target != member:
                edges.setdefault(member, set()).add(target)
                why.setdefault((member, target), name)
    layered = [m for m in table if layer_of(m, engine, servlet)]
    if not any(layer_of(m, engine, servlet) == "servlet" for m in layered):
        sys.exit("check_layers: no servlet file found in %s: wrong arguments?" % lib)
    bad = 0
    for part in strongly_connected(sorted(table), edges):
        layers = set(layer_of(m, engine, servlet) for m in part)
        if "engine" in layers and "servlet" in layers:
            bad += 1
            print("check_layers: engine and servlet files call each other round: " + " ".join(part))
            for a in part:
                for b in part:
                    if b in edges.get(a, ()) and layer_of(a, engine, servlet) != layer_of(b, engine, servlet):
                        demangled = subprocess.run(["c++filt", why[(a, b)]], capture_output=True, text=True).stdout.strip()
                        print("    %s -> %s (%s)" % (a, b, demangled))
    if bad:
        sys.exit(1)
    crossing = sum(1 for a in edges for b in edges[a]
                   if layer_of(a, engine, servlet) == "engine" and layer_of(b, engine, servlet) == "servlet")
    print("check_layers: %d engine and %d servlet files, %d references from engine to servlet files, none back round"
          % (sum(1 for m in layered if layer_of(m, engine, servlet) == "engine"),
             sum(1 for m in layered if layer_of(m, engine, servlet) == "servlet"), crossing))


if __name__ == "__main__":
    main()
