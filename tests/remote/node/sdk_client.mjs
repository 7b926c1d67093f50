// The official MCP client against the remote endpoint: node sdk_client.mjs URL TOKEN
// Lists the tools, checks and starts an I-V run, follows it to its end, reads
// its result and data, aborts a second run and reads a refusal. Exits 0 when
// everything holds, else prints what did not and exits 1.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const KINDS = ["iv", "it", "fet_output", "fet_transfer", "retention", "endurance", "ltp", "sequence", "epsc"];

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "tamso-sdk-check", version: "0" });

// A wait may block for its full minute: longer than the client's default.
const LONG = { timeout: 120000 };

async function call(name, args = {}) {
  return client.callTool({ name, arguments: args }, undefined, LONG);
}

try {
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "tamso-iv-vantor");
  assert.match(client.getInstructions(), /^Controls one Tamso I-V Vantor/);

  const { tools } = await client.listTools();
  const expected = ["instrument_status"];
  for (const k of KINDS) expected.push(`dry_run_${k}`, `run_${k}`);
  expected.push("wait", "status", "result", "get_data", "abort");
  assert.deepEqual(tools.map((t) => t.name), expected);

  const dry = await call("dry_run_iv", { v_start: 0, v_stop: 0.5, v_step: 0.01 });
  assert.equal(dry.isError, false);
  assert.equal(dry.structuredContent.kind, "iv");
  assert.ok(Array.isArray(dry.structuredContent.set_points));

  const run = await call("run_iv", { v_start: 0, v_stop: 0.5, v_step: 0.01 });
  assert.equal(run.isError, false, JSON.stringify(run));
  const id = run.structuredContent.run_id;
  assert.deepEqual(Object.keys(run.structuredContent), ["run_id", "kind", "state", "n_points", "warnings", "next"]);

  let state = run.structuredContent.state;
  while (state === "running") {
    const w = await call("wait", { run_id: id, timeout_s: 60 });
    assert.equal(w.isError, false);
    state = w.structuredContent.state;
  }
  assert.equal(state, "done");

  const result = await call("result", { run_id: id });
  assert.equal(result.structuredContent.state, "done");
  assert.deepEqual(result.structuredContent.files.map((f) => f.split(".").pop()), ["csv", "jpg", "md"]);

  const page = await call("get_data", { run_id: id, offset: 10, limit: 5 });
  assert.equal(page.structuredContent.points.length, 5);
  assert.equal(page.structuredContent.offset, 10);
  const reduced = await call("get_data", { run_id: id, max_points: 10 });
  assert.ok(reduced.structuredContent.points.length <= 10);
  assert.equal(reduced.structuredContent.n_total, page.structuredContent.n_total);

  const second = await call("run_iv", { v_start: 0, v_stop: 0.5, v_step: 0.01, n_sweeps: 2 });
  assert.equal(second.isError, false, JSON.stringify(second));
  const aborted = await call("abort");
  assert.deepEqual(aborted.structuredContent, { aborted: true, note: null });
  const after = await call("status", { run_id: second.structuredContent.run_id });
  assert.equal(after.structuredContent.state, "aborted");

  const refused = await call("dry_run_iv", { v_stop: "far" });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "v_stop must be a number");
  assert.equal(refused.structuredContent, undefined);

  await client.close();
  console.log("sdk client: all checks passed");
  process.exit(0);
} catch (e) {
  console.error("sdk client:", e && e.stack ? e.stack : e);
  process.exit(1);
}
