#!/usr/bin/env python3
"""Holds N idle TCP connections to HOST:PORT (bench/http-load.sh), then times
one valid request on a new connection while they stay open. Prints one JSON
line. Usage: idle.py HOST PORT N TOKEN"""
import json
import resource
import socket
import sys
import time

host, port, count, token = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(count):
    held.append(socket.create_connection((host, port)))
body = ('{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{'
        '"io.modelcontextprotocol/protocolVersion":"2026-07-28",'
        '"io.modelcontextprotocol/clientCapabilities":{}}}}').encode()
request = (f"POST /mcp HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n"
           "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
           "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/list\r\n"
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
time.sleep(2)  # the server takes them all off its listen queue first
start = time.perf_counter()
s = socket.create_connection((host, port))
s.settimeout(60)
try:
    s.sendall(request)
    got = s.recv(65536)
except OSError:
    got = b"HTTP/1.1 ---"  # no answer within a minute
ms = (time.perf_counter() - start) * 1000
print(json.dumps({"name": f"a request beside {count} idle connections",
                  "status": got[9:12].decode(errors="replace"), "ms": round(ms, 1)}))
