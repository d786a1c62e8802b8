#!/usr/bin/python3
"""The anchor for pexor-render's reading speed: a capture parsed line by line
with Python's json module, every line a dict, nothing kept. Prints the
number of lines."""
import json
import sys

count = 0
with open(sys.argv[1], "rb") as capture:
    for line in capture:
        json.loads(line)
        count += 1
print(count)
