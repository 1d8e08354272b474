"""Prints the first URI from which this machine's apt takes the binary
packages of the main component of a suite:  apt_mirror.py <suite>"""
import glob
import re
import sys


def deb822(text, suite):
    for stanza in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if fields.get("enabled", "yes").lower() == "no":
            continue
        if ("deb" in fields.get("types", "").split() and suite in fields.get("suites", "").split()
                and "main" in fields.get("components", "").split()):
            yield from fields.get("uris", "").split()


def one_line(text, suite):
    for line in text.splitlines():
        words = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
        if len(words) >= 4 and words[0] == "deb" and words[2] == suite and "main" in words[3:]:
            yield words[1]


def main():
    suite = sys.argv[1]
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            text = open(path, encoding="utf-8").read()
        except OSError:
            continue
        if path.endswith(".sources"):
            uris = deb822(text, suite)
        elif path.endswith(".list"):
            uris = one_line(text, suite)
        else:
            continue
        for uri in uris:
            print(uri)
            return 0
    return 1


sys.exit(main())
