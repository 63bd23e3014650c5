// An IM server's WebSocket side on Node's ws package (Debian's node-ws; run with
// NODE_PATH=/usr/share/nodejs), the same as ws_im_server.py on another implementation:
//
//   node ws_im_server.js --port-file FILE --records FILE [--port N]
//
// It listens on 127.0.0.1 (port 0: a free one), writes the port it got to the port
// file, answers each connection's first text, the login, with {"code":0,"msg":"ok"},
// sends back every later text that is JSON, and appends one JSON line a connection to
// the records file when the connection has ended:
//
//   {"path": "/ws", "deviceid": "...", "login": true, "texts": ["...", ...],
//    "close_code": 1000, "close_reason": "", "ended": "ok" | "error"}
//
// "close_code" is the status of the client's close frame, 1005 for one without a
// status, 1006 when none came. It runs until SIGTERM or SIGINT.
'use strict';

const fs = require('fs');
const { WebSocketServer } = require('ws');

function parseArgs(argv) {
  const args = { port: 0 };
  for (let i = 2; i + 1 < argv.length; i += 2) {
    if (argv[i] === '--port') args.port = Number(argv[i + 1]);
    else if (argv[i] === '--port-file') args.portFile = argv[i + 1];
    else if (argv[i] === '--records') args.records = argv[i + 1];
    else throw new Error('unknown argument ' + argv[i]);
  }
  if (!args.portFile || !args.records) throw new Error('--port-file and --records are required');
  return args;
}

function parseJson(text) {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch (e) {
    return { ok: false };
  }
}

const args = parseArgs(process.argv);
// Each record is one synchronous append, so that a reader never sees half a line.
const record = (r) => fs.appendFileSync(args.records, JSON.stringify(r) + '\n');

const server = new WebSocketServer({ host: '127.0.0.1', port: args.port });
server.on('listening', () => {
  fs.writeFileSync(args.portFile + '.tmp', server.address().port + '\n');
  fs.renameSync(args.portFile + '.tmp', args.portFile);
});
server.on('connection', (ws, request) => {
  const r = {
    path: request.url, deviceid: null, login: false, texts: [],
    close_code: null, close_reason: '', ended: 'ok',
  };
  ws.on('message', (data) => {
    const text = data.toString('utf8');
    const json = parseJson(text);
    if (!r.login) {
      if (json.ok && json.value !== null && typeof json.value === 'object') {
        r.deviceid = json.value.deviceid === undefined ? null : json.value.deviceid;
        r.login = true;
        ws.send(JSON.stringify({ code: 0, msg: 'ok' }));
        return;
      }
    }
    r.texts.push(text);
    if (json.ok) ws.send(text);
  });
  // A reset or a failed send; 'close' still follows.
  ws.on('error', () => { r.ended = 'error'; });
  ws.on('close', (code, reason) => {
    r.close_code = code;
    r.close_reason = reason.toString('utf8');
    if (code === 1006) r.ended = 'error';
    record(r);
  });
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.close();
    process.exit(0);
  });
}
