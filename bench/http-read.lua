-- wrk script of bench/http-load.sh: every request is a modern-era
-- tools/call of read_file on the 1 KiB template /k1.tpl, on keep-alive
-- connections; a reply other than 200 counts as an error.
local token = os.getenv("KORVI_BENCH_TOKEN") or "bench-token"
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Authorization"] = "Bearer " .. token
wrk.headers["MCP-Protocol-Version"] = "2026-07-28"
wrk.headers["Mcp-Method"] = "tools/call"
wrk.headers["Mcp-Name"] = "read_file"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file",' ..
  '"arguments":{"path":"/k1.tpl"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",' ..
  '"io.modelcontextprotocol/clientCapabilities":{}}}}'

local bad = 0
response = function(status, headers, body)
  if status ~= 200 then bad = bad + 1 end
end

done = function(summary, latency, requests)
  io.write(string.format('{"name":"wrk HTTP 1 KiB read, %s","callsPerSec":%d,"p50ms":%.3f,"p99ms":%.3f,"errors":%d}\n',
    os.getenv("KORVI_BENCH_LABEL") or "keep-alive",
    math.floor(summary.requests / (summary.duration / 1e6)),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write +
      summary.errors.timeout))
end
