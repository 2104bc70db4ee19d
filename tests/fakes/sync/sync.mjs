// fake sync server: a loopback live-share relay for the interface's share tests. It runs
// the document relay of the `@y/websocket-server` package (a dev dependency of web/) and
// adds what the service's sync server does around it:
//
//   GET /api/sync-token?room=<room>     {"token": ...}, a fresh token per call (or a failure)
//   ws://127.0.0.1:<port>/<room>?token=  the update and awareness protocol of the room;
//                                        a token the fake did not issue is closed with 4401
//
// Tests steer it: refuse the next connections, close every open connection with a code,
// send a permission denial, make the token route fail, and read which connections came with which token.
import { createServer } from 'node:http';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { webDir, webRequire } from '../web_packages.mjs';

const { WebSocketServer } = webRequire('ws');

export async function startFakeSync() {
  const relay = await import(pathToFileURL(resolve(webDir, 'node_modules/@y/websocket-server/src/utils.js')).href);
  const issued = new Set();
  const sockets = new Set();
  let serial = 0;
  const fake = {
    base: '',
    /** The sync server address (ws://...). */
    server: '',
    /** Every connection attempt: {room, token, refused}. */
    connections: [],
    /** Calls of the token route. */
    tokenAsks: 0,
    /** When false the token route answers 503. */
    tokensWork: true,
    /** When true a connection without a token is refused too. */
    tokenRequired: false,
    /** Refuse this many of the next connections with 4401, whatever their token. */
    refuseNext: 0,
    /** When set, an accepted connection is sent a permission-denied message with this reason. */
    deny: null,
    /** Close every open connection with this code. */
    closeAll(code, reason = '') {
      for (const ws of sockets) ws.close(code, reason);
    },
    /** Rooms the relay holds a document for. */
    rooms: () => [...relay.docs.keys()],
    stop: () =>
      new Promise((ok) => {
        for (const ws of sockets) ws.terminate();
        wss.close();
        server.close(() => ok());
      }),
  };

  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/api/sync-token') {
      fake.tokenAsks += 1;
      // A page of another origin asks with its cookies, as the account server allows.
      if (req.headers.origin) {
        res.setHeader('Access-Control-Allow-Origin', req.headers.origin);
        res.setHeader('Access-Control-Allow-Credentials', 'true');
      }
      if (!fake.tokensWork || !url.searchParams.get('room')) {
        res.writeHead(503, { 'Content-Type': 'application/json' });
        res.end('{"error":"unavailable"}');
        return;
      }
      const token = `t${++serial}`;
      issued.add(token);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ token }));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws, req) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const room = decodeURIComponent(url.pathname.slice(1));
    const token = url.searchParams.get('token');
    const refused = fake.refuseNext > 0 || (token !== null && !issued.has(token)) || (token === null && fake.tokenRequired);
    fake.connections.push({ room, token, refused });
    if (refused) {
      if (fake.refuseNext > 0) fake.refuseNext -= 1;
      ws.close(4401, 'unauthorized');
      return;
    }
    sockets.add(ws);
    ws.on('close', () => sockets.delete(ws));
    relay.setupWSConnection(ws, req, { docName: room });
    if (fake.deny !== null) {
      // An auth message (2), permission denied (0), the reason as a length-prefixed string.
      const reason = Buffer.from(String(fake.deny).slice(0, 100));
      ws.send(Buffer.concat([Buffer.from([2, 0, reason.length]), reason]));
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  fake.base = `http://127.0.0.1:${port}`;
  fake.server = `ws://127.0.0.1:${port}`;
  return fake;
}
