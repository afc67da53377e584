// A stand-in for the model APIs on 127.0.0.1, for a real agent pointed at it: the Responses API
// over server-sent events (Codex, through openai_base_url) and the streaming Messages API (Claude
// Code, through ANTHROPIC_BASE_URL).
//
//   node model_api_stand_in.mjs <folder>
//
// It writes its port to <folder>/port and appends every request it gets to
// <folder>/requests.jsonl ({"method", "url", "body"}, one a line). Each model request is
// answered by what <folder>/mode says at that moment:
//   reply   (or no mode file) a short assistant message, then the end of the response
//   fail    HTTP 500
//   hang    no answer at all; the connection stays open
//   call    the tool calls listed in <folder>/calls (a JSON array of {"tool", "arguments"}, the
//           tool named as the page named it), one a request: a request whose turn (what follows
//           the user's last prompt) already carries the results of k calls gets call k + 1, and
//           once every call has its result, the short message. A call goes to the offered tool
//           of the velmora server whose name, letters and digits only, is the page's (each
//           agent lists the tool under a name of its own). When none is offered but Codex's
//           code-mode tool `exec` is (which reaches MCP tools as nested tools, as `codex exec`
//           does by default), the call is a script for `exec` that calls the nested tool and
//           prints its result as JSON; when neither is, the message says so. A request that
//           offers no tools (an agent's own side request) gets the short message.
// Anything else (the WebSocket upgrade, a model list) is answered 404.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const folder = process.argv[2];
const file = (name) => path.join(folder, name);
const mode = () => {
  try {
    return fs.readFileSync(file("mode"), "utf8").trim();
  } catch {
    return "reply";
  }
};
const plannedCalls = () => JSON.parse(fs.readFileSync(file("calls"), "utf8"));
const kMessage = "Hello from the stand-in.";
const key = (name) => name.toLowerCase().replace(/[^a-z0-9]/g, "");
// The offered name that stands for the page's tool, or nothing.
const offeredName = (offered, tool) => offered.find((name) => key(name) === key(`mcp__velmora__${tool}`));

let responses = 0;

const sse = (response) => {
  response.writeHead(200, { "content-type": "text/event-stream" });
  return (type, fields) =>
    response.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...fields })}\n\n`);
};

// The JavaScript name under which Codex's code mode offers a nested tool of the velmora server.
const nestedName = (tool) => `mcp__velmora__${tool.replace(/[^A-Za-z0-9_]/g, "_")}`;

// The Responses API. Codex offers an MCP server's tools as one namespace of functions; a call
// names the function and its namespace. The result of a call to `exec` comes back as a custom
// tool call output.
function answerResponses(request, response) {
  const inputs = Array.isArray(request.input) ? request.input : [];
  const tools = [...(request.tools ?? []),
    ...inputs.filter((item) => item.type === "additional_tools").flatMap((item) => item.tools ?? [])];
  const offered = tools.flatMap((tool) => tool.type === "namespace"
    ? (tool.tools ?? []).map((inner) => `${tool.name}__${inner.name}`) : [tool.name ?? ""]);
  const prompt = inputs.findLastIndex((item) => item.type === "message" && item.role === "user");
  const done = inputs.slice(prompt + 1).filter((item) =>
    item.type === "function_call_output" || item.type === "custom_tool_call_output").length;
  const calls = mode() === "call" && offered.length > 0 ? plannedCalls() : [];
  const id = `resp_${++responses}`;
  const event = sse(response);
  const message = (text) => event("response.output_item.done", {
    item: { type: "message", role: "assistant", id: `msg_${responses}`,
            content: [{ type: "output_text", text }] },
  });
  event("response.created", { response: { id } });
  const name = done < calls.length ? offeredName(offered, calls[done].tool) : undefined;
  if (name) {
    const split = name.lastIndexOf("__");
    event("response.output_item.done", {
      item: {
        type: "function_call",
        id: `fc_${responses}`,
        call_id: `call_${responses}`,
        namespace: name.slice(0, split),
        name: name.slice(split + 2),
        arguments: JSON.stringify(calls[done].arguments ?? {}),
      },
    });
  } else if (done < calls.length && offered.includes("functions__exec")) {
    const call = calls[done];
    event("response.output_item.done", {
      item: {
        type: "custom_tool_call",
        id: `ctc_${responses}`,
        call_id: `call_${responses}`,
        name: "exec",
        input: `const result = await tools.${nestedName(call.tool)}(${JSON.stringify(call.arguments ?? {})});\n` +
          "text(JSON.stringify(result));",
      },
    });
  } else if (done < calls.length) {
    message(`No tool stands for ${calls[done].tool} among ${JSON.stringify(offered)}.`);
  } else {
    message(kMessage);
  }
  event("response.completed", {
    response: {
      id,
      usage: { input_tokens: 1, input_tokens_details: null, output_tokens: 1,
               output_tokens_details: null, total_tokens: 2 },
    },
  });
  response.end();
}

// The Messages API, streamed. A tool result comes back as a tool_result block of a user message.
function answerMessages(request, response) {
  const messages = Array.isArray(request.messages) ? request.messages : [];
  const blocks = (message) => (Array.isArray(message.content)
    ? message.content : [{ type: "text", text: String(message.content) }]);
  // The user's prompt is a user message without tool results (an agent may add texts of its own
  // to the message that carries them).
  const prompt = messages.findLastIndex((message) => message.role === "user" &&
    !blocks(message).some((block) => block.type === "tool_result"));
  const done = messages.slice(prompt + 1).flatMap(blocks)
    .filter((block) => block.type === "tool_result").length;
  const offered = (request.tools ?? []).map((tool) => tool.name ?? "");
  const calls = mode() === "call" && offered.length > 0 ? plannedCalls() : [];
  const n = ++responses;
  const event = sse(response);
  const usage = { input_tokens: 1, output_tokens: 1 };
  event("message_start", {
    message: { id: `msg_${n}`, type: "message", role: "assistant", model: request.model ?? "stand-in",
               content: [], stop_reason: null, stop_sequence: null, usage },
  });
  let stop = "end_turn";
  const name = done < calls.length ? offeredName(offered, calls[done].tool) : undefined;
  if (name) {
    event("content_block_start", {
      index: 0,
      content_block: { type: "tool_use", id: `toolu_${n}`, name, input: {} },
    });
    event("content_block_delta", {
      index: 0,
      delta: { type: "input_json_delta", partial_json: JSON.stringify(calls[done].arguments ?? {}) },
    });
    stop = "tool_use";
  } else {
    const text = done < calls.length
      ? `No tool stands for ${calls[done].tool} among ${JSON.stringify(offered)}.` : kMessage;
    event("content_block_start", { index: 0, content_block: { type: "text", text: "" } });
    event("content_block_delta", { index: 0, delta: { type: "text_delta", text } });
  }
  event("content_block_stop", { index: 0 });
  event("message_delta", { delta: { stop_reason: stop, stop_sequence: null }, usage });
  event("message_stop", {});
  response.end();
}

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    fs.appendFileSync(
      file("requests.jsonl"),
      JSON.stringify({ method: request.method, url: request.url, body }) + "\n",
    );
    const route = request.url.split("?")[0];
    const responsesApi = route.endsWith("/responses");
    const messagesApi = route.endsWith("/v1/messages");
    if (request.method !== "POST" || !(responsesApi || messagesApi)) {
      response.writeHead(404, { "content-type": "application/json" });
      response.end('{"error":{"message":"not here"}}');
      return;
    }
    const now = mode();
    if (now === "hang") return;
    if (now === "fail") {
      response.writeHead(500, { "content-type": "application/json" });
      response.end(messagesApi
        ? '{"type":"error","error":{"type":"api_error","message":"the stand-in model API failed"}}'
        : '{"error":{"message":"the stand-in model API failed","type":"server_error"}}');
      return;
    }
    let parsed = {};
    try {
      parsed = JSON.parse(body);
    } catch {}
    if (messagesApi) answerMessages(parsed, response);
    else answerResponses(parsed, response);
  });
});
server.listen(0, "127.0.0.1", () => {
  fs.writeFileSync(file("port.partial"), String(server.address().port));
  fs.renameSync(file("port.partial"), file("port"));
});
