// The MCP conformance suite against the remote endpoint:
//   node conformance.mjs URL TOKEN SCENARIO...
// The suite cannot send the bearer token, so it talks to a forwarder on
// loopback that adds the Authorization header (and the endpoint's Host) and
// passes everything else through unchanged. Exits 0 when every scenario
// passes.
import http from "node:http";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import path from "node:path";
import fs from "node:fs";
import os from "node:os";

const [target, token, ...scenarios] = process.argv.slice(2);
const to = new URL(target);
const here = path.dirname(fileURLToPath(import.meta.url));

const forwarder = http.createServer((req, res) => {
  const headers = { ...req.headers, host: to.host, authorization: `Bearer ${token}` };
  const out = http.request(
    { host: to.hostname, port: to.port, path: req.url, method: req.method, headers },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    },
  );
  out.on("error", (e) => {
    res.writeHead(502);
    res.end(String(e));
  });
  req.pipe(out);
});

await new Promise((ok) => forwarder.listen(0, "127.0.0.1", ok));
const url = `http://127.0.0.1:${forwarder.address().port}${to.pathname}`;

// The suite runs as a child; the forwarder keeps serving meanwhile.
// The suite writes its results under its working folder: a fresh one.
const work = fs.mkdtempSync(path.join(os.tmpdir(), "tamso-conformance-"));
let failed = 0;
for (const scenario of scenarios) {
  const code = await new Promise((done) => {
    const child = spawn(
      process.execPath,
      [path.join(here, "node_modules", "@modelcontextprotocol", "conformance", "dist", "index.js"), "server", "--url", url,
       "--scenario", scenario],
      { stdio: "inherit", cwd: work },
    );
    child.on("exit", (c) => done(c ?? 1));
  });
  console.log(`conformance ${scenario}: ${code === 0 ? "passed" : "FAILED"}`);
  if (code !== 0) failed++;
}
forwarder.close();
fs.rmSync(work, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
