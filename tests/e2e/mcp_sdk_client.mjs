// A real MCP client for the bridge: the SDK's Client over its stdio transport starts
// `quillmoor --external-agent-mcp <descriptor>`, lists the tools, calls one with the given
// arguments and prints each answer as one JSON line.
//
//   node mcp_sdk_client.mjs <quillmoor> <descriptor> <tool> <arguments JSON>
//   node mcp_sdk_client.mjs --claude-config <file> <tool> <arguments JSON>
//   node mcp_sdk_client.mjs --calls <quillmoor> <descriptor>
//
// The second form starts the command and arguments that a Claude Code configuration text (as the
// connection commands hand it to the user) names for its "velmora" server. The third reads calls
// from standard input, one {"tool","arguments"} object a line, and sends each as soon as it is
// read, without waiting for the answers of the calls before it; each answer is printed as it
// comes, with the call's number (from 1): {"n":1,"called":...} or {"n":1,"failed":"..."}. It ends
// once the input has ended and every call has its answer.
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const calls = process.argv[2] === "--calls";
const [first, second, tool, args] = process.argv.slice(calls ? 3 : 2);
const server =
  first === "--claude-config"
    ? JSON.parse(readFileSync(second, "utf8")).mcpServers.velmora
    : { command: first, args: ["--external-agent-mcp", second] };
// Members in byte order at every level, so the output can be compared as text.
const sorted = (v) =>
  Array.isArray(v)
    ? v.map(sorted)
    : v && typeof v === "object"
      ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]))
      : v;
const transport = new StdioClientTransport({
  command: server.command,
  args: server.args,
  env: { PATH: process.env.PATH ?? "/usr/bin:/bin" },
  stderr: "inherit",
});
const client = new Client({ name: "quillmoor-e2e", version: "1.0.0" });
// The third form: every line a call, all of them in flight at once.
async function callFromLines() {
  const answers = [];
  let n = 0;
  for await (const line of createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const number = ++n;
    const asked = JSON.parse(line);
    answers.push(
      client
        .callTool({ name: asked.tool, arguments: asked.arguments ?? {} }, undefined, { timeout: 600000 })
        .then(
          (called) => console.log(JSON.stringify({ n: number, called: sorted(called) })),
          (error) => console.log(JSON.stringify({ n: number, failed: String(error) })),
        ),
    );
    console.log(JSON.stringify({ sent: number }));
  }
  await Promise.all(answers);
}

try {
  await client.connect(transport);
  console.log(JSON.stringify({ server: sorted(client.getServerVersion()) }));
  if (calls) {
    await callFromLines();
    await client.close();
  } else {
    const listed = await client.listTools();
    console.log(JSON.stringify({ tools: listed.tools.map((t) => t.name) }));
    const called = await client.callTool({ name: tool, arguments: JSON.parse(args) }, undefined, {
      timeout: 120000,
    });
    console.log(JSON.stringify({ called: sorted(called) }));
    await client.close();
  }
} catch (error) {
  console.log(JSON.stringify({ failed: String(error) }));
  await client.close().catch(() => {});
  process.exitCode = 1;
}
