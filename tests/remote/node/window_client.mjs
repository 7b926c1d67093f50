// The official MCP client against the endpoint of the real window (driving
// the simulated instrument): node window_client.mjs URL TOKEN
// Lists the tools, checks and runs an I-V sweep through the I-V tab, follows
// it to its end, reads its files and data, aborts a longer run and reads a
// refusal. Exits 0 when everything holds, else prints what did not and exits 1.
import assert from "node:assert/strict";
import { readFileSync, existsSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const KINDS = ["iv", "it", "fet_output", "fet_transfer", "retention", "endurance", "ltp", "sequence", "epsc"];

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "tamso-window-check", version: "0" });

// A wait may block for its full minute: longer than the client's default.
const LONG = { timeout: 120000 };

async function call(name, args = {}) {
  return client.callTool({ name, arguments: args }, undefined, LONG);
}

async function until_over(id) {
  for (;;) {
    const w = await call("wait", { run_id: id, timeout_s: 60 });
    assert.equal(w.isError, false, JSON.stringify(w));
    if (w.structuredContent.state !== "running") return w.structuredContent.state;
  }
}

try {
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "tamso-iv-vantor");

  const { tools } = await client.listTools();
  const expected = ["instrument_status"];
  for (const k of KINDS) expected.push(`dry_run_${k}`, `run_${k}`);
  expected.push("wait", "status", "result", "get_data", "abort");
  assert.equal(tools.length, 24);
  assert.deepEqual(tools.map((t) => t.name), expected);

  const bench = await call("instrument_status");
  assert.equal(bench.structuredContent.connected, true, JSON.stringify(bench));
  assert.equal(bench.structuredContent.bench_busy, false);

  const sweep = { v_start: 0, v_stop: 0.5, v_step: 0.01 };
  const dry = await call("dry_run_iv", sweep);
  assert.equal(dry.isError, false, JSON.stringify(dry));
  assert.equal(dry.structuredContent.kind, "iv");
  assert.equal(dry.structuredContent.set_points.length, 51);

  const run = await call("run_iv", sweep);
  assert.equal(run.isError, false, JSON.stringify(run));
  const id = run.structuredContent.run_id;
  assert.equal(await until_over(id), "done");

  const result = await call("result", { run_id: id });
  assert.equal(result.structuredContent.state, "done", JSON.stringify(result));
  assert.equal(result.structuredContent.n_points, 51);
  const files = result.structuredContent.files;
  assert.deepEqual(files.map((f) => f.split(".").pop()), ["csv", "jpg", "md"]);
  for (const f of files) assert.ok(existsSync(f), f);
  const md = readFileSync(files[2], "utf8");
  assert.match(md, /\n## Remote\n- \*\*Started by\*\*: remote[^\n]* \(MCP\)\n- \*\*Run id\*\*: [^\n]+\n$/);
  assert.ok(readFileSync(files[0], "utf8").split("\n").length > 51);

  const page = await call("get_data", { run_id: id, offset: 10, limit: 5 });
  assert.equal(page.isError, false, JSON.stringify(page));
  assert.equal(page.structuredContent.points.length, 5);
  assert.equal(page.structuredContent.offset, 10);
  assert.equal(page.structuredContent.n_total, 51);
  const reduced = await call("get_data", { run_id: id, max_points: 10 });
  assert.ok(reduced.structuredContent.points.length <= 10);
  assert.equal(reduced.structuredContent.n_total, 51);

  const long = await call("run_iv", { v_start: 0, v_stop: 1, v_step: 0.01, n_sweeps: 50, settle_ms: 20 });
  assert.equal(long.isError, false, JSON.stringify(long));
  const aborted = await call("abort");
  assert.equal(aborted.isError, false, JSON.stringify(aborted));
  assert.equal(aborted.structuredContent.aborted, true);
  assert.equal(await until_over(long.structuredContent.run_id), "aborted");

  const refused = await call("dry_run_iv", { v_stop: "far" });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "v_stop must be a number");

  await client.close();
  console.log("window client: all checks passed");
  process.exit(0);
} catch (e) {
  console.error("window client:", e && e.stack ? e.stack : e);
  process.exit(1);
}
