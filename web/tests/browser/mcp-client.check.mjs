// The real program's agent endpoint through a real MCP client: the MCP
// TypeScript SDK connects over Streamable HTTP to ossler-desktop (started
// with the endpoint on in services.json), initializes, lists the tools,
// pings and calls the local search, within and past its query's length. The
// meeting service is the fake, which records every message it reads: the
// ping never reaches it, so a client's keep-alive does not depend on the
// service.
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startFakeService } from './fake-service.mjs';
import { startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'agent endpoint: the MCP SDK initializes, lists, pings and calls over Streamable HTTP';

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

function vaultFiles() {
  const id = '2026-05-28-budget-review-c001';
  const doc = {
    id, title: 'Budget review', createdAt: '2026-05-28T09:00:00.000Z', updatedAt: '2026-05-28T09:00:00.000Z',
    phase: 'done', elapsed: 600, mode: 'room', lang: 'en', speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'you', at: 3, text: 'The budget grows.', src: 'mic' }] }],
    segments: [], activity: [], audio: [],
  };
  const md = '---\ntavelle: ossler/v1\ntitle: Budget review\n---\n\n## Notes\n\n**You:** The budget grows.\n';
  return new Map([[id, { md, sidecar: JSON.stringify(doc) }]]);
}

export async function run() {
  const port = await freePort();
  const data = await mkdtemp(join(tmpdir(), 'ossler-mcp-client-data-'));
  await writeFile(join(data, 'services.json'), JSON.stringify({ twinServer: false, mcpServer: true, mcpPort: port }, null, 2));
  const service = await startFakeService();
  const app = await startProgram({
    name: 'mcp-client',
    files: vaultFiles(),
    env: { TAVELLE_OSSLER_DATA_DIR: data, TAVELLE_OSSLER_ACCOUNT_URL: service.base, TAVELLE_OSSLER_SERVICE_URL: service.base },
  });
  const url = new URL(`http://127.0.0.1:${port}/mcp`);
  const client = new Client({ name: 'ossler-check', version: '1.0.0' });
  try {
    await waitFor(async () => {
      const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '[]' }).catch(() => null);
      return r?.status === 202;
    }, `the endpoint answers on ${port} (program said: ${app.stderr()})`);

    await client.connect(new StreamableHTTPClientTransport(url));
    // The service's own answer, with the local instructions added.
    const server = client.getServerVersion();
    check(server?.name === 'fake-tavelle', `server: ${JSON.stringify(server)}`);
    check(client.getServerCapabilities()?.tools !== undefined, `capabilities: ${JSON.stringify(client.getServerCapabilities())}`);
    check(/three tools that run only on this machine/.test(client.getInstructions() ?? ''), `instructions: ${client.getInstructions()}`);

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    check(JSON.stringify(names) === JSON.stringify(['vault_search', 'transcribe_file', 'summarize']), `tools: ${names}`);

    const pong = await client.ping();
    check(pong && Object.keys(pong).length === 0, `ping: ${JSON.stringify(pong)}`);
    const methods = (await service.control('GET', '/_fake/mcp')).map((m) => m.method);
    check(methods.includes('initialize') && !methods.includes('ping'), `the service read: ${methods}`);

    const found = await client.callTool({ name: 'vault_search', arguments: { query: 'budget' } });
    check(!found.isError, `call: ${JSON.stringify(found)}`);
    check(found.structuredContent?.count === 1 && found.structuredContent.results[0].title === 'Budget review',
      `search: ${JSON.stringify(found.structuredContent)}`);
    // The server holds the query to the length its definition advertises.
    const long = await client.callTool({ name: 'vault_search', arguments: { query: 'budget '.repeat(40) } });
    check(long.isError && long.content[0].text.includes('over its limit of 200 characters'), `long: ${JSON.stringify(long)}`);
  } finally {
    await client.close().catch(() => {});
    await app.stop();
    service.stop();
    await rm(data, { recursive: true, force: true });
  }
}
