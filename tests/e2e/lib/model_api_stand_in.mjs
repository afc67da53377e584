// A stand-in for the model API on 127.0.0.1 (the Responses API over server-sent events), for a
// real Codex pointed at it with openai_base_url.
//
//   node model_api_stand_in.mjs <folder>
//
// It writes its port to <folder>/port and appends every request it gets to
// <folder>/requests.jsonl ({"method", "url", "body"}, one a line). Each model request is
// answered by what <folder>/mode says at that moment:
//   reply   (or no mode file) a short assistant message, then the end of the response
//   fail    HTTP 500
//   hang    no answer at all; the connection stays open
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

let responses = 0;
const server = http.createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    fs.appendFileSync(
      file("requests.jsonl"),
      JSON.stringify({ method: request.method, url: request.url, body }) + "\n",
    );
    if (request.method !== "POST" || !request.url.endsWith("/responses")) {
      response.writeHead(404, { "content-type": "application/json" });
      response.end('{"error":{"message":"not here"}}');
      return;
    }
    const now = mode();
    if (now === "hang") return;
    if (now === "fail") {
      response.writeHead(500, { "content-type": "application/json" });
      response.end('{"error":{"message":"the stand-in model API failed","type":"server_error"}}');
      return;
    }
    const id = `resp_${++responses}`;
    const event = (type, fields) =>
      response.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...fields })}\n\n`);
    response.writeHead(200, { "content-type": "text/event-stream" });
    event("response.created", { response: { id } });
    event("response.output_item.done", {
      item: {
        type: "message",
        role: "assistant",
        id: `msg_${responses}`,
        content: [{ type: "output_text", text: "Hello from the stand-in." }],
      },
    });
    event("response.completed", {
      response: {
        id,
        usage: { input_tokens: 1, input_tokens_details: null, output_tokens: 1,
                 output_tokens_details: null, total_tokens: 2 },
      },
    });
    response.end();
  });
});
server.listen(0, "127.0.0.1", () => {
  fs.writeFileSync(file("port.partial"), String(server.address().port));
  fs.renameSync(file("port.partial"), file("port"));
});
