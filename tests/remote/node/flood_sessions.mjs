// Sessions of the official MCP client, started at once against the remote
// endpoint: node flood_sessions.mjs URL TOKEN N [--warm-first [--one-by-one]]
// Each session connects (initialize), lists the tools, reads the bench
// status, checks an I-V run and closes. Prints "flood sessions: K of N
// finished" and, for each that did not, why; exits 0 when all finished.
// With --warm-first, one session runs first (as a client that has been up
// a while has run its code before), then "warm" is printed and the N
// sessions start once a line comes on standard input; with --one-by-one
// each starts when the one before it has ended.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, count, mode, order] = process.argv.slice(2);
const n = Number(count);

async function session(k) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: `tamso-flood-session-${k}`, version: "0" });
  const within = { timeout: 30000 };
  await client.connect(transport, within);
  assert.equal(client.getServerVersion().name, "tamso-iv-vantor");
  const { tools } = await client.listTools(undefined, within);
  assert.equal(tools.length, 24);
  const status = await client.callTool({ name: "instrument_status", arguments: {} }, undefined, within);
  assert.equal(status.isError, false);
  const dry = await client.callTool(
    { name: "dry_run_iv", arguments: { v_start: 0, v_stop: 0.5, v_step: 0.01 } }, undefined, within);
  assert.equal(dry.isError, false);
  assert.equal(dry.structuredContent.kind, "iv");
  await client.close();
}

if (mode === "--warm-first") {
  await session("warm");
  console.log("warm");
  await new Promise((resolve) => process.stdin.once("data", resolve));
  process.stdin.pause();
}

let outcomes;
if (order === "--one-by-one") {
  outcomes = [];
  for (let k = 0; k < n; ++k) outcomes.push((await Promise.allSettled([session(k)]))[0]);
} else {
  outcomes = await Promise.allSettled(Array.from({ length: n }, (_, k) => session(k)));
}
const finished = outcomes.filter((o) => o.status === "fulfilled").length;
console.log(`flood sessions: ${finished} of ${n} finished`);
for (const o of outcomes) if (o.status === "rejected") console.log("  ", o.reason && o.reason.message ? o.reason.message : o.reason);
process.exit(finished === n ? 0 : 1);
